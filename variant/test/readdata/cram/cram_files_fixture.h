/*
 * Builds small, repeatable inputs for the CRAM tests. DataSet makes contigs, writes them as
 * indexed FASTA, simulates SAM text over them and has samtools turn it into BAM; its cram method
 * then converts that BAM with the options a test asks for. All randomness comes from seeded
 * std::mt19937 generators, so an added or reordered draw changes the data that follows it.
 * canonical serves the other end, bringing SAM lines into a form in which two outputs can be
 * compared.
 */
#ifndef VARIANT_TEST_READDATA_CRAM_CRAM_FILES_FIXTURE_H
#define VARIANT_TEST_READDATA_CRAM_CRAM_FILES_FIXTURE_H

// Reference FASTA files and simulated alignments for the CRAM tests, made
// deterministically; CRAM files are made from them by samtools.

#include <cstdio>
#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "readdata/scratch.h"

namespace cramfix {

struct Contig {
    std::string name;
    std::string bases;
};

// Random bases, fixed seed.
inline std::vector<Contig> randomContigs(const std::vector<std::pair<std::string, int>>& spec,
                                         unsigned seed)
{
    // One generator runs through the whole list, so changing the length of one contig also changes
    // the bases of those after it.
    std::mt19937 rng(seed);
    std::vector<Contig> out;
    for (const auto& [name, len] : spec) {
        std::string s(len, 'A');
        for (char& c : s)
            c = "ACGT"[rng() % 4];
        out.push_back({name, s});
    }
    return out;
}

// Writes path and its .fai (60 bases a line); no tool needed.
inline void writeFasta(const std::string& path, const std::vector<Contig>& contigs)
{
    std::string fa, fai;
    for (const Contig& c : contigs) {
        fa += ">" + c.name + "\n";
        // The third column is the offset of the contig's first base, so fa.size() must be taken
        // after the name line and before the bases. With chrA of 6000 bases first, it is 6 for
        // chrA and 6 + 6100 + 6 = 6112 for chrB.
        fai += c.name + "\t" + std::to_string(c.bases.size()) + "\t" + std::to_string(fa.size()) +
               "\t60\t61\n";
        for (size_t i = 0; i < c.bases.size(); i += 60)
            fa += c.bases.substr(i, 60) + "\n";
    }
    spit(path, fa);
    spit(path + ".fai", fai);
}

inline std::string samHeader(const std::vector<Contig>& contigs)
{
    // Contigs keep their order here, so an index into contigs is also the reference id. Both read
    // groups that simulateSam hands out must be declared.
    std::string h = "@HD\tVN:1.6\tSO:coordinate\n";
    for (const Contig& c : contigs)
        h += "@SQ\tSN:" + c.name + "\tLN:" + std::to_string(c.bases.size()) + "\n";
    h += "@RG\tID:grp1\tSM:s1\tLB:lib1\n@RG\tID:grp2\tSM:s1\tLB:lib2\n";
    return h;
}

// The defaults describe an unplaced read without a mate: tid and mtid of -1 are printed as "*".
struct SimRead {
    std::string name;
    int flag = 0;
    int tid = -1;
    int pos = 0;  // 1-based, 0 unplaced
    int mapq = 0;
    std::string cigar = "*";
    int mtid = -1;
    int mpos = 0;
    int tlen = 0;
    std::string seq, qual;
    std::string tags;
};

// Reads with substitutions, insertions, deletions, reference skips, soft and
// hard clips and padding, in pairs (some with an unmapped mate) and alone,
// plus unmapped pairs at the end; coordinate-sorted SAM text.
inline std::string simulateSam(const std::vector<Contig>& contigs, int pairsPerContig,
                               unsigned seed, bool pastEnd = false)
{
    std::mt19937 rng(seed);
    // Both ends are included, so uni(0, 3) gives 0 to 3. hi must not be below lo.
    auto uni = [&](int lo, int hi) { return lo + static_cast<int>(rng() % (hi - lo + 1)); };
    auto quals = [&](int n) {
        std::string q(n, 'I');
        // '#' plus 0 to 39 gives the characters '#' to 'J', that is Phred qualities 2 to 41.
        for (char& c : q)
            c = static_cast<char>('#' + uni(0, 39));
        return q;
    };
    std::vector<SimRead> reads;
    int serial = 0;
    // One mapped read at pos on contig tid: its CIGAR, bases and qualities.
    auto mapped = [&](int tid, int pos, int len, SimRead& r) {
        const std::string& ref = contigs[tid].bases;
        std::string cig, seq;
        int p = pos - 1;
        int left = len;
        // Adjacent operations of one kind are one operation.
        int runLen = 0;
        char runOp = 0;
        auto op = [&](int n, char o) {
            if (n <= 0)
                return;
            // A run is written when a different operation follows. Two matches with nothing
            // between them, say 12M and 30M, thus come out as 42M.
            if (o != runOp && runLen)
                cig += std::to_string(runLen) + runOp, runLen = 0;
            runOp = o;
            runLen += n;
        };
        // The last run is still pending when the read is done and would be missing from the CIGAR
        // without this.
        auto endCigar = [&] {
            if (runLen)
                cig += std::to_string(runLen) + runOp;
        };
        int kind = uni(0, 9);
        if (kind == 0) {  // soft clip in front
            int n = uni(1, 8);
            op(n, 'S');
            for (int i = 0; i < n; ++i)
                seq += "ACGT"[uni(0, 3)];
            left -= n;
        } else if (kind == 1) {
            op(uni(1, 20), 'H');
        }
        // Callers pass len of at least 30 and a front clip takes at most 8, so left is 22 or more.
        // Half of it goes to m1 at most, and after an insertion of up to 4 at least 7 bases remain
        // for the tail.
        int m1 = uni(5, left / 2);
        auto match = [&](int n) {
            for (int i = 0; i < n; ++i) {
                // A mate may start 200 bases before the contig's end and then skip up to 200, so p
                // + i can lie past the end; such bases are taken as 'A'.
                char b = p + i < static_cast<int>(ref.size()) ? ref[p + i] : 'A';
                // One base in 41 is drawn anew, and the draw may give the same base again.
                if (uni(0, 40) == 0)
                    b = "ACGTN"[uni(0, 4)];
                seq += b;
            }
            p += n;
            op(n, 'M');
        };
        match(m1);
        left -= m1;
        // Values 4 to 7 add nothing, so half of the reads have one unbroken match in the middle.
        int mid = uni(0, 7);
        if (mid == 0) {
            int n = uni(1, 4);
            op(n, 'I');
            for (int i = 0; i < n; ++i)
                seq += "ACGT"[uni(0, 3)];
            left -= n;
        } else if (mid == 1) {
            int n = uni(1, 5);
            op(n, 'D');
            p += n;
        } else if (mid == 2) {
            int n = uni(50, 200);
            op(n, 'N');
            p += n;
        } else if (mid == 3) {
            op(1, 'I');
            seq += 'N';
            left -= 1;
            op(1, 'P');
        }
        int tail = left;
        if (uni(0, 9) == 0 && tail > 6) {
            match(tail - 3);
            op(3, 'S');
            for (int i = 0; i < 3; ++i)
                seq += "ACGT"[uni(0, 3)];
        } else {
            match(tail);
        }
        // A hard clip must be the outermost operation, so this comes after the tail's possible
        // soft clip.
        if (kind == 1 && uni(0, 1))
            op(uni(1, 9), 'H');
        endCigar();
        r.tid = tid;
        r.pos = pos;
        r.cigar = cig;
        r.seq = seq;
        // About one read in 16 has no qualities, the case that canonical has to even out.
        r.qual = uni(0, 15) ? quals(len) : "*";
        r.mapq = uni(0, 60);
        return p;  // 0-based end
    };
    for (int tid = 0; tid < static_cast<int>(contigs.size()); ++tid) {
        int clen = static_cast<int>(contigs[tid].bases.size());
        for (int k = 0; k < pairsPerContig; ++k) {
            int len = uni(30, 100);
            // The 600 bases kept free leave room for a mate up to 400 further on; max keeps the
            // position valid on short contigs.
            int pos = uni(1, std::max(1, clen - 600));
            std::string name = "read" + std::to_string(serial++) + (uni(0, 3) ? ":x" : "");
            std::string rg = uni(0, 4) ? "grp1" : "grp2";
            SimRead a, b;
            a.name = b.name = name;
            int aend = mapped(tid, pos, len, a);
            a.tags = "RG:Z:" + rg + "\tXA:i:" + std::to_string(uni(0, 1000));
            if (uni(0, 5) == 0) {  // alone
                a.flag = uni(0, 1) ? 16 : 0;
                reads.push_back(a);
                continue;
            }
            int bpos = pos + uni(0, 400);
            if (uni(0, 6) == 0) {  // mate unmapped, placed at a's position
                // The unmapped mate takes its partner's contig and position, so sorting keeps the
                // two together. Its flag 32 mirrors the partner's 16, and the partner's 8 mirrors
                // its 4.
                b.flag = 1 | 4 | 128 | 32;
                b.tid = tid;
                b.pos = pos;
                b.seq = std::string();
                for (int i = 0; i < len; ++i)
                    b.seq += "ACGT"[uni(0, 3)];
                b.qual = quals(len);
                a.flag = 1 | 8 | 64 | 16;
                a.mtid = b.mtid = tid;
                a.mpos = b.mpos = pos;
                b.tags = "RG:Z:" + rg;
            } else {
                int bend = mapped(tid, bpos, uni(30, 100), b);
                a.flag = 1 | 2 | 32 | 64;
                b.flag = 1 | 2 | 16 | 128;
                a.mtid = b.mtid = tid;
                a.mpos = bpos;
                b.mpos = pos;
                // The template runs from a's start to the further of the two ends. With pos 101
                // and ends 200 and 350 it is 350 - 100 = 250, positive for the left read and
                // negative for the other.
                int t = std::max(aend, bend) - (pos - 1);
                a.tlen = t;
                b.tlen = -t;
                b.tags = "RG:Z:" + rg + "\tXB:Z:mate" + std::to_string(k);
            }
            reads.push_back(a);
            reads.push_back(b);
        }
        if (pastEnd) {  // hangs over the contig's end
            SimRead r;
            r.name = "overhang" + std::to_string(tid);
            r.flag = 0;
            r.tid = tid;
            // Bases clen - 20 to clen are 21 bases on the contig, and the 19 added make up the 40
            // of 40M.
            r.pos = clen - 20;
            r.mapq = 30;
            r.cigar = "40M";
            r.seq = contigs[tid].bases.substr(clen - 21) + std::string(19, 'A');
            r.qual = quals(40);
            r.tags = "RG:Z:grp1";
            reads.push_back(r);
        }
    }
    // A stable sort keeps reads at the same position in the order they were made, so the text does
    // not depend on the library's sort. The unplaced reads are added afterwards because their tid
    // of -1 would sort them first.
    std::stable_sort(reads.begin(), reads.end(), [](const SimRead& x, const SimRead& y) {
        return x.tid != y.tid ? x.tid < y.tid : x.pos < y.pos;
    });
    for (int k = 0; k < 6; ++k) {  // unmapped, unplaced
        SimRead r;
        r.name = "unplaced" + std::to_string(k);
        r.flag = 4;
        int len = uni(20, 60);
        for (int i = 0; i < len; ++i)
            r.seq += "ACGTN"[uni(0, 4)];
        r.qual = quals(len);
        r.tags = "RG:Z:grp2";
        reads.push_back(r);
    }
    std::string sam = samHeader(contigs);
    for (const SimRead& r : reads) {
        auto ref = [&](int t) { return t < 0 ? std::string("*") : contigs[t].name; };
        // The test for a negative id comes first; otherwise an unplaced read, with both ids -1,
        // would get "=" instead of "*".
        std::string mref = r.mtid < 0 ? "*" : r.mtid == r.tid ? "=" : ref(r.mtid);
        sam += r.name + "\t" + std::to_string(r.flag) + "\t" + ref(r.tid) + "\t" +
               std::to_string(r.pos) + "\t" + std::to_string(r.mapq) + "\t" + r.cigar + "\t" +
               mref + "\t" + std::to_string(r.mpos) + "\t" + std::to_string(r.tlen) + "\t" +
               r.seq + "\t" + r.qual + (r.tags.empty() ? "" : "\t" + r.tags) + "\n";
    }
    return sam;
}

// The columns of a SAM line with its tags sorted (CRAM keeps RG apart from
// the other tags, so their order is not the file's), and "*" for missing
// qualities: they print as blanks (0xFF), and CRAM 2.1 without reference
// gives the first one back as 30 (samtools' own 2.1 files too).
inline std::string canonical(const std::string& line)
{
    std::vector<std::string> f;
    std::string cell;
    std::istringstream in(line);
    while (std::getline(in, cell, '\t'))
        f.push_back(cell);
    // A SAM line has 11 fixed columns and then tags. The min keeps the iterator within range for
    // shorter lines.
    std::vector<std::string> tags(f.begin() + std::min<size_t>(11, f.size()), f.end());
    std::sort(tags.begin(), tags.end());
    if (f.size() > 10 && !f[10].empty() &&
        f[10].find_first_not_of(' ', f[10][0] == '?' ? 1 : 0) == std::string::npos)
        f[10] = "*";
    std::string s;
    for (size_t i = 0; i < std::min<size_t>(11, f.size()); ++i)
        s += f[i] + "\t";
    for (const std::string& t : tags)
        s += t + "\t";
    return s;
}

inline std::vector<std::string> canonicalAll(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const std::string& l : lines)
        out.push_back(canonical(l));
    return out;
}

