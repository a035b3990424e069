// Test-only algo: VAdi as an embedding algo builds it, from a filled
// parameter record and five names, with its engines made by VAdi itself.
// Options: --tumor_sample, --normal_sample, --min_mut_len, --max_locus_gap,
// and the record-only --syn_mode and --min_read_support; the positional
// argument is the output name ("none" for an empty one).

#include <getopt.h>

#include <memory>
#include <string>

#include "algo/Algo.h"
#include "algo/onco/sv/VAdi.h"
#include "base/Exception.h"
#include "base/OptionParser.h"

namespace {

const OptionDef kTable[] = {
    {"tumor_sample", 1, 0, nullptr},
    {"normal_sample", 1, 0, nullptr},
    {"min_mut_len", 1, 0, nullptr, OptionKind::Int},
    {"max_locus_gap", 1, 0, nullptr, OptionKind::Int},
    {"syn_mode", 1, 0, nullptr, OptionKind::Int},
    {"min_read_support", 1, 0, nullptr, OptionKind::Int},
    {nullptr, 0, 0, nullptr},
};

class VAdiRecordAlgo : public Algo {
public:
    VAdiRecordAlgo(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
    {
        OptionParser parser;
        parser.addOptions(kTable);
        if (ctx.mode == MODE_HELP) {
            modes_ |= 1u << 31;
            return;
        }
        VAdi::OncoSVAlgoParam record;
        VAdi::initParam(record);
        std::string names[5];
        int row = -1;
        int c;
        while ((c = parser.parse(argc, argv, &row)) != -1) {
            if (c != 0)
                throw InvalidArgument("VAdiRecord: bad option");
            const std::string option = parser.row().name;
            if (option == "tumor_sample")
                names[1] = parser.text();
            else if (option == "normal_sample")
                names[0] = parser.text();
            else if (option == "min_mut_len")
                record.min_mut_len = parser.intValue();
            else if (option == "syn_mode")
                record.syn_mode = parser.intValue();
            else if (option == "min_read_support")
                record.min_read_support = parser.intValue();
            else
                record.max_locus_gap = parser.intValue();
        }
        if (optind + 1 != argc)
            throw InvalidArgument("VAdiRecord: one output expected");
        const std::string out = argv[optind];
        if (out != "none") {
            names[2] = out;
            names[3] = out + ".data.vcf.gz";
            names[4] = out + ".mat.vcf.gz";
        }
        // Values the record holds but the algo sets itself.
        record.readFlagMask = 0x4;
        record.readFlagFixed = 0x4;
        inner_ = std::make_unique<VAdi>(ctx, "VAdi", record, names);
        modes_ = inner_->supportedModes();
    }

    void init() override { inner_->init(); }
    void finish() override { inner_->finish(); }
    void merge(const ShardRecord* shard, Result* result) override { inner_->merge(shard, result); }
    Engine* createEngine(AlgoContext& ctx) override { return new VAdi::Engine(ctx, *inner_); }
    void destroyEngine(Engine* engine) override { inner_->destroyEngine(engine); }

private:
    std::unique_ptr<VAdi> inner_;
};

REGISTER_ALGO(VAdiRecordAlgo, "VAdiRecord", "_test", kTable);

} // namespace
