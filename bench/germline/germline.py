#!/usr/bin/env python3
"""Germline callers side by side: the driver's Haplotyper (with Dravolin and Genotyper, when
the driver has it) against bcftools mpileup | bcftools call and freebayes on
the same simulated human sample; wall, CPU, peak memory and genotype-aware
accuracy per tool, Haplotyper's thread scaling, and its peak memory as the
region grows. Run through bench/germline/run.sh.
"""
import argparse
import hashlib
import json
import os
import shlex
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import score  # noqa: E402


def dataset(build, start, length, coverage=30):
    tag = hashlib.sha1(open(os.path.join(HERE, "dataset.py"), "rb").read()).hexdigest()[:8]
    depth = "" if coverage == 30 else "-%gx" % coverage
    d = os.path.join(build, "bench-data", "germline-%d-%d%s-%s" % (start, length, depth, tag))
    if not os.path.exists(os.path.join(d, "reads.bam.bai")):
        print("making the %d-base sample at %gx in %s ..." % (length, coverage, d), file=sys.stderr)
        subprocess.run([sys.executable, os.path.join(HERE, "dataset.py"), d, str(start), str(length),
                        "--coverage", "%g" % coverage], check=True)
    return d


def measure(cmd, log):
    """Runs a shell pipeline; returns wall s, CPU s (user + sys of every process) and peak RSS MiB (largest process)."""
    with open(log, "w") as err:
        t0 = time.monotonic()
        p = subprocess.Popen(["bash", "-o", "pipefail", "-c", cmd], stderr=err, stdout=subprocess.DEVNULL)
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.monotonic() - t0
    if status:
        sys.exit("failed (see %s): %s\n%s" % (log, cmd, open(log).read()[-3000:]))
    return {"wall": wall, "cpu": ru.ru_utime + ru.ru_stime, "rss": ru.ru_maxrss / 1024.0}


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def free_cores(n, secs=1.0):
    """The cores the machine gives n busy processes over secs: on a shared
    machine it bounds what the thread scaling can show."""
    spin = "import time\nt = time.monotonic() + %g\nwhile time.monotonic() < t: pass\n" % secs
    t0 = time.monotonic()
    ps = [subprocess.Popen([sys.executable, "-c", spin]) for _ in range(n)]
    cpu = 0.0
    for p in ps:
        _, _, ru = os.wait4(p.pid, 0)
        cpu += ru.ru_utime + ru.ru_stime
    return cpu / (time.monotonic() - t0)


class Bench:
    def __init__(self, args):
        self.a = args
        self.model = None  # for Dravolin --apply
        self.driver = args.driver or os.path.join(args.build, "variant", "src", "driver")
        self.out = args.out
        os.makedirs(self.out, exist_ok=True)

    def cmd(self, tool, threads, data, vcf):
        ref, bam = shlex.quote(data + "/ref.fa"), shlex.quote(data + "/reads.bam")
        if tool == "Haplotyper":
            return "%s -t %d -r %s -i %s --algo Haplotyper %s" % (self.driver, threads, ref, bam, vcf)
        if tool == "Dravolin":
            return "%s -t %d -r %s -i %s --algo Dravolin %s" % (self.driver, threads, ref, bam, vcf)
        if tool == "Dravolin+apply":
            applied = shlex.quote(vcf.replace(".vcf.gz", ".applied.vcf.gz"))
            return "%s -t %d -r %s -i %s --algo Dravolin --model %s --apply %s %s" % (
                self.driver, threads, ref, bam, shlex.quote(self.model), applied, vcf)
        if tool == "Genotyper":
            # Its default calls SNPs only; the peers call indels too.
            return "%s -t %d -r %s -i %s --algo Genotyper --var_type both %s" % (self.driver, threads, ref, bam, vcf)
        if tool == "bcftools":
            return ("bcftools mpileup --threads {t} -Ou -f {r} {b} | bcftools call --threads {t} -mv -Oz -o {o}"
                    .format(t=threads, r=ref, b=bam, o=vcf))
        if tool == "freebayes":
            return "freebayes -f %s %s > %s" % (ref, bam, vcf)
        raise ValueError(tool)

    def gvcf(self, threads, data, name):
        """Haplotyper in GVCF mode."""
        out = os.path.join(self.out, name + ".g.vcf.gz")
        cmd = "%s -t %d -r %s -i %s --algo Haplotyper --emit_mode gvcf %s" % (
            self.driver, threads, shlex.quote(data + "/ref.fa"), shlex.quote(data + "/reads.bam"), out)
        m = measure(cmd, os.path.join(self.out, name + ".log"))
        print("  GVCF %-20s %d thread(s): %8.1f s wall %8.1f s CPU %7.0f MiB"
              % (name, threads, m["wall"], m["cpu"], m["rss"]), file=sys.stderr)
        return m

    def run(self, tool, threads, data, name):
        ext = ".vcf" if tool == "freebayes" else ".vcf.gz"
        vcf = os.path.join(self.out, name + ext)
        m = measure(self.cmd(tool, threads, data, vcf), os.path.join(self.out, name + ".log"))
        m.update(tool=tool, threads=threads, vcf=vcf, load=load())
        print("  %-11s %d thread(s): %8.1f s wall %8.1f s CPU %7.0f MiB  (load %s)"
              % (tool, threads, m["wall"], m["cpu"], m["rss"], m["load"]), file=sys.stderr)
        return m


