#!/usr/bin/env python3
"""Scores structural-variant calls against the SVs that SURVIVOR simSV planted
(bench/longread_sv_bench.sh).

  longread_sv_eval.py indel TRUTH.bed NAME=CALLS.vcf[.gz][@MINQUAL] ...
  longread_sv_eval.py tra   TRUTH.bed NAME=CALLS.vcf[.gz][@MINQUAL] ...

The first caller is ours; the others are the peers it is compared with.
Only calls with FILTER PASS or "." count, with QUAL of MINQUAL or more where
one is given, and of 30 bases or more (every planted SV has 50 or more; the
callers' own minimums lie between 30 and 40).
indel: per type (DEL, INS) the calls, true and false calls, missed SVs,
precision, recall and F1 as SURVIVOR eval counts them (DIST, 500 bases), and
the genotype concordance: the share of calls matched to a planted SV (start,
and a deletion's end, within DIST; closest pairs first, one to one) that are
heterozygous, as every planted SV is.
tra: translocation calls (breakend records whose mate lies on another contig)
against the planted junctions, which all join two contigs: a call matches when
its two ends lie within DIST of a junction's two ends, in either order;
precision is the share of those calls that match some junction (a junction
may be reported by several records), recall the share of junctions matched.
A breakend record with its mate on its own contig reports an adjacency of
another kind (inversion- or duplication-like, which the peers write as INV or
DUP); such records, and the INV and DUP calls, are counted in a column of
their own for every caller and are not scored.
Prints one row per caller and type, then ours beside the best peer.
"""
import gzip
import os
import re
import subprocess
import sys
import tempfile

DIST = 500
MIN_SIZE = 30
# SURVIVOR eval's columns per type, in its order.
SURVIVOR_TYPES = ("DEL", "DUP", "INV", "TRA", "INS")
MATE = re.compile(r"[\[\]]([^\[\]:]+):(\d+)[\[\]]")


def open_text(path):
    return gzip.open(path, "rt") if path.endswith(".gz") else open(path)


def read_truth(path):
    """(chrom, start, chrom2, end, type) per planted SV or junction."""
    with open(path) as f:
        return [(c, int(s), c2, int(e), t) for c, s, c2, e, t in (line.split()[:5] for line in f if line.strip())]


def info_map(text):
    out = {}
    for item in text.split(";"):
        key, _, value = item.partition("=")
        out[key] = value
    return out


def read_calls(path, min_qual):
    """Passing calls: dicts with chrom, pos, end, type, size, gt, mate and
    the line; and the header lines."""
    calls, header = [], []
    with open_text(path) as f:
        for line in f:
            if line.startswith("#"):
                header.append(line)
                continue
            col = line.rstrip("\n").split("\t")
            if col[6] not in ("PASS", "."):
                continue
            if min_qual is not None and (col[5] == "." or float(col[5]) < min_qual):
                continue
            info = info_map(col[7])
            alts = col[4].split(",")
            svtype = info.get("SVTYPE", "")
            if not svtype:
                svtype = "INS" if max(len(a) for a in alts) > len(col[3]) else "DEL"
            svtype = svtype.split(":")[0]
            pos = int(col[1])
            if "SVLEN" in info and info["SVLEN"]:
                size = max(abs(int(v)) for v in info["SVLEN"].split(",") if v not in ("", "."))
            else:
                size = max(abs(len(a) - len(col[3])) for a in alts)
            end = int(info["END"]) if info.get("END", "").isdigit() else pos + (size if svtype == "DEL" else 0)
            if svtype == "DEL" and end <= pos:
                end = pos + size
            gt = ""
            if len(col) > 9:
                keys = col[8].split(":")
                values = col[9].split(":")
                if "GT" in keys and keys.index("GT") < len(values):
                    gt = values[keys.index("GT")].replace("|", "/")
            mate = None
            m = MATE.search(alts[0])
            if m:
                mate = (m.group(1), int(m.group(2)))
            elif svtype in ("BND", "TRA") and "CHR2" in info:
                mate = (info["CHR2"], end)
            if size < MIN_SIZE and svtype in ("DEL", "INS"):
                continue
            calls.append({"chrom": col[0], "pos": pos, "end": end, "type": svtype, "size": size, "gt": gt,
                          "mate": mate, "line": line})
    return calls, header


def f1(p, r):
    return 2 * p * r / (p + r) if p + r > 0 else 0.0


def ratio(a, b):
    return a / b if b else 0.0


