// Test-only caller, linked into the driver_testalgos executable.
//
// FixtureCaller emits sites that follow from the position alone, through the
// VariantCallAlgo base: a 3-base deletion wherever pos % 211 == 50, a SNP
// wherever pos % 97 == 13 outside a deletion, each with a QUAL from its
// position (sites below the lower of the call and emit confidences are left
// out), and, in GVCF mode, reference confidence for every other position,
// with a GQ that changes every 40 bases. So any shard size or thread count
// must give the same output.
//
//   FixtureCaller [--emit_mode M] [--call_conf X] [--emit_conf X] [-d dbsnp]
//                 [--annotation A,B] [--gq_bands B] [--sample S]...
//                 [--group FILE:S1,S2]... [--split_by_sample FILE]
//                 [--model FILE] OUTPUT
//   FixtureCaller --merge [--split_by_sample FILE] OUTPUT PARTIAL...

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algo/VariantCallAlgo.h"
#include "algo/VariantCallEngine.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/text.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"

namespace {

// COVERED marks the two bases that follow the first base of an emitted deletion; unlike REF they
// get neither a site nor reference confidence.
enum Kind { REF, SNP, DEL, COVERED };

double fixtureQual(uint32_t pos)
{
    // The result lies between 10 and 89: position 13 gives 10 + 91 % 80 = 21, position 50 gives 10
    // + 350 % 80 = 40.
    return 10 + (pos * 7) % 80;
}

// Sites below minQual are not emitted, as a caller would leave them out;
// their positions are reference positions like any other.
Kind kindAt(uint32_t pos, uint32_t contigLength, double minQual)
{
    // The one deletion candidate in the 211-base block that holds pos. For pos 262, 262 % 211 is
    // 51, so del is 261 and pos is COVERED if that deletion is emitted.
    uint32_t del = pos - pos % 211 + 50;
    // A deletion that would run past the contig end is dropped whole; its positions then fall
    // through to the SNP test.
    bool delEmitted = del + 3 <= contigLength && fixtureQual(del) >= minQual;
    if (delEmitted && pos == del)
        return DEL;
    if (delEmitted && pos > del && pos < del + 3)
        return COVERED;
    // Reached only outside an emitted deletion, so the deletion wins where both patterns meet.
    return pos % 97 == 13 && fixtureQual(pos) >= minQual ? SNP : REF;
}

int fixtureGQ(uint32_t pos)
{
    // Steps through 5, 25, 45, 65 and 85, then starts over every 200 bases; positions 40 to 79
    // have 25.
    return static_cast<int>((pos / 40) % 5) * 20 + 5;
}

class FixtureCaller : public VariantCallAlgo {
public:
    FixtureCaller(AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0])
    {
        static const OptionDef table[] = {
            {"emit_mode", 1, 0, "variant, confident, all or gvcf"},
            {"call_conf", 1, 0, "Call confidence"},
            {"emit_conf", 1, 0, "Emit confidence"},
            {"dbsnp", 1, 'd', "dbSNP file"},
            {"annotation", 1, 0, "Annotations"},
            {"gq_bands", 1, 0, "GQ bands"},
            {"sample", 1, 0, "Sample column (repeatable)"},
            {"group", 1, 0, "FILE:SAMPLE,SAMPLE split group (repeatable)"},
            {"split_by_sample", 1, 0, "Split group file"},
            {"merge", 0, 0, "Merge partial outputs"},
            {nullptr, 0, 0, nullptr},
        };
        OptionParser parser;
        parser.addOptions(table);
        // Help returns before the check for an output argument, so usage can be printed without
        // one.
        if (ctx.mode == MODE_HELP) {
            parser.printUsage(stderr, "FixtureCaller options:\n");
            addMode(MODE_HELP);
            return;
        }
        // Sees the arguments as given; loadModelFile takes argc and argv by address, so the loop
        // below may parse a different list.
        addCommandLine(argc, argv);
        fileOptions.insert("group");
        loadModelFile(&argc, &argv, table);
        std::vector<std::string> annotations;
        bool merge = false;
        int index = 0;
        int c;
        while ((c = parser.parse(argc, argv, &index)) != -1) {
            // Options without a short letter come back as 0 and are named through index, while 'd'
            // is mapped to its long name so that one chain handles them all. Any other code
            // becomes "?" and ends in the final throw.
            std::string opt = c == 'd' ? "dbsnp" : c == 0 ? parser.name(index) : "?";
            if (opt == "emit_mode") {
                // A name's place in this array is the value stored in emitMode, which the engine
                // compares with EMIT_ALL and EMIT_GVCF, so the order must follow those constants.
                const char* modes[] = {"variant", "confident", "all", "gvcf"};
                emitMode = -1;
                for (int m = 0; m < 4; m++)
                    if (strcasecmp(optarg, modes[m]) == 0)
                        emitMode = m;
                if (emitMode < 0)
                    throw InvalidArgument(name_ + ": invalid emit mode");
            } else if (opt == "call_conf") {
                callConf = atof(optarg);
            } else if (opt == "emit_conf") {
                emitConf = atof(optarg);
            } else if (opt == "dbsnp") {
                dbsnpPath = optarg;
            } else if (opt == "annotation") {
                for (const std::string& a : splitString(optarg, ','))
                    annotations.push_back(a);
            } else if (opt == "gq_bands") {
                if (!parseGQBands(gqBands, optarg))
                    throw InvalidArgument(name_ + ": invalid GQ bands " + optarg);
            } else if (opt == "sample") {
                samples.push_back(optarg);
                // Both index vectors form an identity mapping: the size is taken before the push,
                // so the first sample gets 0 and the second 1.
                sampleInputIndex.push_back(static_cast<int>(sampleInputIndex.size()));
                inputSampleColumn.push_back(static_cast<int>(inputSampleColumn.size()));
            } else if (opt == "group") {
                std::string v = optarg;
                // Splits at the last colon, so "a:b:S1,S2" means file "a:b" with samples S1 and
                // S2. Without a colon the whole text is the file and its group gains no samples;
                // repeating a file adds to its group.
                size_t colon = v.rfind(':');
                std::vector<std::string>& g = splitGroups[v.substr(0, colon)];
                if (colon != std::string::npos)
                    for (const std::string& s : splitString(v.substr(colon + 1), ','))
                        if (!s.empty())
                            g.push_back(s);
            } else if (opt == "split_by_sample") {
                loadSplitConfig(optarg);
            } else if (opt == "merge") {
                merge = true;
            } else {
                throw InvalidArgument(name_ + ": bad option");
            }
        }
        if (merge) {
            if (optind + 1 >= argc)
                throw InvalidArgument(name_ + ": no partial files for merge");
            if (ctx.mode != MODE_NON_TRAVERSAL)
                throw InvalidArgument(name_ + ": --merge must not have input reference or bam files");
            // For "FixtureCaller --merge out p1 p2", argc is 5 and optind 2: out is the output, n
            // is 2 and files starts at argv + 3.
            outputPath = argv[optind];
            const int n = argc - optind - 1;
            char* const* files = argv + optind + 1;
            // The lambda keeps a pointer into argv, not copies of the names, so that array must
            // outlive the job.
            mergeJob = [this, n, files] { mergePartialFiles(n, files); };
        } else if (optind != argc - 1) {
            throw InvalidArgument(name_ + ": the output file must be the last argument");
        } else {
            outputPath = argv[optind];
        }
        setAnnotations(annotations);
    }