// Single-quoted for the shell.
inline std::string q(const std::string& s)
{
    std::string out = "'";
    // A quote inside the text closes the quoting, adds an escaped quote and opens it again: it's
    // becomes 'it'\''s'.
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A small data set in a scratch directory: ref.fa, reads.bam and CRAM
// files made from them by samtools.
struct DataSet {
    ScratchDir dir{"cramdata"};
    std::vector<Contig> contigs;
    std::string ref, bam;

    DataSet(const std::vector<std::pair<std::string, int>>& spec, int pairs, unsigned seed,
            bool pastEnd = false)
        : contigs(randomContigs(spec, seed))
    {
        ref = dir.file("ref.fa");
        bam = dir.file("reads.bam");
        writeFasta(ref, contigs);
        // The reads use seed + 1, so they do not draw the same sequence as the contigs.
        spit(dir.file("reads.sam"), simulateSam(contigs, pairs, seed + 1, pastEnd));
        ok = shell("samtools view -b -o " + q(bam) + " " + q(dir.file("reads.sam")) +
                   " 2>" + q(dir.file("sam.err"))) == 0;
    }
    // samtools view -C with the given output options ("version=2.1", ...).
    std::string cram(const std::string& name, const std::vector<std::string>& options = {})
    {
        // The result is the new file's path, or an empty string when samtools fails, which callers
        // must check before use.
        std::string out = dir.file(name);
        std::string cmd = "samtools view -C -T " + q(ref) + " -o " + q(out);
        for (const std::string& o : options)
            cmd += " --output-fmt-option " + q(o);
        cmd += " " + q(bam) + " 2>/dev/null";
        if (shell(cmd) != 0)
            return "";
        return out;
    }
    // Stays false unless the samtools run in the constructor succeeds.
    bool ok = false;
};

}  // namespace cramfix

#endif