OURS = ("Haplotyper", "Dravolin", "Dravolin+apply", "Genotyper")


def make_model(build, out, iterations=1000):
    """A Dravolin model file of random boosters (ITERATIONS x 4 classes over
    the default feature lists), signed with the repository's test keys."""
    keys = os.path.join("variant", "data", "model_keys")
    os.environ["QUORVANE_MODEL_CERT"] = os.path.abspath(os.path.join(keys, "model_cert.der"))
    os.environ["QUORVANE_MODEL_KEY"] = os.path.abspath(os.path.join(keys, "model_key.der"))
    trees = {}
    for kind, features in (("snp", 71), ("indel", 74)):
        d = os.path.join(out, "model-" + kind)
        os.makedirs(d, exist_ok=True)
        subprocess.run([sys.executable, "bench/gbt_predict_models.py", "make", d, "1", str(iterations), "4", "21",
                        str(features)], check=True, stdout=subprocess.DEVNULL)
        trees[kind] = os.path.join(d, "model.txt")
    path = os.path.join(out, "dravolin.model")
    subprocess.run([os.path.join(build, "bench", "model_apply_bench"), "model", path, trees["snp"],
                    trees["indel"], "Dravolin"], check=True)
    return path


def gap_dataset(data, start, length):
    """The sample with one more contig of LENGTH chr20 bases from START that no
    read covers: its GVCF is one reference block as long as the contig."""
    d = data + "-gap-%d" % length
    if os.path.exists(os.path.join(d, "reads.bam.bai")):
        return d
    os.makedirs(d, exist_ok=True)
    # Streamed: the driver's peak memory is measured from this process's children.
    subprocess.run("cat %s > ref.fa && samtools faidx /usr/share/doc/vt/examples/ref/20.fa.gz 20:%d-%d"
                   " | sed '1s/.*/>gap/' >> ref.fa"
                   % (shlex.quote(os.path.abspath(os.path.join(data, "ref.fa"))), start, start + length - 1),
                   shell=True, cwd=d, check=True)
    subprocess.run(["samtools", "faidx", os.path.join(d, "ref.fa")], check=True)
    header = subprocess.run(["samtools", "view", "-H", os.path.join(data, "reads.bam")], stdout=subprocess.PIPE,
                            check=True, text=True).stdout.splitlines()
    last = max(i for i, h in enumerate(header) if h.startswith("@SQ"))
    header.insert(last + 1, "@SQ\tSN:gap\tLN:%d" % length)
    with open(os.path.join(d, "header.sam"), "w") as f:
        f.write("\n".join(header) + "\n")
    subprocess.run("samtools reheader header.sam %s > reads.bam && samtools index reads.bam"
                   % shlex.quote(os.path.abspath(os.path.join(data, "reads.bam"))), shell=True, cwd=d, check=True)
    return d


