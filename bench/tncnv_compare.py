#!/usr/bin/env python3
"""Scores allelic copy-number segments against the planted allelic events of
scripts/gen-cnv-data.sh (GEN_HETS=1).

usage: tncnv_compare.py TARGETS_BED EVENTS_TSV HETS_TSV NAME=KIND:PATH...
KIND is "seg" (our TNcnv segment table: Segment_Mean_Post_Mode, a log2 copy
ratio, and MAF_Post_Mode) or "cns" (cnvkit's call.cns made with --vcf: log2
and baf, whose distance to 0 or 1 is the minor-allele fraction). A PATH of
"-" marks a tool that did not run to the end.

A segment covers the targets whose midpoint lies inside it. An event's
segment is the one covering most of its targets; its edges are that
segment's first and last covered target minus the event's (in targets), its
log2 ratio and minor-allele fraction are the segment's. Truth: log2(CN/2)
and minor copies / CN. Targets met: for every event with 20 or more planted
het sites, minor-allele fraction within 0.05 and log2 within 0.2.
"""
import math
import sys

from cnv_compare import read_targets


def read_rows(path):
    rows = [l.rstrip("\n").split("\t") for l in open(path) if l.strip()]
    return [dict(zip(rows[0], r)) for r in rows[1:]]


def number(text):
    try:
        return float(text)
    except ValueError:
        return math.nan


def read_seg(path):
    """Ours: (contig, start, end, log2, minor-allele fraction)."""
    return [(r["Chromosome"], int(r["Start"]), int(r["End"]), number(r["Segment_Mean_Post_Mode"]),
             number(r["MAF_Post_Mode"])) for r in read_rows(path)]


def read_cns(path):
    segs = []
    for r in read_rows(path):
        baf = number(r.get("baf", "nan"))
        segs.append((r["chromosome"], int(r["start"]), int(r["end"]), number(r["log2"]),
                     min(baf, 1 - baf) if not math.isnan(baf) else math.nan))
    return segs


def score(segs, targets, event):
    first, last = int(event["first_target"]), int(event["last_target"])
    best, best_n = None, 0
    for s in segs:
        cover = [i for i, (c, mid) in enumerate(targets) if c == s[0] and s[1] <= mid < s[2]]
        n = sum(first <= i <= last for i in cover)
        if n > best_n:
            best, best_n = (cover[0] - first, cover[-1] - last, s[3], s[4]), n
    return best


def main(argv):
    targets = read_targets(argv[1])
    events = read_rows(argv[2])
    hets = [(f[0], int(f[1])) for f in (l.split("\t") for l in open(argv[3]))]
    tools = []
    for arg in argv[4:]:
        name, rest = arg.split("=", 1)
        kind, path = rest.split(":", 1)
        segs = None if path == "-" else read_seg(path) if kind == "seg" else read_cns(path)
        tools.append((name, segs))

    head = "event\tCN\tminor\ttargets\thets\tlog2\tMAF"
    for name, _ in tools:
        head += "\t%s edges\t%s log2\t%s MAF" % (name, name, name)
    print(head)
    met = {name: [0, 0] for name, _ in tools}
    for e in events:
        cn, minor = int(e["copy_number"]), int(e["minor_copies"])
        start, end = int(e["start"]), int(e["end"])
        nhets = sum(1 for c, p in hets if c == e["contig"] and start <= p < end)
        want_log2, want_maf = math.log2(cn / 2.0), minor / cn
        line = "%s\t%d\t%d\t%s\t%d\t%.3f\t%.3f" % (e["event"], cn, minor, e["targets"], nhets, want_log2, want_maf)
        for name, segs in tools:
            row = None if segs is None else score(segs, targets, e)
            if row is None:
                line += "\t-\t-\t-"
                ok = False
            else:
                lo, hi, l2, maf = row
                line += "\t%+d/%+d\t%.3f\t%.3f" % (lo, hi, l2, maf)
                ok = abs(l2 - want_log2) <= 0.2 and abs(maf - want_maf) <= 0.05
            if nhets >= 20:
                met[name][0] += 1
                met[name][1] += ok
        print(line)
    for name, segs in tools:
        if segs is None:
            print("%s: did not run to the end" % name)
        else:
            print("%s: %d of %d events with 20+ het sites have MAF within 0.05 and log2 within 0.2"
                  % (name, met[name][1], met[name][0]))


if __name__ == "__main__":
    main(sys.argv)
