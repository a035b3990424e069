#ifndef VARIANT_TEST_ALGO_ASSEMBLER_FEATURE_FIXTURE_H
#define VARIANT_TEST_ALGO_ASSEMBLER_FEATURE_FIXTURE_H

// Aligned reads for the feature graph assembler tests: bases, qualities and
// a CIGAR given as text, each read with one clip over its whole length; and
// hand-made features.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

namespace asmtest {

struct AlignedReads {
    std::deque<std::string> names, bases;
    std::deque<std::vector<uint8_t>> quals;
    std::deque<Cigar> cigars;
    std::deque<Read> reads;
    std::vector<ReadClip> clips;

    // A read aligned at pos, every base of quality qual unless quals (one
    // value per base) is given. Its clip covers all its bases, soft clips
    // included.
    Read& add(uint32_t pos, const std::string& cigar, const std::string& b, int qual = 30,
              std::vector<uint8_t> q = {})
    {
        names.push_back("r" + std::to_string(reads.size()));
        bases.push_back(b);
        quals.push_back(q.empty() ? std::vector<uint8_t>(b.size(), static_cast<uint8_t>(qual)) : q);
        cigars.push_back(parseCigar(cigar));
        Read& r = reads.emplace_back();
        r.name = names.back().c_str();
        r.bases_ = bases.back().data();
        r.quals_ = quals.back().data();
        r.len = static_cast<int32_t>(b.size());
        r.mapq = 60;
        r.pos = pos;
        r.end = pos + static_cast<uint32_t>(cigars.back().getReferenceLength());
        r.cigar = cigars.back().data();
        r.n_cigar = static_cast<int32_t>(cigars.back().size());
        int32_t lead = 0, trail = 0;
        r.softClipLengths(lead, trail);
        ReadClip c;
        c.read = &r;
        c.qstart = 0;
        c.qstop = r.len;
        c.rstart = pos - static_cast<uint32_t>(lead);
        c.rstop = r.end + static_cast<uint32_t>(trail);
        clips.push_back(c);
        return r;
    }

    // n copies of the same read.
    void add(int n, uint32_t pos, const std::string& cigar, const std::string& b, int qual = 30)
    {
        for (int i = 0; i < n; ++i)
            add(pos, cigar, b, qual);
    }
};

// A feature at pos of the window ref (starting at start), each allele seen
// in count reads.
inline FeatureGraphAssembler::Feature makeFeature(const std::string& ref, Locus start, Locus pos,
                                                  const std::vector<std::string>& alleles, int count)
{
    FeatureGraphAssembler::Feature f;
    f.pos = pos;
    f.refBase = ref[pos - start];
    for (const std::string& a : alleles)
        addFeature(f, a, count);
    return f;
}

} // namespace asmtest

#endif