def has_algo(driver, name):
    r = subprocess.run([driver, "--help", "algo"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return any(line.split()[:1] == [name] for line in r.stdout.splitlines())


def calls_text(vcf):
    r = subprocess.run("bcftools view -H %s" % shlex.quote(vcf), shell=True, stdout=subprocess.PIPE, check=True)
    return r.stdout


def fmt_table(rows):
    head = ["tool", "threads", "wall s", "CPU s", "peak MiB", "SNP F1", "indel F1", "21-80 F1",
            "wall/bcftools", "wall/freebayes"]
    lines = ["%-11s %7s %8s %8s %9s %7s %8s %8s %13s %14s" % tuple(head)]
    bcf = {r["threads"]: r for r in rows if r["tool"] == "bcftools"}
    fb = next((r for r in rows if r["tool"] == "freebayes"), None)
    for r in rows:
        ours = r["tool"] in OURS
        peer_b = bcf.get(r["threads"])
        rb = "%.2f" % (r["wall"] / peer_b["wall"]) if ours and peer_b else ""
        rf = "%.2f" % (r["wall"] / fb["wall"]) if ours and fb else ""
        s = r["score"]
        name = r["tool"] + (" *" if r["tool"] == "freebayes" else (" +" if r["tool"] == "bcftools" else ""))
        lines.append("%-11s %7d %8.1f %8.1f %9.0f %7.4f %8.4f %8.4f %13s %14s" % (
            name, r["threads"], r["wall"], r["cpu"], r["rss"], s["snp"]["f1"], s["indel"]["f1"],
            s["indel_21_80"]["f1"], rb, rf))
    lines.append("* freebayes has no threads of its own: one run.")
    lines.append("+ bcftools at 8 threads: --threads of mpileup and call, which only (de)compress.")
    return "\n".join(lines)


def fmt_classes(rows):
    lines = ["%-11s %7s %-11s %6s %6s %6s %5s %5s %9s %7s %7s" % (
        "tool", "threads", "class", "truth", "calls", "TP", "FN", "FP", "precision", "recall", "F1")]
    for r in rows:
        for c in score.CLASSES:
            s = r["score"][c]
            lines.append("%-11s %7d %-11s %6d %6d %6d %5d %5d %9.4f %7.4f %7.4f" % (
                r["tool"], r["threads"], c, s["truth"], s["calls"], s["tp_truth"], s["fn"], s["fp"],
                s["precision"], s["recall"], s["f1"]))
    return "\n".join(lines)


def line(what, ours, peer):
    return "%-44s %10.4f %10.4f %8.3f" % (what, ours, peer, ours / peer if peer else float("nan"))


def plot(rows, scaling, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(1, 3, figsize=(15, 4.5))
    names = ["%s\n%dt" % (r["tool"], r["threads"]) for r in rows]
    ax[0].bar(names, [r["wall"] for r in rows], color=["tab:blue" if r["tool"] in OURS
                                                          else "tab:gray" for r in rows])
    ax[0].set_ylabel("wall time (s)")
    ax[0].set_title("wall time")
    ax[0].tick_params(axis="x", labelsize=7)
    acc = [r for r in rows if r["threads"] == max(x["threads"] for x in rows if x["tool"] == r["tool"])]
    width = 0.25
    for i, c in enumerate(["snp", "indel", "indel_21_80"]):
        ax[1].bar([j + i * width for j in range(len(acc))], [r["score"][c]["f1"] for r in acc], width, label=c)
    ax[1].set_xticks([j + width for j in range(len(acc))])
    ax[1].set_xticklabels([r["tool"] for r in acc], fontsize=8)
    ax[1].set_ylim(0, 1.0)
    ax[1].set_title("F1 (genotype-aware)")
    ax[1].legend(fontsize=8)
    ts = [s["threads"] for s in scaling]
    ax[2].plot(ts, [s["speedup"] for s in scaling], "o-", label="Haplotyper")
    ax[2].plot(ts, ts, "--", color="gray", label="ideal")
    ax[2].set_xlabel("threads")
    ax[2].set_ylabel("speed-up")
    ax[2].set_title("Haplotyper scaling")
    ax[2].legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def apply_only(a, b, data, nt):
    """Dravolin with --apply beside the plain run, alternated so that both
    see the same load; the medians' ratios."""
    b.model = make_model(a.build, a.out)
    runs = {"Dravolin": [], "Dravolin+apply": []}
    for i in range(a.apply_only):
        for tool in runs:
            runs[tool].append(b.run(tool, nt, data, "%s-%d" % (tool.replace("+", "-"), nt)))
    med = lambda tool, k: sorted(r[k] for r in runs[tool])[len(runs[tool]) // 2]
    print("%.1f Mbp, %d threads, %d runs each; load average %s" % (a.length / 1e6, nt, a.apply_only, load()))
    print("%-44s %10s %10s %8s" % ("what", "ours", "peer", "ratio"))
    print(line("Dravolin --apply %dt wall s / plain (target 1.15)" % nt, med("Dravolin+apply", "wall"),
               med("Dravolin", "wall")))
    print(line("Dravolin --apply %dt CPU s / plain" % nt, med("Dravolin+apply", "cpu"), med("Dravolin", "cpu")))
    print(line("Dravolin --apply %dt peak MiB / plain" % nt, med("Dravolin+apply", "rss"), med("Dravolin", "rss")))
    same = calls_text(runs["Dravolin+apply"][-1]["vcf"]) == calls_text(runs["Dravolin"][-1]["vcf"])
    print("Dravolin calls identical with and without --apply: %s" % ("yes" if same else "NO"))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--out", default=None)
    p.add_argument("--driver", default=None, help="the driver to measure (default: the build's)")
    p.add_argument("--start", type=int, default=10000001)
    p.add_argument("--length", type=int, default=2000000)
    p.add_argument("--big-length", type=int, default=8000000, help="memory check; 0 skips it")
    p.add_argument("--gap-length", type=int, default=30000000,
                   help="GVCF memory check: an uncovered contig of this length; 0 skips it")
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--quick", action="store_true", help="only Haplotyper and the peers, no scaling or memory runs")
    p.add_argument("--apply-only", type=int, default=0, metavar="N",
                   help="only Dravolin plain and with --apply, N runs each, alternated")
    a = p.parse_args()
    a.out = a.out or os.path.join(a.build, "germline-bench")
    b = Bench(a)
    data = dataset(a.build, a.start, a.length)
    nt = a.threads
    if a.apply_only:
        apply_only(a, b, data, nt)
        return
    tools = ["Haplotyper"] + [t for t in ("Dravolin", "Genotyper") if has_algo(b.driver, t)]
    cores_start = free_cores(nt)
    print("sample: %s; load average at start: %s; %d busy processes got %.1f cores"
          % (data, load(), nt, cores_start), file=sys.stderr)

    rows = []
    for tool in tools:
        for t in ([1, nt] if nt > 1 else [1]):
            rows.append(b.run(tool, t, data, "%s-%d" % (tool, t)))
            if tool == "Dravolin" and t == nt:
                # The model applied to the calls while they are written, next
                # to the plain run on the same data.
                b.model = make_model(a.build, a.out)
                rows.append(b.run("Dravolin+apply", t, data, "Dravolin-apply-%d" % t))
    for t in ([1, nt] if nt > 1 else [1]):
        rows.append(b.run("bcftools", t, data, "bcftools-%d" % t))
    rows.append(b.run("freebayes", 1, data, "freebayes-1"))
    for r in rows:
        r["score"] = score.score(data + "/ref.fa", data + "/truth.vcf.gz", r["vcf"], a.out)
    same = {}
    for tool in tools:
        runs = [r for r in rows if r["tool"] == tool]
        same[tool] = len({calls_text(r["vcf"]) for r in runs}) == 1

    scaling = []
    hap = {r["threads"]: r for r in rows if r["tool"] == "Haplotyper"}
    if not a.quick:
        for t in (2, 4):
            if t < nt:
                hap[t] = b.run("Haplotyper", t, data, "Haplotyper-%d" % t)
    for t in sorted(hap):
        sp = hap[1]["wall"] / hap[t]["wall"]
        scaling.append({"threads": t, "wall": hap[t]["wall"], "cpu": hap[t]["cpu"], "speedup": sp, "efficiency": sp / t})

    memory = []
    if not a.quick and a.big_length:
        big = dataset(a.build, a.start, a.big_length)
        for length, d in ((a.length, None), (a.big_length, big)):
            m = hap[nt] if d is None else b.run("Haplotyper", nt, d, "Haplotyper-big-%d" % nt)
            memory.append({"length": length, "rss": m["rss"], "wall": m["wall"], "cpu": m["cpu"]})

    gap = []
    if not a.quick and a.gap_length:
        gapped = gap_dataset(data, 30000001, a.gap_length)
        for t in sorted({1, nt}):
            gap.append({"threads": t, "plain": b.gvcf(t, data, "gvcf-%d" % t),
                        "gap": b.gvcf(t, gapped, "gvcf-gap-%d" % t)})

    cores_end = free_cores(nt)
    out = []
    out.append("Germline calling, %.1f Mbp of human chr20 at 30x, 2x150 bases; load average %s"
               % (a.length / 1e6, load()))
    out.append("Cores free for %d busy processes: %.1f at the start, %.1f at the end (of %d)"
               % (nt, cores_start, cores_end, os.cpu_count()))
    out.append("Scoring: genotype-aware (position, REF, ALT and ALT copies after bcftools norm -m -any -a);"
               " calls with FILTER PASS/. and QUAL >= 20.")
    out.append("")
    out.append(fmt_table(rows))
    out.append("")
    out.append(fmt_classes(rows))
    out.append("")
    out.append("%-44s %10s %10s %8s" % ("what", "ours", "peer", "ratio"))
    best = lambda c: max(r["score"][c]["f1"] for r in rows if r["tool"] in ("bcftools", "freebayes"))
    hs = hap[nt]["score"]
    out.append(line("Haplotyper SNP F1 / best peer", hs["snp"]["f1"], best("snp")))
    out.append(line("Haplotyper indel F1 / best peer", hs["indel"]["f1"], best("indel")))
    out.append(line("Haplotyper 21-80 bp indel F1 / best peer", hs["indel_21_80"]["f1"], best("indel_21_80")))
    dra = {r["threads"]: r for r in rows if r["tool"] == "Dravolin"}
    if nt in dra:
        ds = dra[nt]["score"]
        out.append(line("Dravolin SNP F1 / best peer", ds["snp"]["f1"], best("snp")))
        out.append(line("Dravolin indel F1 / best peer", ds["indel"]["f1"], best("indel")))
        out.append(line("Dravolin %dt wall s / Haplotyper %dt" % (nt, nt), dra[nt]["wall"], hap[nt]["wall"]))
    app = next((r for r in rows if r["tool"] == "Dravolin+apply"), None)
    if app and nt in dra:
        out.append(line("Dravolin --apply %dt wall s / plain (target 1.15)" % nt, app["wall"], dra[nt]["wall"]))
        calls = lambda r: calls_text(r["vcf"])
        out.append("Dravolin calls identical with and without --apply: %s" % ("yes" if calls(app) == calls(dra[nt])
                                                                             else "NO"))
    bcf = {r["threads"]: r for r in rows if r["tool"] == "bcftools"}
    fb = next(r for r in rows if r["tool"] == "freebayes")
    for tool in tools:
        for t in sorted({r["threads"] for r in rows if r["tool"] == tool}):
            r = next(x for x in rows if x["tool"] == tool and x["threads"] == t)
            out.append(line("%s %dt wall s / bcftools %dt" % (tool, t, t), r["wall"], bcf[t]["wall"]))
            out.append(line("%s %dt wall s / freebayes" % (tool, t), r["wall"], fb["wall"]))
    for tool in tools:
        out.append("%s output identical at 1 and %d threads: %s" % (tool, nt, "yes" if same[tool] else "NO"))
    if len(scaling) > 1:
        out.append("")
        out.append("Haplotyper scaling: threads, wall s, CPU s, speed-up, efficiency")
        for s in scaling:
            out.append("  %2d %8.1f %8.1f %6.2f %6.2f" % (s["threads"], s["wall"], s["cpu"], s["speedup"],
                                                          s["efficiency"]))
    if memory:
        out.append("")
        out.append("Haplotyper %d threads, peak memory as the region grows" % nt)
        for m in memory:
            out.append("  %5.1f Mbp: %7.0f MiB peak, %7.1f s wall, %7.1f s CPU"
                       % (m["length"] / 1e6, m["rss"], m["wall"], m["cpu"]))
        out.append(line("peak MiB %g Mbp / %g Mbp" % (memory[1]["length"] / 1e6, memory[0]["length"] / 1e6),
                        memory[1]["rss"], memory[0]["rss"]))
    if gap:
        out.append("")
        out.append("Haplotyper GVCF with a %g Mbp contig no read covers, against the same run without it"
                   % (a.gap_length / 1e6))
        for g in gap:
            t = g["threads"]
            out.append(line("GVCF %dt peak MiB, with / without" % t, g["gap"]["rss"], g["plain"]["rss"]))
            out.append(line("GVCF %dt wall s, with / without" % t, g["gap"]["wall"], g["plain"]["wall"]))
    text = "\n".join(out)
    print(text)
    with open(os.path.join(a.out, "table.txt"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(a.out, "results.json"), "w") as f:
        json.dump({"rows": rows, "scaling": scaling, "memory": memory, "gap": gap}, f, indent=1)
    plot(rows, scaling, os.path.join(a.out, "germline.png"))
    print("table, JSON and plot: %s/{table.txt,results.json,germline.png}" % a.out, file=sys.stderr)


if __name__ == "__main__":
    main()
