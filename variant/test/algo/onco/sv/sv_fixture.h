#ifndef VARIANT_TEST_ALGO_ONCO_SV_SV_FIXTURE_H
#define VARIANT_TEST_ALGO_ONCO_SV_SV_FIXTURE_H

// Reads with planted soft clips over a random two-contig reference (chr1 and
// chr2), written as sorted, indexed BAM files with samtools.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"
#include "../tnsnv/tnsnv_fixture.h"

namespace svtest {

using tnsnvtest::q;
using tnsnvtest::SamRead;

class SvInputs {
public:
    // Random bases; the caller may edit ref before writeReference.
    SvInputs(const std::string& dir, unsigned seed, int len1, int len2) : dir(dir), len1(len1), len2(len2)
    {
        std::mt19937 rng(seed);
        for (auto [name, len] : {std::pair<const char*, int>{"chr1", len1}, {"chr2", len2}}) {
            std::string& s = ref[name];
            for (int i = 0; i < len; ++i)
                s += "ACGT"[rng() % 4];
        }
    }

    void writeReference() const
    {
        std::string fa;
        for (const auto& [name, s] : ref) {
            fa += ">" + name + "\n";
            for (size_t i = 0; i < s.size(); i += 60)
                fa += s.substr(i, 60) + "\n";
        }
        write("ref.fa", fa);
        testutil::shellOk("samtools faidx " + q(file("ref.fa")));
    }

    std::string file(const std::string& name) const { return dir + "/" + name; }
    void write(const std::string& name, const std::string& text) const
    {
        FILE* f = std::fopen(file(name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    std::string seq(const std::string& contig, uint32_t pos, uint32_t len) const
    {
        return ref.at(contig).substr(pos, len);
    }
    // A read of the reference on chr1.
    SamRead plain(const std::string& name, int flag, const std::string& rg, uint32_t pos, uint32_t len) const
    {
        SamRead r;
        r.name = name;
        r.flag = flag;
        r.pos = pos;
        r.cigar = std::to_string(len) + "M";
        r.seq = seq("chr1", pos, len);
        r.qual = std::string(len, 'I');
        r.rg = rg;
        return r;
    }
    // A tumor read (group rgT) on chr1 at pos: lead clip, anchor bases, tail clip.
    SamRead clipped(const std::string& name, uint32_t pos, const std::string& lead, const std::string& tail,
                    uint32_t anchor) const
    {
        SamRead r = plain(name, 0, "rgT", pos, anchor);
        r.cigar = (lead.empty() ? "" : std::to_string(lead.size()) + "S") + std::to_string(anchor) + "M" +
                  (tail.empty() ? "" : std::to_string(tail.size()) + "S");
        r.seq = lead + r.seq + tail;
        r.qual = std::string(r.seq.size(), 'I');
        return r;
    }
    // name.bam of the reads under a header with the read group line rg.
    std::string bam(const std::string& name, const std::vector<SamRead>& reads, const std::string& rg) const
    {
        std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:" + std::to_string(len1) +
                           "\n@SQ\tSN:chr2\tLN:" + std::to_string(len2) + "\n" + rg;
        for (const SamRead& r : reads)
            text += r.text();
        write(name + ".sam", text);
        testutil::shellOk("samtools sort -o " + q(file(name + ".bam")) + " " + q(file(name + ".sam")) +
                          " 2>&1 && samtools index " + q(file(name + ".bam")));
        return file(name + ".bam");
    }

    std::string dir;
    int len1, len2;
    std::map<std::string, std::string> ref;
};

} // namespace svtest

#endif