    class Engine : public VariantCallAlgo::Engine {
    public:
        Engine(AlgoContext& ctx, FixtureCaller& algo) : VariantCallAlgo::Engine(ctx, algo) {}

        // Handles the half-open window [w, e). The reference window must be loaded first, because
        // referenceRun and site both point into it.
        void exec(uint32_t w, uint32_t e) override
        {
            const uint32_t len = static_cast<uint32_t>(ctx_->current_contig->length);
            // No fixture QUAL is below 10, so -1 lets every site through.
            const double minQual = emitMode == EMIT_ALL ? -1 : std::min(callConf, emitConf);
            const char* contig = contigName();
            refWindowStart = w;
            // A deletion at e - 1 reads bases up to e + 1, beyond the window; the clamp to len
            // cannot cut it short because kindAt has already required del + 3 <= contigLength.
            refWindowEnd = std::min(e + 3, len);
            refWindow.resize(refWindowEnd - refWindowStart);
            if (!ctx_->reference ||
                ctx_->reference->getSequence(contig, refWindowStart, refWindowEnd, refWindow.data()) !=
                    static_cast<int64_t>(refWindow.size()))
                throw RuntimeError("FixtureCaller: cannot read the reference");
            if (dbsnp)
                dbsnp->advance(w, refWindowEnd);
            uint32_t runStart = w;
            // Goes one step past the window: i == e poses as a SNP to flush the last reference
            // run, and the i < e test below keeps it from being emitted. With w = 0, e = 100 and
            // minQual at most 21, the runs are [0, 13), [14, 50) and [53, 100).
            for (uint32_t i = w; i <= e; i++) {
                Kind k = i < e ? kindAt(i, len, minQual) : SNP;
                if (k == REF)
                    continue;
                if (emitMode == EMIT_GVCF && runStart < i)
                    referenceRun(runStart, i);
                // Also moves past COVERED bases, including those at the window start whose
                // deletion began in the window before.
                runStart = i + 1;
                if (i < e && (k == SNP || k == DEL))
                    site(i, k);
            }
        }

