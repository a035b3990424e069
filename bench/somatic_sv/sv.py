#!/usr/bin/env python3
"""Somatic structural-variant evidence on a simulated tumor/normal pair: the
share of planted breakpoints that VAdi's clip evidence finds, per SV type,
beside delly, lumpy-sv and tiddit scored by junction matching, and VAdi's
wall time over each peer's. Run through bench/somatic_sv/run.sh.

The pair is made once by dataset.py.
"""
import argparse
import os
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


def calls(path):
    """(type, (chrom, pos), (chrom, end)) of a peer's PASS (or unfiltered) calls."""
    out = []
    text = dataset.sh("bcftools view -H %s" % path)
    for line in text.splitlines():
        c = line.split("\t")
        chrom, pos, alt, filt, info = c[0], int(c[1]), c[4], c[6], c[7]
        if filt not in ("PASS", "."):
            continue
        keys = dict(kv.split("=", 1) if "=" in kv else (kv, "") for kv in info.split(";"))
        kind = keys.get("SVTYPE", "?")
        if "[" in alt or "]" in alt:
            mate = alt.replace("[", "]").split("]")[1]
            mchrom, mpos = mate.rsplit(":", 1)
            end = (mchrom, int(mpos))
        elif kind == "INS":
            end = (chrom, pos)
        else:
            end = (keys.get("CHR2", chrom), int(keys.get("END", pos)))
        out.append((kind, (chrom, pos), end))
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
    best = None
    for _ in range(runs):
        with open(log, "w") as err:
            t0 = time.monotonic()
            r = subprocess.run(["bash", "-o", "pipefail", "-c", cmd], stdout=err, stderr=subprocess.STDOUT)
            wall = time.monotonic() - t0
        if r.returncode:
            sys.exit("failed (see %s): %s\n%s" % (log, cmd, open(log).read()[-3000:]))
        best = wall if best is None else min(best, wall)
    return best


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--driver")
    p.add_argument("--start", type=int, default=10000001)
    p.add_argument("--slices", type=int, default=3)
    p.add_argument("--slice-length", type=int, default=1000000)
    p.add_argument("--stride", type=int, default=2000000)
    p.add_argument("--coverage", type=float, default=30)
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--runs", type=int, default=2, help="wall times are the best of this many runs")
    p.add_argument("--out")
    a = p.parse_args()
    driver = os.path.abspath(a.driver or os.path.join(a.build, "variant", "src", "driver"))
    d = os.path.abspath(dataset.make_dataset(a.build, a.start, a.slices, a.slice_length, a.stride, a.coverage, a.threads))
    out = os.path.abspath(a.out or os.path.join(a.build, "somatic-sv-bench"))
    os.makedirs(out, exist_ok=True)
    print("Somatic SV evidence, %d x %.1f Mbp of human chr20, tumor and normal %gx, 2x150 bases; load average %s"
          % (a.slices, a.slice_length / 1e6, a.coverage, load()))

    t = a.threads
    ref, tumor, normal = os.path.join(d, "ref.fa"), os.path.join(d, "tumor.bam"), os.path.join(d, "normal.bam")
    vadi = os.path.join(out, "vadi")
    ours = timed("%s -t %d -r %s -i %s -i %s --algo VAdi --tumor_sample TUMOR --normal_sample NORMAL %s"
                 % (driver, t, ref, tumor, normal, vadi), os.path.join(out, "vadi.log"), a.runs)
    peers = [
        ("delly", "OMP_NUM_THREADS=%d delly call -g %s -o {o}.bcf %s %s" % (t, ref, tumor, normal), ".bcf"),
        ("lumpy-sv", "cd {o}.d && PATH=/usr/bin:/bin lumpyexpress -B %s,%s -T tmp -o {o}.vcf" % (tumor, normal),
         ".vcf"),
        ("tiddit", "rm -rf {o}_tiddit && tiddit --sv --skip_assembly --bam %s --ref %s --threads %d -o {o}" % (tumor, ref, t), ".vcf"),
    ]
    walls, peer_calls = {}, {}
    for name, cmd, suffix in peers:
        o = os.path.join(out, name)
        shutil.rmtree(o + ".d", ignore_errors=True)
        os.makedirs(o + ".d")
        walls[name] = timed(cmd.format(o=o), o + ".log", a.runs)
        peer_calls[name] = calls(o + suffix)

    somatic = planted(os.path.join(d, "som.bed"))
    germ = planted(os.path.join(d, "germ.bed"))
    lines = clip_lines(vadi + ".data.vcf.gz")
    ns = n_runs(ref)

    def scored(bp):
        return not any(abs(q - bp[1]) <= N_MARGIN for q in ns.get(bp[0], []))

    print()
    print("%-6s %4s %11s %12s %8s %8s %8s" % ("type", "SVs", "breakpoints", "VAdi clip", "delly", "lumpy-sv",
                                                "tiddit"))
    for kind in TYPES + ["all"]:
        svs = [sv for sv in somatic if kind == "all" or sv[0] == kind]
        bps = [bp for sv in svs for bp in breakpoints(sv) if scored(bp)]
        hit = sum(1 for bp in bps if near(lines, bp[0], bp[1], CLIP_WINDOW))
        found = [sum(1 for sv in svs if any(matches(c, j, JUNCTION_WINDOW) for c in peer_calls[name] for j in sv[1]))
                 for name, _, _ in peers]
        share = "%d (%.0f%%)" % (hit, 100.0 * hit / len(bps)) if bps else "-"
        print("%-6s %4d %11d %12s %s" % (kind, len(svs), len(bps), share,
                                         " ".join("%8s" % ("%d/%d" % (f, len(svs))) for f in found)))
    germ_bps = [bp for sv in germ for bp in breakpoints(sv) if scored(bp)]
    print("germline SVs: %d breakpoints, %d with a VAdi clip line within %d bp (the normal carries them)"
          % (len(germ_bps), sum(1 for bp in germ_bps if near(lines, bp[0], bp[1], CLIP_WINDOW)), CLIP_WINDOW))
    planted_bps = [bp for sv in somatic + germ for bp in breakpoints(sv)]
    stray = sum(1 for chrom, ps in lines.items() for p in ps
                if not any(c == chrom and abs(p - q) <= CLIP_WINDOW for c, q in planted_bps))
    print("VAdi: %d clip lines, %d of them within %d bp of no planted breakpoint"
          % (sum(len(v) for v in lines.values()), stray, CLIP_WINDOW))
    for name, _, _ in peers:
        cs = peer_calls[name]
        junctions = [j for sv in somatic + germ for j in sv[1]]
        false = sum(1 for c in cs if not any(matches(c, j, JUNCTION_WINDOW) for j in junctions))
        print("%s: %d calls, %d matching no planted junction" % (name, len(cs), false))
    print("(VAdi clip: planted breakpoints with a clip-evidence line within %d bp, target 95%%; peers: planted SVs"
          " with a call whose two ends lie within %d bp of a planted junction's)" % (CLIP_WINDOW, JUNCTION_WINDOW))
    print()
    print("%-44s %10s %10s %8s" % ("what", "ours", "peer", "ratio"))
    for name, _, _ in peers:
        print("%-44s %10.4f %10.4f %8.3f" % ("VAdi %dt wall s / %s (target 0.5)" % (t, name), ours, walls[name],
                                            ours / walls[name]))
    print("load average at the end: %s" % load())


if __name__ == "__main__":
    main()
