#!/usr/bin/env python3
"""Somatic structural variants on a simulated tumor/normal pair: the share of
planted breakpoints that VAdi's clip evidence finds, per SV type; Pelorix's
SV calls (SV detector only; default and syn mode with a mapper) and those of
delly, lumpy-sv and tiddit scored per type by junction matching (recall,
precision, F1); wall, CPU and peak RSS of every run, and Pelorix's and VAdi's
wall time over each peer's. Run through bench/somatic_sv/run.sh.

The pair is made once by dataset.py.
"""
import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dataset  # noqa: E402

TYPES = ["DEL", "INS", "DUP", "INV", "TRA"]
CLIP_WINDOW = 10       # a clip line this close finds a planted breakpoint
JUNCTION_WINDOW = 100  # both ends of a peer's call this close find a junction
N_MARGIN = 150         # breakpoints this close to a reference N are not scored
SPLIT_WINDOW = 10      # a read clipped this close to a breakpoint is split there
FEW_SPLIT_READS = 3    # below this many split reads an SV is called coverage-bound

def planted(bed):
    """(type, [junctions]) per planted SV; a junction is ((chrom, pos), (chrom, pos)). A
    translocation is one SV of two bed lines (its two junctions)."""
    out = []
    with open(bed) as f:
        for line in f:
            c = line.split()
            if len(c) < 5:
                continue
            a, b, kind = (c[0], int(c[1])), (c[2], int(c[3])), c[4]
            if kind == "TRA":
                if out and out[-1][0] == "TRA" and len(out[-1][1]) == 1:
                    out[-1][1].append((a, b))
                else:
                    out.append(("TRA", [(a, b)]))
            elif kind == "INS":
                out.append(("INS", [(a, a)]))
            else:
                out.append((kind, [(a, b)]))
    return out


def breakpoints(sv):
    """The reference positions where the tumor's reads are clipped."""
    return sorted({end for j in sv[1] for end in j})


def clipped_at(pos, cigar, kinds="SH"):
    """The reference positions (1-based) where an alignment at pos with the
    CIGAR is clipped by an operation of the kinds: its first base when it
    starts with such a clip, its last when it ends with one."""
    ops = re.findall(r"(\d+)([MIDNSHP=X])", cigar)
    span = sum(int(n) for n, op in ops if op in "MDN=X")
    out = []
    if ops and ops[0][1] in kinds:
        out.append(pos)
    if ops and ops[-1][1] in kinds:
        out.append(pos + span - 1)
    return out


def split_reads(bam, sv):
    """Tumor reads split at the SV's junctions: clipped within SPLIT_WINDOW of
    one of its breakpoints with the other part (the SA tag) clipped within
    SPLIT_WINDOW of another; at an insertion, whose new bases align nowhere,
    reads clipped at it. Counted once per read of a pair."""
    bps = breakpoints(sv)
    regions = " ".join("%s:%d-%d" % (c, max(1, p - SPLIT_WINDOW), p + SPLIT_WINDOW) for c, p in bps)

    def near_bp(chrom, positions, other):
        return any(c == chrom and abs(p - q) <= SPLIT_WINDOW for c, q in bps for p in positions
                   if not other or (c, q) != other)

    reads = set()
    for line in dataset.sh("samtools view %s %s" % (bam, regions)).splitlines():
        c = line.split("\t")
        flag, chrom, pos, cigar = int(c[1]), c[2], int(c[3]), c[5]
        at = [p for p in clipped_at(pos, cigar) if near_bp(chrom, [p], None)]
        if not at:
            continue
        if sv[0] != "INS":
            sa = [t[5:] for t in c[11:] if t.startswith("SA:Z:")]
            here = min(((ch, q) for ch, q in bps if ch == chrom), key=lambda b: min(abs(b[1] - p) for p in at))
            if not any(near_bp(e[0], clipped_at(int(e[1]), e[3]), here)
                       for part in (sa[0].split(";") if sa else []) if part for e in [part.split(",")]):
                continue
        reads.add((c[0], flag & 0xC0))
    return len(reads)