    private:
        void referenceRun(uint32_t a, uint32_t b)
        {
            rows_.clear();
            depths_.clear();
            for (uint32_t i = a; i < b; i++) {
                // A GQ of 25 gives -2.55, or 25.5 on the Phred scale. The half keeps the value
                // away from a whole number, where a small floating-point error could change a
                // truncated GQ.
                double second = -(fixtureGQ(i) + 0.5) / 10;
                // Three log10 likelihoods per position, best first, so the homozygous reference
                // genotype always leads.
                rows_.insert(rows_.end(), {0.0, second, second - 2});
                depths_.push_back(static_cast<int32_t>(i % 13 + 5));
            }
            addRefConfidence(a, b, refWindow.data() + (a - refWindowStart), depths_.data(), rows_.data(), 2);
        }

        void site(uint32_t i, Kind k)
        {
            const char* bases = refWindow.data() + (i - refWindowStart);
            // A deletion's REF is the bases i to i + 2 and its ALT is the first of them. The spans
            // point into refWindow, which must not be resized while they are in use.
            AlleleSpan ref{bases, k == DEL ? 3 : 1};
            static const char* const next[] = {"C", "G", "T", "A"};
            const char* b = strchr("ACGT", bases[0]);
            std::vector<AlleleSpan> alts = {k == DEL ? AlleleSpan{bases, 1}
                                                     : AlleleSpan{next[b ? b - "ACGT" : 0], 1}};
            if (emitMode == EMIT_GVCF)
                alts.push_back(VCFRecord::nonRefAllele);
            gls_.assign(samples->size(), GenotypeLikelihoods(2));
            for (size_t s = 0; s < gls_.size(); s++) {
                // Rotates the best genotype by position and sample: at position 13, sample 0 is
                // homozygous for the ALT, sample 1 homozygous reference and sample 2 heterozygous.
                switch ((i + s) % 3) {
                case 0: gls_[s].gl = {-3, 0, -4}; break;
                case 1: gls_[s].gl = {-9, -3, 0}; break;
                default: gls_[s].gl = {0, -2, -6}; break;
                }
                // The extra non-reference allele raises the diploid genotypes from three to six;
                // in VCF order the three new ones come last, and -9 keeps them unlikely.
                if (emitMode == EMIT_GVCF)
                    gls_[s].gl.insert(gls_[s].gl.end(), {-9, -9, -9});
            }
            dbsnpEvents.clear();
            if (dbsnp)
                dbsnp->getEvents(i, i + 1, dbsnpEvents);
            annotate(i, ref, alts, gls_, nullptr, fixtureQual(i), nullptr, nullptr);
        }

        std::vector<double> rows_;
        std::vector<int32_t> depths_;
        std::vector<GenotypeLikelihoods> gls_;
    };

    Algo::Engine* createEngine(AlgoContext& ctx) override { return new Engine(ctx, *this); }
};

REGISTER_ALGO(FixtureCaller, "FixtureCaller", "_test", nullptr);

} // namespace
