#ifndef VARIANT_TEST_ALGO_ONCO_SIMULATED_PAIR_H
#define VARIANT_TEST_ALGO_ONCO_SIMULATED_PAIR_H

// A small simulated tumor/normal pair of the tumor-normal callers'
// end-to-end tests.

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "algo/vcall/dravolin_fixture.h"

namespace videvurizida {

// Fragments of 150 to 299 bases (mates of 100 at both ends, overlapping in
// the shorter ones; either mate first) drawn with a fixed seed over [500, 1500) of chr1: the tumor 60 deep, the
// normal 30. ref holds a T5 run at [1200, 1205). The tumor carries an SNV at
// 800 on 40% of its fragments and a deletion of one T of the run on another
// 40%; both samples carry a heterozygous SNV at 1000.
inline std::vector<dravolin::SamRead> simulatedPair(const dravolin::Genome& g)
{
    const std::string& ref = g.seq("chr1");
    std::mt19937 rng(2024);
    std::vector<dravolin::SamRead> out;
    auto mate = [&](const std::string& name, int flag, uint32_t pos, bool snv, bool het, bool del, int64_t matePos,
                    int64_t tlen, const std::string& rg) {
        dravolin::SamRead r = dravolin::matchingRead(g, name, "chr1", pos, 100);
        r.flag = flag;
        r.rg = rg;
        r.matePos = matePos;
        r.tlen = tlen;
        for (const auto& [at, on] : {std::pair<uint32_t, bool>{800, snv}, {1000, het}})
            if (on && at >= pos && at < pos + 100)
                r.seq[at - pos] = dravolin::otherBase(ref[at]);
        if (del && pos + 10 <= 1200 && pos + 90 > 1200) {
            const uint32_t left = 1200 - pos;
            std::string seq = r.seq.substr(0, left) + ref.substr(1201, 100 - left);
            for (const auto& [at, on] : {std::pair<uint32_t, bool>{800, snv}, {1000, het}})
                if (on && at >= pos && at < pos + left)
                    seq[at - pos] = dravolin::otherBase(ref[at]);
            r.seq = seq;
            r.cigar = std::to_string(left) + "M1D" + std::to_string(100 - left) + "M";
        }
        out.push_back(r);
    };
    for (const auto& [rg, depth] : {std::pair<std::string, int>{"g1", 60}, {"g2", 30}}) {
        const int fragments = depth * 1000 / 200;
        for (int i = 0; i < fragments; i++) {
            const uint32_t s = 500 + static_cast<uint32_t>(rng() % 750);
            const uint32_t length = 150 + static_cast<uint32_t>(rng() % 150);
            const bool tumor = rg == "g1";
            const uint32_t draw = rng() % 10;
            const bool snv = tumor && draw < 4, del = tumor && draw >= 4 && draw < 8, het = rng() % 2 == 0;
            const bool firstForward = rng() % 2 == 0;
            const std::string name = rg + "_" + std::to_string(i);
            const uint32_t e = s + length - 100;
            const int64_t tlen = length;
            mate(name, firstForward ? 99 : 163, s, snv, het, del, e, tlen, rg);
            mate(name, firstForward ? 147 : 83, e, snv, het, del, s, -tlen, rg);
        }
    }
    return out;
}

} // namespace videvurizida

#endif
