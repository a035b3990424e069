#!/usr/bin/python3
"""The calls a model keeps against every call, genotype-aware (germline/score.py).

    model_e2e_score.py REF.fa PLANTED.vcf.gz CALLS.vcf.gz APPLIED.vcf.gz TAG

CALLS are the caller's records, APPLIED the same records after DNAModelApply.
A call is kept unless the model rejected it (score.py counts FILTER PASS or
"." only), with the genotype the model wrote. Every call counts (no QUAL
floor). Prints, per class, "TAG: CLASS F1, kept / unfiltered" with both F1s
and their ratio, then how many calls the model rejected and how many
genotypes it rewrote, each split by whether the truth agrees.
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "germline"))
import score  # noqa: E402


def genotypes(path):
    """(chrom, pos, ref, alt) -> (ALT copies, rejected) of a normalised VCF."""
    out = {}
    for c in score.vcf_rows(path):
        out[(c[0], int(c[1]), c[3], c[4])] = (min(2, score.alt_copies(c)), "MLrejected" in c[6].split(";"))
    return out


def main():
    ref, planted, calls, applied, tag = sys.argv[1:6]
    with tempfile.TemporaryDirectory() as work:
        raw = score.score(ref, planted, calls, work, 0.0)
        kept = score.score(ref, planted, applied, work, 0.0)
        truth = score.records(score.normalised(ref, planted, work, "truth"))
        before = genotypes(score.normalised(ref, calls, work, "calls"))
        after = genotypes(score.normalised(ref, applied, work, "applied"))
    for c, name in (("snp", "SNP"), ("indel", "indel")):
        f_kept, f_raw = kept[c]["f1"], raw[c]["f1"]
        print("%-52s %10.4f %10.4f %8.3f" % ("%s: %s F1, kept / unfiltered" % (tag, name), f_kept, f_raw,
                                              f_kept / f_raw if f_raw else 0.0))
    rejected = [k for k, (_, r) in after.items() if r]
    false_rejected = sum(1 for k in rejected if truth.get(k, 0) != before[k][0])
    rewritten = [k for k, (n, r) in after.items() if not r and k in before and n != before[k][0]]
    right = sum(1 for k in rewritten if after[k][0] == truth.get(k, 0))
    print("%s: %d calls, %d rejected (%d of them false calls), %d genotypes rewritten (%d to the planted one)"
          % (tag, len(after), len(rejected), false_rejected, len(rewritten), right))
    for c in ("snp", "indel"):
        print("%s: %s unfiltered: %d calls, %d false, %d planted missed; kept: %d calls, %d false, %d missed"
              % (tag, c, raw[c]["calls"], raw[c]["fp"], raw[c]["fn"], kept[c]["calls"], kept[c]["fp"], kept[c]["fn"]))
    ok = all(kept[c]["f1"] >= raw[c]["f1"] for c in ("snp", "indel"))
    print("%s: F1 of the kept calls at least the unfiltered F1, SNP and indel: %s" % (tag, "yes" if ok else "NO"))


if __name__ == "__main__":
    main()
