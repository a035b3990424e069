#ifndef VARIANT_ALGO_PHASER_READEVTTHREAD_H
#define VARIANT_ALGO_PHASER_READEVTTHREAD_H

#include <array>
#include <cstdint>
#include <vector>

#include "algo/phaser/PhaseBlock.h"

class Read;

// A read seen only at the loci of a region: the bases and qualities it
// shows at the loci its span holds.
struct ReadEvtThread {
    Read* read = nullptr;       // not owned
    const char* name = nullptr; // points into the read
    int32_t start = 0;
    int32_t end = 0; // exclusive
    int32_t len = 0;
    int64_t iEvt_s = 0; // first locus at or after start
    int64_t iEvt_e = 0; // first locus at or after end
    // Per locus of [iEvt_s, iEvt_e): quality << 8 | base.
    std::vector<uint16_t> basequals;

    char base(int64_t k) const { return static_cast<char>(basequals[k - iEvt_s] & 0xff); }
    int quality(int64_t k) const { return basequals[k - iEvt_s] >> 8; }
};

// A locus inside the span that no aligned base covers: 'N' at quality 10.
constexpr uint16_t kGapPlaceholder = 0x0A4E;

// 10^(min(q, 40) / 10); quality 255 weighs nothing.
extern const std::array<double, 256> qualityWeight;
// Base slot: A 0, C 1, G 2, T 3, anything else 4.
extern const std::array<uint8_t, 256> baseIndex;

// The letter of allele a at locus (0 or below: the reference letter).
char alleleLetter(const PhaseLocus& locus, int32_t a);

// Builds the thread of read over the loci at the ascending positions
// totLocus.
void getReadEvtThread(Read* read, const std::vector<int32_t>& totLocus, ReadEvtThread& out);

// -1 unknown, 0 the reference letter, k the k-th alternative letter.
int alleleCode(const ReadEvtThread& thread, const PhaseLocus& locus, int64_t k);

// Summed weight of the read's bases that differ from the reference at loci
// of no source; mask 1 when it exceeds twice the read length.
double regionMismatchWeight(const ReadEvtThread& thread, const std::vector<PhaseLocus>& loci, int& mask);

// How a read is judged against a pair of haplotypes.
enum class VerdictRule { Range, Final };

struct PairVerdict {
    double mm0 = 0, mm1 = 0;
    double weight = 0;
    int phase = 0; // 1 agrees with h0, 2 with h1, 0 undecided
    bool poor = false;
};

// Compares the read with haplotypes h0 and h1 (allele per locus, -1
// unknown) over loci [from, to). The final rule skips loci whose flags
// (when given) carry a call flag. readIndex only names the read in debug
// lines.
PairVerdict compareWithHaplotypes(const ReadEvtThread& thread, const std::vector<PhaseLocus>& loci,
                                  const std::vector<int32_t>& h0, const std::vector<int32_t>& h1, int64_t from,
                                  int64_t to, VerdictRule rule, const std::vector<uint8_t>* flags, int readIndex);

#endif