def soft_clipped(bam, bp):
    """Tumor reads soft-clipped within SPLIT_WINDOW of a breakpoint: the reads
    whose clipped bases a clip-evidence line can be built from (bwa mem
    hard-clips the supplementary parts of split reads)."""
    n = 0
    for line in dataset.sh("samtools view %s %s:%d-%d" % (bam, bp[0], max(1, bp[1] - SPLIT_WINDOW),
                                                           bp[1] + SPLIT_WINDOW)).splitlines():
        c = line.split("\t")
        if any(abs(p - bp[1]) <= SPLIT_WINDOW for p in clipped_at(int(c[3]), c[5], "S")):
            n += 1
    return n


def clip_lines(path):
    """chrom -> sorted POS of the clip-evidence lines."""
    out = {}
    for line in dataset.sh("zcat %s | grep -v '^#' || true" % path).splitlines():
        c = line.split("\t", 2)
        out.setdefault(c[0], []).append(int(c[1]))
    for v in out.values():
        v.sort()
    return out


def near(lines, chrom, pos, window):
    return any(abs(p - pos) <= window for p in lines.get(chrom, []))


def bnd_class(chrom, pos, alt):
    """The SV type a breakend record shows: TRA across contigs, else by the
    join's orientation (t[p[ forward to a later p or ]p]t back to an earlier
    p is a DEL, the other way round a DUP; t]p] and [p[t are INV)."""
    mate = alt.replace("[", "]").split("]")[1]
    mchrom, mpos = mate.rsplit(":", 1)
    mpos = int(mpos)
    if mchrom != chrom:
        return "TRA", (mchrom, mpos)
    if alt.endswith("]") or alt.startswith("["):
        return "INV", (mchrom, mpos)
    if alt.endswith("["):
        return ("DEL" if mpos > pos else "DUP"), (mchrom, mpos)
    return ("DEL" if mpos < pos else "DUP"), (mchrom, mpos)


SYMBOLIC = {"DEL": "DEL", "DUP": "DUP", "TDUP": "DUP", "DUP:TANDEM": "DUP", "INV": "INV", "INS": "INS"}


def calls(path, filtered=False):
    """(type, (chrom, pos), (chrom, end)) of the PASS (or unfiltered) SV calls
    of a VCF, or of the filtered ones; a breakend pair joined by MATEID counts
    once."""
    out, seen = [], set()
    text = dataset.sh("bcftools view -H %s" % path)
    for line in text.splitlines():
        c = line.split("\t")
        chrom, pos, vid, alt, filt, info = c[0], int(c[1]), c[2], c[4], c[6], c[7]
        if (filt not in ("PASS", ".")) != filtered:
            continue
        keys = dict(kv.split("=", 1) if "=" in kv else (kv, "") for kv in info.split(";"))
        if "SVTYPE" not in keys:
            continue
        if keys.get("MATEID") in seen:
            continue
        seen.add(vid)
        kind = keys["SVTYPE"]
        if "[" in alt or "]" in alt:
            kind, end = bnd_class(chrom, pos, alt)
        elif kind == "BND":
            end = (keys.get("CHR2", chrom), int(keys.get("POS2", keys.get("END", pos))))
            kind = "TRA" if end[0] != chrom else "?"
        elif kind == "INS":
            end = (chrom, pos)
        else:
            end = (keys.get("CHR2", chrom), int(keys.get("END", pos)))
        out.append((SYMBOLIC.get(kind, "TRA" if kind == "TRA" else "?"), (chrom, pos), end))
    return out


def matches(call, junction, window):
    (_, a, b), (x, y) = call, junction

    def close(p, q):
        return p[0] == q[0] and abs(p[1] - q[1]) <= window

    return (close(a, x) and close(b, y)) or (close(a, y) and close(b, x))


def n_runs(ref):
    """chrom -> positions (1-based) of reference N bases."""
    return {name: [i + 1 for i, b in enumerate(s) if b in "Nn"] for name, s in dataset.read_fasta(ref).items()}


def timed(cmd, log, runs):
    """(wall s, CPU s, peak RSS MiB) of the fastest of the runs."""
    best = None
    for _ in range(runs):
        with open(log, "w") as err:
            r = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", log + ".time", "bash", "-o", "pipefail",
                                "-c", cmd], stdout=err, stderr=subprocess.STDOUT)
        if r.returncode:
            sys.exit("failed (see %s): %s\n%s" % (log, cmd, open(log).read()[-3000:]))
        wall, user, system, rss = open(log + ".time").read().split()[-4:]
        run = (float(wall), float(user) + float(system), int(rss) / 1024.0)
        best = run if best is None or run[0] < best[0] else best
    return best


