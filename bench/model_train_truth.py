#!/usr/bin/python3
"""A GT/BD truth set for model training, from planted variants and calls.

    model_train_truth.py REF.fa PLANTED.vcf.gz CALLS.vcf.gz OUT.vcf

For every call (first sample), one record at its position with its REF and
ALT: the first sample ("TRUTH") holds the planted genotype of that allele
(0/0 when nothing of it was planted there), the second ("QUERY") the
decision BD: "TP" when the call's genotype is the planted one, else "FP".
Written in the calls' order, with their contig lines.

Planted and called alleles are compared left-aligned and trimmed against
REF.fa, one ALT at a time, so that an indel in a repeat matches however
either side spells it.
"""
import gzip
import sys


def records(path):
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                yield line, None
            else:
                yield line, line.rstrip("\n").split("\t")


def fasta(path):
    seqs, name, parts = {}, None, []
    with open(path) as f:
        for line in f:
            if line.startswith(">"):
                if name is not None:
                    seqs[name] = "".join(parts).upper()
                name, parts = line[1:].split()[0], []
            else:
                parts.append(line.strip())
    if name is not None:
        seqs[name] = "".join(parts).upper()
    return seqs


def normalised(seq, pos, ref, alt):
    """(pos, ref, alt) of one allele, 1-based, left-aligned and trimmed."""
    p, r, a = pos - 1, ref.upper(), alt.upper()
    if r == a or not a.isalpha():
        return pos, ref, alt  # symbolic or not a change: left as written
    while True:
        if r and a and r[-1] == a[-1]:
            r, a = r[:-1], a[:-1]
        elif (not r or not a) and p > 0:
            p -= 1
            r, a = seq[p] + r, seq[p] + a
        else:
            break
    while len(r) > 1 and len(a) > 1 and r[0] == a[0]:
        r, a, p = r[1:], a[1:], p + 1
    return p + 1, r, a


def copies(gt):
    alleles = gt.replace("|", "/").split("/")
    return sorted(int(a) for a in alleles if a != ".")


def main():
    ref_path, planted_path, calls_path, out_path = sys.argv[1:5]
    seqs = fasta(ref_path)

    def key(chrom, pos, ref, alt):
        seq = seqs.get(chrom)
        return (chrom,) + (normalised(seq, pos, ref, alt) if seq is not None else (pos, ref, alt))

    planted = {}
    for _, f in records(planted_path):
        if f:
            for i, alt in enumerate(f[4].split(",")):
                n = sum(1 for a in copies(f[9].split(":")[0]) if a == i + 1)
                k = key(f[0], int(f[1]), f[3], alt)
                planted[k] = planted.get(k, 0) + n
    with open(out_path, "w") as out:
        out.write("##fileformat=VCFv4.2\n")
        for line, f in records(calls_path):
            if f is None:
                if line.startswith("##contig"):
                    out.write(line)
                continue
            break
        out.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        out.write('##FORMAT=<ID=BD,Number=1,Type=String,Description="Decision">\n')
        out.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTRUTH\tQUERY\n")
        for _, f in records(calls_path):
            if f is None or f[4] == ".":
                continue
            alts = f[4].split(",")
            counts = [planted.get(key(f[0], int(f[1]), f[3], a), 0) for a in alts]
            truth = [0] * max(0, 2 - sum(counts))
            for i, n in enumerate(counts):
                truth += [i + 1] * n
            truth_gt = "/".join(str(a) for a in sorted(truth)[:2]) if sum(counts) <= 2 else "./."
            call = copies(f[9].split(":")[0])
            decision = "TP" if call == sorted(truth) else "FP"
            out.write("%s\t%s\t.\t%s\t%s\t.\tPASS\t.\tGT:BD\t%s:.\t./.:%s\n"
                      % (f[0], f[1], f[3], f[4], truth_gt, decision))


if __name__ == "__main__":
    main()
