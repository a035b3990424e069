// Test-only algo, linked into the driver_testalgos executable.
//
// PairHMMProbe builds its PairHMM at construction, as the haplotype callers
// do, and at finish scores one read against two candidates and writes the
// two log10 likelihoods to its output, one per line.
//
//   PairHMMProbe OUTPUT

#include <cstdio>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/vcall/PairHMM.h"
#include "base/Exception.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

namespace {

class PairHMMProbe : public Algo {
public:
    PairHMMProbe(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]), hmm_(0)
    {
        addMode(MODE_NON_TRAVERSAL);
        if (ctx.mode == MODE_HELP) {
            modes_ |= 1u << 31;
            return;
        }
        if (argc != 2)
            throw InvalidArgument("PairHMMProbe: one output expected");
        output_ = argv[1];
    }

    Algo::Engine* createEngine(AlgoContext&) override { return nullptr; }
    void merge(const ShardRecord*, Result* result) override { delete result; }

    void finish() override
    {
        std::string bases = "ACGTTGCAACGT";
        std::vector<uint8_t> quals(12, 30);
        Read read;
        read.name = "probe";
        read.bases_ = bases.data();
        read.quals_ = quals.data();
        read.len = 12;
        read.mapq = 60;
        ReadClip clip;
        clip.read = &read;
        clip.qstop = read.len;
        const std::vector<ReadClip> clips{clip};
        const std::string ref = "TTACGTTGCAACGTAA", alt = "TTACGTAGCAACGTAA";
        const std::vector<Allele> alleles{{reinterpret_cast<const uint8_t*>(ref.data()), 16, 1},
                                          {reinterpret_cast<const uint8_t*>(alt.data()), 16, 0}};
        double row[2] = {0, 0};
        hmm_.computeLikelihoods(clips, alleles, row, 0, 1, 0);
        FILE* f = std::fopen(output_.c_str(), "w");
        if (!f)
            throw RuntimeError("PairHMMProbe: cannot write " + output_);
        std::fprintf(f, "%.6f\n%.6f\n", row[0], row[1]);
        std::fclose(f);
    }

private:
    PairHMM hmm_;
    std::string output_;
};

REGISTER_ALGO(PairHMMProbe, "PairHMMProbe", "_test", nullptr);

} // namespace