def score(found, kind, somatic, germ):
    """(recall hits, planted, true calls, false calls, germline calls, F1) of
    one call set for one type. A call matching a germline SV is reported but
    neither true nor false: the peers are not somatic callers."""
    planted_svs = [sv for sv in somatic if sv[0] == kind]
    cs = [c for c in found if c[0] == kind]
    hits = sum(1 for sv in planted_svs if any(matches(c, j, JUNCTION_WINDOW) for c in cs for j in sv[1]))
    true = germline = 0
    for c in cs:
        if any(matches(c, j, JUNCTION_WINDOW) for sv in planted_svs for j in sv[1]):
            true += 1
        elif any(matches(c, j, JUNCTION_WINDOW) for sv in germ for j in sv[1]):
            germline += 1
    false = len(cs) - true - germline
    recall = hits / len(planted_svs) if planted_svs else 0.0
    precision = true / (true + false) if true + false else 0.0
    f1 = 2 * recall * precision / (recall + precision) if recall + precision else 0.0
    return hits, len(planted_svs), true, false, germline, f1


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--driver")
    p.add_argument("--start", type=int, default=10000001)
    p.add_argument("--slices", type=int, default=10)
    p.add_argument("--slice-length", type=int, default=1000000)
    p.add_argument("--stride", type=int, default=2000000)
    p.add_argument("--coverage", type=float, default=30)
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--runs", type=int, default=2, help="wall times are the best of this many runs")
    p.add_argument("--out")
    p.add_argument("--score-only", action="store_true",
                   help="score the call sets and print the times of the last full run without running anything")
    a = p.parse_args()
    driver = os.path.abspath(a.driver or os.path.join(a.build, "variant", "src", "driver"))
    mapper = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "scripts",
                          "sv-map.sh")
    d = os.path.abspath(dataset.make_dataset(a.build, a.start, a.slices, a.slice_length, a.stride, a.coverage, a.threads))
    out = os.path.abspath(a.out or os.path.join(a.build, "somatic-sv-bench"))
    os.makedirs(out, exist_ok=True)
    times = os.path.join(out, "times.json")
    # A rescore reprints the times and load averages of the run that made the call sets.
    saved = json.load(open(times)) if a.score_only else {"load": [load()]}
    print("Somatic SVs, %d x %.1f Mbp of human chr20, tumor and normal %gx, 2x150 bases; load average %s"
          % (a.slices, a.slice_length / 1e6, a.coverage, saved["load"][0]))

    t = a.threads
    ref, tumor, normal = os.path.join(d, "ref.fa"), os.path.join(d, "tumor.bam"), os.path.join(d, "normal.bam")
    pair = "%s -t %d -r %s -i %s -i %s" % (driver, t, ref, tumor, normal)
    samples = "--tumor_sample TUMOR --normal_sample NORMAL"
    vadi = os.path.join(out, "vadi")
    if a.score_only:
        runs = {k: tuple(v) for k, v in saved["runs"].items()}
    else:
        runs = {"VAdi": timed("%s --algo VAdi %s %s" % (pair, samples, vadi), os.path.join(out, "vadi.log"), a.runs)}
    # Pelorix with its small-variant detector off: the SV step alone.
    ours = [
        # Its intermediate SV VCF is kept for the insertion records below the
        # FILTER threshold, which the final VCF leaves out.
        ("Pelorix", "%s --algo Pelorix %s --disable_detector snv_indel --keep_tmp_output {o}.vcf.gz"
         % (pair, samples), ".vcf.gz"),
        ("Pelorix-syn", "SV_MAP_THREADS=%d %s --algo Pelorix %s --disable_detector snv_indel --syn_mode"
         " --sv_map_cmd '%s minimap2' {o}.vcf.gz" % (t, pair, samples, mapper), ".vcf.gz"),
    ]
    peers = [
        ("delly", "OMP_NUM_THREADS=%d delly call -g %s -o {o}.bcf %s %s" % (t, ref, tumor, normal), ".bcf"),
        ("lumpy-sv", "cd {o}.d && PATH=/usr/bin:/bin lumpyexpress -B %s,%s -T tmp -o {o}.vcf" % (tumor, normal),
         ".vcf"),
        ("tiddit", "rm -rf {o}_tiddit && tiddit --sv --skip_assembly --bam %s --ref %s --threads %d -o {o}" % (tumor, ref, t), ".vcf"),
    ]
    found = {}
    for name, cmd, suffix in ours + peers:
        o = os.path.join(out, name)
        if not a.score_only:
            shutil.rmtree(o + ".d", ignore_errors=True)
            os.makedirs(o + ".d")
            for f in glob.glob(o + ".vcf.gz_*"):
                os.remove(f)
            runs[name] = timed(cmd.format(o=o), o + ".log", a.runs)
        found[name] = calls(o + suffix)
    if not a.score_only:
        saved["runs"] = runs
        saved["load"].append(load())
        with open(times, "w") as f:
            json.dump(saved, f)

    somatic = planted(os.path.join(d, "som.bed"))
    germ = planted(os.path.join(d, "germ.bed"))
    lines = clip_lines(vadi + ".data.vcf.gz")
    ns = n_runs(ref)

    def scored(bp):
        return not any(abs(q - bp[1]) <= N_MARGIN for q in ns.get(bp[0], []))

    print()
    print("VAdi clip evidence: planted breakpoints with a clip line within %d bp (target 95%%)" % CLIP_WINDOW)
    print("%-6s %4s %11s %12s" % ("type", "SVs", "breakpoints", "VAdi clip"))
    for kind in TYPES + ["all"]:
        svs = [sv for sv in somatic if kind == "all" or sv[0] == kind]
        bps = [bp for sv in svs for bp in breakpoints(sv) if scored(bp)]
        hit = sum(1 for bp in bps if near(lines, bp[0], bp[1], CLIP_WINDOW))
        share = "%d (%.0f%%)" % (hit, 100.0 * hit / len(bps)) if bps else "-"
        print("%-6s %4d %11d %12s" % (kind, len(svs), len(bps), share))
    germ_bps = [bp for sv in germ for bp in breakpoints(sv) if scored(bp)]
    print("germline SVs: %d breakpoints, %d with a VAdi clip line within %d bp (the normal carries them)"
          % (len(germ_bps), sum(1 for bp in germ_bps if near(lines, bp[0], bp[1], CLIP_WINDOW)), CLIP_WINDOW))
    planted_bps = [bp for sv in somatic + germ for bp in breakpoints(sv)]
    stray = sum(1 for chrom, ps in lines.items() for p in ps
                if not any(c == chrom and abs(p - q) <= CLIP_WINDOW for c, q in planted_bps))
    print("VAdi: %d clip lines, %d of them within %d bp of no planted breakpoint"
          % (sum(len(v) for v in lines.values()), stray, CLIP_WINDOW))

    names = [n for n, _, _ in ours + peers]
    print()
    print("SV calls per type: planted somatic SVs found / planted, false calls, F1 (a call finds an SV of its type"
          " when its two ends lie within %d bp of a planted junction's; breakend mates joined by MATEID and typed"
          " by orientation)" % JUNCTION_WINDOW)
    print("%-6s" % "type" + "".join(" %17s" % n for n in names) + "   best peer  Pelorix-best")
    for kind in TYPES:
        cells, f1 = [], {}
        for n in names:
            hits, total, _, false, _, f = score(found[n], kind, somatic, germ)
            f1[n] = f
            cells.append("%d/%d %d %.2f" % (hits, total, false, f))
        best = max(peers, key=lambda pr: f1[pr[0]])[0]
        print("%-6s" % kind + "".join(" %17s" % c for c in cells) + "   %-9s %+8.2f" % (best, f1["Pelorix"] - f1[best]))
    print("target: Pelorix F1 within 0.05 of the best peer's per type, at or above it for TRA")

    def finds(n, sv):
        return any(c[0] == sv[0] and matches(c, j, JUNCTION_WINDOW) for c in found[n] for j in sv[1])

    splits = [split_reads(tumor, sv) for sv in somatic]
    print()
    print("planted SVs with fewer than %d split reads in the tumor (clipped within %d bp of a breakpoint, the rest"
          " of the read clipped at another; at an insertion any clip), and how many of them each caller finds"
          % (FEW_SPLIT_READS, SPLIT_WINDOW))
    for kind in TYPES:
        few = [sv for sv, k in zip(somatic, splits) if sv[0] == kind and k < FEW_SPLIT_READS]
        print("%-6s %2d of %2d: " % (kind, len(few), sum(1 for sv in somatic if sv[0] == kind)) +
              ", ".join("%s %d" % (n, sum(1 for sv in few if finds(n, sv))) for n in names))
    print()
    for ours_name, _, _ in ours:
        print("%s's misses that another run finds (split reads in the tumor; soft-clipped tumor reads at the"
              " breakpoint with the fewest; the runs that find it):" % ours_name)
        unfound = {}
        for sv, k in zip(somatic, splits):
            if not finds(ours_name, sv):
                others = [n for n in names if finds(n, sv)]
                if not others:
                    unfound[sv[0]] = unfound.get(sv[0], 0) + 1
                    continue
                (a, b) = sv[1][0]
                soft = min(soft_clipped(tumor, bp) for bp in breakpoints(sv))
                print("  %-4s %s:%d %s:%d  %3d %3d  %s" % (sv[0], a[0], a[1], b[0], b[1], k, soft, " ".join(others)))
        print("%s's misses that no run finds: %s" % (ours_name, ", ".join("%s %d" % (k, unfound[k]) for k in TYPES
                                                                         if k in unfound) or "none"))
    for ours_name, _, _ in ours:
        wrong = [c for c in found[ours_name]
                 if c[0] in TYPES and not any(matches(c, j, JUNCTION_WINDOW) for sv in somatic + germ for j in sv[1])]
        print("%s's false calls (the other runs with a call of the type within %d bp of both ends): %s"
              % (ours_name, JUNCTION_WINDOW, len(wrong) or "none"))
        for c in wrong:
            others = [n for n in names if n != ours_name and
                      any(o[0] == c[0] and matches(o, (c[1], c[2]), JUNCTION_WINDOW) for o in found[n])]
            print("  %-4s %s:%d %s:%d  %s" % (c[0], c[1][0], c[1][1], c[2][0], c[2][1], " ".join(others) or "-"))
    print("calls at germline SVs (planted in both samples; neither true nor false above): " +
          ", ".join("%s %d" % (n, sum(score(found[n], k, somatic, germ)[4] for k in TYPES)) for n in names))
    held = sorted(glob.glob(os.path.join(out, "Pelorix.vcf.gz_sv_*.vcf.gz")), key=os.path.getmtime)
    if held:
        low = [c for c in calls(held[-1], filtered=True) if c[0] == "INS"]
        ins = [sv for sv in somatic if sv[0] == "INS"]
        print("Pelorix insertion records below the FILTER threshold (not in its VCF): %d, at %d of the %d planted"
              " insertions" % (len(low), sum(1 for sv in ins if any(matches(c, j, JUNCTION_WINDOW) for c in low
                                                                   for j in sv[1])), len(ins)))
    print("calls of no scored type: " + ", ".join("%s %d" % (n, sum(1 for c in found[n] if c[0] not in TYPES))
                                                for n in names))
    print()
    print("%-12s %10s %10s %12s" % ("run (%dt)" % t, "wall s", "CPU s", "peak RSS MiB"))
    for n in ["VAdi"] + names:
        print("%-12s %10.2f %10.2f %12.1f" % (n, runs[n][0], runs[n][1], runs[n][2]))
    print()
    print("%-44s %10s %10s %8s" % ("what", "ours", "peer", "ratio"))
    for n, _, _ in peers:
        what = "Pelorix %dt wall s / %s" % (t, n) + (" (target 1)" if n == "delly" else "")
        print("%-44s %10.4f %10.4f %8.3f" % (what, runs["Pelorix"][0],
                                            runs[n][0], runs["Pelorix"][0] / runs[n][0]))
    for n, _, _ in peers:
        print("%-44s %10.4f %10.4f %8.3f" % ("VAdi %dt wall s / %s (target 0.5)" % (t, n), runs["VAdi"][0],
                                            runs[n][0], runs["VAdi"][0] / runs[n][0]))
    print("load average at the end: %s" % saved["load"][1])


if __name__ == "__main__":
    main()
