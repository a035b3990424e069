#ifndef VARIANT_TEST_ALGO_VCALL_HIFIHP_REPEAT_FIXTURE_H
#define VARIANT_TEST_ALGO_VCALL_HIFIHP_REPEAT_FIXTURE_H

// A reference of random flanks around planted tandem repeats, and reads over
// it that gain or lose one copy at a repeat's start with fixed per-unit
// rates, written as SAM text (fixed seed).

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace repeatfix {

struct PlantedRepeat {
    uint32_t pos; // first base
    std::string unit;
    int count;
};

struct RepeatGenome {
    std::string seq;
    std::vector<PlantedRepeat> repeats;
};

// length bases; a repeat every spacing bases from 100 on, homopolymers of 8
// to 15 copies and dinucleotides of 5 to 10 in turn.
inline RepeatGenome plantRepeats(uint32_t length, uint32_t spacing, uint32_t seed)
{
    std::mt19937 rng(seed);
    RepeatGenome g;
    while (g.seq.size() < length) {
        const bool plant = g.seq.size() >= 100 && g.seq.size() % spacing == 0 && g.seq.size() + 200 < length;
        if (!plant) {
            g.seq += "ACGT"[rng() % 4];
            continue;
        }
        PlantedRepeat r;
        if (g.repeats.size() % 2 == 0) {
            r.unit = std::string(1, "ACGT"[rng() % 4]);
            r.count = 8 + static_cast<int>(rng() % 8);
        } else {
            static const char* const kUnits[] = {"AC", "AG", "AT", "CA", "CT", "GA", "TG", "TA"};
            r.unit = kUnits[rng() % 8];
            r.count = 5 + static_cast<int>(rng() % 6);
        }
        // The flanks must not continue the repeat.
        char& before = g.seq.back();
        while (before == r.unit.back() || before == r.unit[0])
            before = "ACGT"[rng() % 4];
        r.pos = static_cast<uint32_t>(g.seq.size());
        for (int i = 0; i < r.count; i++)
            g.seq += r.unit;
        char after;
        do
            after = "ACGT"[rng() % 4];
        while (after == r.unit[0] || after == r.unit.back());
        g.seq += after;
        g.repeats.push_back(r);
    }
    g.seq.resize(length);
    return g;
}

// Copies gained (above 0) or lost by each haplotype at a repeat.
struct PlantedChange {
    size_t repeat; // index into RepeatGenome::repeats
    int change[2];
};

// SAM data lines of reads of readLength starting every step bases; a read
// spanning a repeat gains one copy at its start with share ins and loses one
// with share del, written as an insertion or deletion right after the base
// before the repeat. Reads come from two haplotypes in turn, which carry the
// planted changes on top of those errors. Reads belong to read group g1.
inline std::string repeatReads(const RepeatGenome& g, const std::string& contig, uint32_t readLength, uint32_t step,
                               double ins, double del, uint32_t seed, const std::vector<PlantedChange>& planted = {})
{
    std::vector<std::array<int, 2>> changes(g.repeats.size(), std::array<int, 2>{0, 0});
    for (const PlantedChange& c : planted)
        changes[c.repeat] = {c.change[0], c.change[1]};
    int haplotype = 0;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unif(0, 1);
    std::string sam;
    size_t next = 0;
    for (uint32_t pos = 0; pos + readLength + 40 <= g.seq.size(); pos += step) {
        std::string bases, cigar;
        char op = 0;
        uint32_t run = 0;
        auto push = [&](char o, uint32_t n) {
            if (o == op) {
                run += n;
                return;
            }
            if (run)
                cigar += std::to_string(run) + op;
            op = o;
            run = n;
        };
        while (next < g.repeats.size() && g.repeats[next].pos < pos)
            ++next;
        size_t rep = next;
        uint32_t p = pos;
        while (bases.size() < readLength) {
            if (rep < g.repeats.size() && g.repeats[rep].pos == p && p > pos) {
                const int planted = changes[rep][haplotype];
                const PlantedRepeat& r = g.repeats[rep++];
                const uint32_t u = static_cast<uint32_t>(r.unit.size());
                const uint32_t span = static_cast<uint32_t>(r.unit.size() * r.count);
                if (bases.size() + span + u * (1 + std::max(planted, 0)) + 5 < readLength) {
                    const double x = unif(rng);
                    const int change = planted + (x < ins ? 1 : x < ins + del ? -1 : 0);
                    if (change > 0) {
                        for (int k = 0; k < change; ++k)
                            bases += r.unit;
                        push('I', u * static_cast<uint32_t>(change));
                    } else if (change < 0) {
                        push('D', u * static_cast<uint32_t>(-change));
                        p += u * static_cast<uint32_t>(-change);
                        continue;
                    }
                }
            }
            bases += g.seq[p++];
            push('M', 1);
        }
        push(0, 0);
        sam += "r" + std::to_string(pos) + "\t0\t" + contig + "\t" + std::to_string(pos + 1) + "\t60\t" + cigar +
               "\t*\t0\t0\t" + bases + "\t" + std::string(bases.size(), 'I') + "\tRG:Z:g1\n";
        haplotype ^= 1;
    }
    return sam;
}

} // namespace repeatfix

#endif
