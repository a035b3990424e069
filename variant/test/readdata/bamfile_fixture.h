#ifndef VARIANT_TEST_READDATA_BAMFILE_FIXTURE_H
#define VARIANT_TEST_READDATA_BAMFILE_FIXTURE_H

// BAM fixtures made from small SAM texts with samtools, and helpers that
// read them back through our handle.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/BAMHandle.h"
#include "readdata/BAMImpl.h"
#include "readdata/bam_record.h"
#include "scratch.h"
#include "test_util.h"

namespace bamfix {

inline bool haveSamtools() { return shell("samtools --version >/dev/null 2>&1") == 0; }

#define REQUIRE_SAMTOOLS()                           \
    do {                                             \
        if (!bamfix::haveSamtools())                 \
            GTEST_SKIP() << "samtools not installed"; \
    } while (0)

// Standard output of a shell command; fails the test on a non-zero exit.
inline std::string capture(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run " << cmd;
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    EXPECT_EQ(st, 0) << cmd;
    return out;
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        v.push_back(l);
    return v;
}

struct RecDel {
    void operator()(bam1_t* b) const { bam1_destroy(b); }
};
using Rec = std::unique_ptr<bam1_t, RecDel>;

// A record as samtools view prints it (for records with bases, qualities
// and i/Z/A tags).
inline std::string dump(const bam1_t* r, const bam_hdr_t* h)
{
    static thread_local std::vector<char> buf(1 << 20);
    int n = bam1_text(r, buf.data(), buf.size(), 2, h->target_name, h->n_targets);
    std::string s(buf.data(), static_cast<size_t>(n));
    // An unplaced record's mate prints as "=" here (both contigs -1) and
    // as "*" in samtools.
    if (r->core.tid < 0 && r->core.mtid < 0) {
        std::vector<std::string> f;
        std::string cell;
        std::istringstream in(s);
        while (std::getline(in, cell, '\t'))
            f.push_back(cell);
        if (f.size() > 6 && f[6] == "=")
            f[6] = "*";
        s.clear();
        for (size_t i = 0; i < f.size(); ++i)
            s += (i ? "\t" : "") + f[i];
    }
    return s;
}

// Every record of an opened handle, from the first one, as text.
inline std::vector<std::string> dumpAll(BAMHandle& h)
{
    std::vector<std::string> out;
    EXPECT_EQ(h.readHeader(), 0) << h.errorMessage();
    bam1_t* r = nullptr;
    while (h.readRecord(r) > 0)
        out.push_back(dump(r, h.header()));
    EXPECT_EQ(h.errorCode(), 0u) << h.errorMessage();
    bam1_destroy(r);
    return out;
}

struct Contig {
    std::string name;
    int len;
};

// A coordinate-sorted SAM text with deterministic random reads: mixed
// strands and CIGARs (clips, indels, long N skips), placed unmapped mates,
// and unplaced reads at the end. No read has a zero reference length.
inline std::string randomSam(unsigned seed, const std::vector<Contig>& contigs, int perContig,
                             int unplaced)
{
    std::mt19937 rng(seed);
    auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::ostringstream sam;
    sam << "@HD\tVN:1.6\tSO:coordinate\n";
    for (const Contig& c : contigs)
        sam << "@SQ\tSN:" << c.name << "\tLN:" << c.len << "\n";
    sam << "@RG\tID:rg1\tSM:s1\n";
    int id = 0;
    auto bases = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += "ACGT"[uni(0, 3)];
        return s;
    };
    auto quals = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += static_cast<char>('!' + uni(2, 40));
        return s;
    };
    for (const Contig& c : contigs) {
        if (perContig == 0)
            break;
        std::vector<std::pair<int, std::string>> reads;
        for (int k = 0; k < perContig; ++k) {
            std::string cigar;
            int qlen = 0, rlen = 0;
            auto add = [&](int n, char op) {
                cigar += std::to_string(n) + op;
                if (op == 'M' || op == 'I' || op == 'S')
                    qlen += n;
                if (op == 'M' || op == 'D' || op == 'N')
                    rlen += n;
            };
            if (uni(0, 4) == 0)
                add(uni(1, 10), 'S');
            add(uni(20, 80), 'M');
            int kind = uni(0, 9);
            if (kind == 0)
                add(uni(1, 5), 'I');
            else if (kind == 1)
                add(uni(1, 5), 'D');
            else if (kind == 2 && c.len > 10000)
                add(uni(500, 4000), 'N');
            if (kind <= 2)
                add(uni(10, 60), 'M');
            if (uni(0, 4) == 0)
                add(uni(1, 10), 'S');
            int pos = uni(0, c.len - rlen - 1);
            int flag = uni(0, 1) ? 16 : 0;
            bool unmappedMate = uni(0, 12) == 0;
            std::ostringstream line;
            std::string name = "r" + std::to_string(id++);
            if (unmappedMate) {
                // A pair whose second read is unmapped and placed at the
                // first read's position.
                std::string q = bases(50);
                std::ostringstream mate;
                mate << name << "\t" << (1 | 4 | 128 | 32) << "\t" << c.name << "\t" << pos + 1
                     << "\t0\t*\t=\t" << pos + 1 << "\t0\t" << q << "\t" << quals(50)
                     << "\tRG:Z:rg1";
                reads.push_back({pos, mate.str()});
                flag = 1 | 8 | 64 | flag;
            }
            std::string seq = bases(qlen);
            line << name << "\t" << flag << "\t" << c.name << "\t" << pos + 1 << "\t" << uni(0, 60)
                 << "\t" << cigar << "\t" << (unmappedMate ? "=" : "*") << "\t"
                 << (unmappedMate ? pos + 1 : 0) << "\t0\t" << seq << "\t" << quals(qlen)
                 << "\tNM:i:" << uni(0, 5) << "\tRG:Z:rg1";
            if (uni(0, 3) == 0)
                line << "\tXT:A:U";
            reads.push_back({pos, line.str()});
        }
        std::stable_sort(reads.begin(), reads.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& r : reads)
            sam << r.second << "\n";
    }
    for (int k = 0; k < unplaced; ++k) {
        std::string q = bases(40);
        sam << "u" << k << "\t4\t*\t0\t0\t*\t*\t0\t0\t" << q << "\t" << quals(40) << "\n";
    }
    return sam.str();
}

// Writes sam to dir/name.sam and makes dir/name.bam (with its .bai when
// index); returns the BAM path.
inline std::string makeBam(const ScratchDir& dir, const std::string& name, const std::string& sam,
                           bool index)
{
    std::string samPath = dir.file(name + ".sam");
    std::string bam = dir.file(name + ".bam");
    spit(samPath, sam);
    capture("samtools view -b -o " + testutil::quoted(bam) + " " + testutil::quoted(samPath));
    if (index)
        capture("samtools index " + testutil::quoted(bam));
    return bam;
}

// Records of a BAM as samtools view prints them; regions and options follow
// the path.
inline std::vector<std::string> samtoolsView(const std::string& path, const std::string& args = "")
{
    return lines(capture("samtools view " + testutil::quoted(path) + (args.empty() ? "" : " " + args)));
}

} // namespace bamfix

#endif
