#!/usr/bin/env python3
"""Scores copy-number segment calls against the planted events of
scripts/gen-cnv-data.sh.

usage: cnv_compare.py TARGETS_BED EVENTS_TSV NAME=KIND:PATH...
KIND is "table" (our segment table: 1-based Start, Segment_Mean a ratio,
Segment_Call +/-/0), "cns" (cnvkit's call.cns: 0-based start, log2, and the
copy number cn that makes the call) or "seg" (cnvkit's segments before its
call step, called with its documented thresholds: loss below log2 -0.25, gain
above 0.2). A PATH of "-" marks a tool that did not run to the end.

A segment covers the targets whose midpoint lies inside it. An event is
found by a tool when a gain (duplication) or loss (deletion) segment covers
one of its targets; the edge offsets are those of the union of such segments
(first and last target, segment minus event; "yes(N)" when N segments share
the event), the log2 ratio that of the one covering most of the event.
Offsets count only the targets the tool reports, those covered by any of its
segments: a target it leaves out (ours drops the targets its panel of normals
filters out) lies between two of its segments, where no edge can be placed
more precisely, so it never counts as an edge miss. A false call is a gain or loss segment over more than 5 targets
that covers no target of an event of its sign.
Targets met: every event of 10 or more targets found, edges within one
target, log2 within 0.2 of log2(CN/2) (below -2 for CN 0), no false call.
"""
import math
import sys


def read_targets(path):
    out = []
    for line in open(path):
        f = line.split("\t")
        out.append((f[0], (int(f[1]) + int(f[2])) / 2.0))
    return out


def read_events(path):
    rows = [l.rstrip("\n").split("\t") for l in open(path)]
    head = rows[0]
    return [dict(zip(head, r)) for r in rows[1:]]


def log2(x):
    return math.log2(x) if x > 0 else -math.inf


def read_table(path):
    """Our segment table: (contig, start0, end, sign, log2)."""
    segs = []
    lines = open(path).read().splitlines()
    if not lines or not lines[0].startswith("Sample\tChromosome"):
        raise ValueError("%s: no segment table header" % path)
    for line in lines[1:]:
        f = line.split("\t")
        sign = {"+": 1, "-": -1}.get(f[6], 0)
        segs.append((f[1], int(f[2]) - 1, int(f[3]), sign, log2(float(f[5]))))
    return segs


def read_cns(path, use_cn):
    """cnvkit's segments: gain or loss from the integer copy number, or
    from the log2 ratio."""
    segs = []
    lines = open(path).read().splitlines()
    head = lines[0].split("\t")
    col = {n: i for i, n in enumerate(head)}
    for line in lines[1:]:
        f = line.split("\t")
        value = float(f[col["log2"]])
        if use_cn:
            cn = int(f[col["cn"]])
            sign = 1 if cn > 2 else -1 if cn < 2 else 0
        else:
            sign = 1 if value > 0.2 else -1 if value < -0.25 else 0
        segs.append((f[col["chromosome"]], int(f[col["start"]]), int(f[col["end"]]), sign, value))
    return segs


def covered(seg, targets):
    contig, a, b = seg[0], seg[1], seg[2]
    return [i for i, (c, mid) in enumerate(targets) if c == contig and a <= mid < b]


def offset(called, true, seen, end):
    """Called minus true edge target, counted in the targets of seen: the
    targets a segment starting (ending) at called takes in or leaves out."""
    a, b = min(called, true), max(called, true)
    n = sum((a < i <= b) if end else (a <= i < b) for i in seen)
    return n if called > true else -n


def score(segs, targets, events):
    cover = [(s, covered(s, targets)) for s in segs]
    seen = sorted(set(i for _, t in cover for i in t))
    rows = []
    for e in events:
        cn = int(e["copy_number"])
        first, last = int(e["first_target"]), int(e["last_target"])
        want = 1 if cn > 2 else -1
        hits = [(s, t) for s, t in cover if s[3] == want and any(first <= i <= last for i in t)]
        if not hits:
            rows.append(None)
            continue
        lo = min(t[0] for _, t in hits)
        hi = max(t[-1] for _, t in hits)
        best = max(hits, key=lambda h: sum(first <= i <= last for i in h[1]))
        rows.append((offset(lo, first, seen, False), offset(hi, last, seen, True), best[0][4], len(hits)))
    false = []
    for s, t in cover:
        if s[3] == 0 or len(t) <= 5:
            continue
        mine = [e for e in events if (int(e["copy_number"]) > 2) == (s[3] > 0)]
        if not any(int(e["first_target"]) <= i <= int(e["last_target"]) for e in mine for i in t):
            false.append((s, len(t)))
    return rows, false, len(targets) - len(seen)


def fmt_log2(x):
    return "-inf" if x == -math.inf else "%.3f" % x


def meets(e, row):
    cn = int(e["copy_number"])
    if row is None:
        return False
    lo, hi, value, _ = row
    if abs(lo) > 1 or abs(hi) > 1:
        return False
    return value < -2 if cn == 0 else abs(value - math.log2(cn / 2.0)) <= 0.2


def main(argv):
    targets = read_targets(argv[1])
    events = read_events(argv[2])
    tools = []
    for arg in argv[3:]:
        name, rest = arg.split("=", 1)
        kind, path = rest.split(":", 1)
        if path == "-":
            tools.append((name, None))
            continue
        segs = read_table(path) if kind == "table" else read_cns(path, kind == "cns")
        tools.append((name, score(segs, targets, events)))

    head = "event\tCN\ttargets\texpected"
    for name, _ in tools:
        head += "\t%s found\t%s edges\t%s log2" % (name, name, name)
    print(head)
    for k, e in enumerate(events):
        cn = int(e["copy_number"])
        line = "%s\t%d\t%s\t%s" % (e["event"], cn, e["targets"], fmt_log2(log2(cn / 2.0)))
        for _, result in tools:
            row = None if result is None else result[0][k]
            if result is None:
                line += "\t-\t-\t-"
            elif row is None:
                line += "\tno\t-\t-"
            else:
                lo, hi, value, nseg = row
                found = "yes" if nseg == 1 else "yes(%d)" % nseg
                line += "\t%s\t%+d/%+d\t%s" % (found, lo, hi, fmt_log2(value))
        print(line)
    for name, result in tools:
        if result is None:
            print("%s: did not run to the end" % name)
            continue
        rows, false, unseen = result
        big = [(e, r) for e, r in zip(events, rows) if int(e["targets"]) >= 10]
        print("%s: events found %d/%d; of %d events of 10+ targets, %d found, %d meet the targets;"
              " targets in no segment: %d; false calls over 5 targets: %d%s" % (
                  name, sum(r is not None for r in rows), len(rows), len(big),
                  sum(r is not None for _, r in big), sum(meets(e, r) for e, r in big), unseen, len(false),
                  "".join(" [%s:%d-%d %s %d targets]" % (s[0], s[1], s[2], "+" if s[3] > 0 else "-", n)
                          for s, n in false)))


if __name__ == "__main__":
    main(sys.argv)