def survivor_eval(truth_path, calls, header):
    """SURVIVOR eval's true, missed and false calls per type of the calls."""
    with tempfile.TemporaryDirectory() as work:
        vcf = os.path.join(work, "calls.vcf")
        with open(vcf, "w") as f:
            f.writelines(header)
            f.writelines(c["line"] for c in calls)
        out = subprocess.run(["SURVIVOR", "eval", vcf, truth_path, str(DIST), os.path.join(work, "eval")],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if fields[:1] == ["Overall:"] and len(fields) >= 5:
            tp, fn, fp = ([int(v) for v in fields[k].split("/")] for k in (2, 3, 4))
            return {t: (tp[i], fn[i], fp[i]) for i, t in enumerate(SURVIVOR_TYPES)}
    sys.exit("longread_sv_eval: no summary from SURVIVOR eval:\n" + out[-2000:])


def het_matches(planted, calls, svtype):
    """Matched calls of one type and how many of them are heterozygous."""
    planted = [t for t in planted if t[4] == svtype]
    mine = [c for c in calls if c["type"] == svtype]
    pairs = []
    for i, c in enumerate(mine):
        for j, (chrom, start, _, end, _) in enumerate(planted):
            if c["chrom"] != chrom or abs(c["pos"] - start) > DIST:
                continue
            d = abs(c["pos"] - start)
            if svtype == "DEL":
                if abs(c["end"] - end) > DIST:
                    continue
                d += abs(c["end"] - end)
            pairs.append((d, i, j))
    pairs.sort()
    used_c, used_t = set(), set()
    for _, i, j in pairs:
        if i not in used_c and j not in used_t:
            used_c.add(i)
            used_t.add(j)
    return len(used_c), sum(1 for i in used_c if mine[i]["gt"] in ("0/1", "1/0"))


def score_indels(truth_path, truth, calls, header):
    counts = survivor_eval(truth_path, calls, header)
    rows = []
    for svtype in ("DEL", "INS"):
        tp, fn, fp = counts[svtype]
        precision, recall = ratio(tp, tp + fp), ratio(tp, tp + fn)
        matched, het = het_matches(truth, calls, svtype)
        rows.append((svtype, tp + fp, tp, fp, fn, precision, recall, f1(precision, recall), ratio(het, matched),
                     "%d/%d" % (het, matched)))
    return rows


def near(a, b):
    return a[0] == b[0] and abs(a[1] - b[1]) <= DIST


def score_junctions(truth, calls):
    junctions = [((c, s), (c2, e)) for c, s, c2, e, t in truth if t == "TRA"]
    breakends = [c for c in calls if c["type"] in ("BND", "TRA") and c["mate"]]
    bnds = [c for c in breakends if c["mate"][0] != c["chrom"]]
    same_contig = len(breakends) - len(bnds) + sum(1 for c in calls if c["type"] in ("INV", "DUP"))
    hit_calls, hit_junctions = 0, set()
    for c in bnds:
        a, b = (c["chrom"], c["pos"]), c["mate"]
        hits = [k for k, (x, y) in enumerate(junctions) if (near(a, x) and near(b, y)) or (near(a, y) and near(b, x))]
        if hits:
            hit_calls += 1
            hit_junctions.update(hits)
    precision, recall = ratio(hit_calls, len(bnds)), ratio(len(hit_junctions), len(junctions))
    return [("BND", len(bnds), hit_calls, len(bnds) - hit_calls, len(junctions) - len(hit_junctions), precision,
             recall, f1(precision, recall), None, "%d" % same_contig)]


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("indel", "tra"):
        sys.exit(__doc__)
    mode, truth_path = sys.argv[1], sys.argv[2]
    truth = read_truth(truth_path)
    row = "%-10s %-5s %6s %6s %6s %7s %10s %8s %7s  %s"
    last = "GT concordance" if mode == "indel" else "same-contig breakend, INV and DUP calls (not scored)"
    print(row % ("caller", "type", "calls", "true", "false", "missed", "precision", "recall", "F1", last))
    results = []
    for arg in sys.argv[3:]:
        name, _, given = arg.partition("=")
        path, _, min_qual = given.partition("@")
        calls, header = read_calls(path, float(min_qual) if min_qual else None)
        if mode == "indel":
            rows = score_indels(truth_path, truth, calls, header)
        else:
            rows = score_junctions(truth, calls)
        for svtype, n, tp, fp, fn, p, r, f, gt, gt_text in rows:
            gt_col = "%.3f (%s)" % (gt, gt_text) if gt is not None else gt_text
            print(row % (name, svtype, n, tp, fp, fn, "%.3f" % p, "%.3f" % r, "%.3f" % f, gt_col))
            results.append((name, svtype, p, r, f))
    ours = sys.argv[3].partition("=")[0]
    # Ours beside the best peer: F1 per type for indels (target within 0.03),
    # precision and recall for breakends (within 0.05).
    measures = (("F1", 4, 0.03),) if mode == "indel" else (("precision", 2, 0.05), ("recall", 3, 0.05))
    for svtype in sorted({r[1] for r in results}):
        for label, k, target in measures:
            mine = [r[k] for r in results if r[0] == ours and r[1] == svtype]
            peers = [(r[k], r[0]) for r in results if r[0] != ours and r[1] == svtype]
            if not mine or not peers:
                continue
            best, who = max(peers)
            print("%s %s: ours %.3f, best peer %s %.3f, difference %+.3f (target: at most %.2f below)"
                  % (svtype, label, mine[0], who, best, mine[0] - best, target))


if __name__ == "__main__":
    main()
