// The algo VariantPhaser: options, inputs, outputs and the engine's shard
// life cycle. The output side is in VariantPhaserOutput.cpp, the joins at
// shard seams in VariantPhaserMerge.cpp, the phasing of one region in
// VariantPhaserRegion.cpp.
#include "algo/phaser/VariantPhaser.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "algo/debug_loci.h"
#include "algo/vcall/BaseLikelihoodTable.h"
#include "base/Assert.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/env_knobs.h"
#include "base/log10_tables.h"
#include "base/timer.h"
#include "readdata/FAHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/OutputFile.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFlagFilter.h"

namespace {

const char kUsage[] = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s [algo_options] output.vcf[.gz]\n\n";

// Largest finite double: a bound that leaves that side of an option's range open.
constexpr double kNoBound = 1.7976931348623157e308;

// A row added here also needs a branch in the constructor, which tells every option but vcf apart
// by name. The all-null row ends the table.
const OptionDef kOptions[] = {
    {"read_flag_mask", 1, 0, nullptr},
    {"var_type", 1, 0, nullptr, OptionKind::Word, -kNoBound, kNoBound, "SNP|INDEL|BOTH|ALL",
     ": unknown variant type "},
    {"vcf", 1, 'v', "input vcf file"},
    {"ploidy", 1, 0, nullptr, OptionKind::Int, 1, kNoBound, nullptr, ": invalid ploidy "},
    {"call_conf", 1, 0, nullptr, OptionKind::Real},
    {"max_region_size", 1, 0, nullptr, OptionKind::Int, 2, kNoBound, nullptr, ": invalid max_region_size "},
    {"min_region_link", 1, 0, nullptr, OptionKind::Int},
    {"trust_input_gt", 1, 0, nullptr, OptionKind::Int},
    {"prune_factor", 1, 0, nullptr, OptionKind::Int},
    {"prune_ratio", 1, 0, nullptr, OptionKind::Real},
    {"min_phase_depth", 1, 0, nullptr, OptionKind::Int},
    {"min_phase_depth_ratio", 1, 0, nullptr, OptionKind::Real},
    {"min_phase_relative_ratio", 1, 0, nullptr, OptionKind::Real},
    {"max_poor_depth_ratio", 1, 0, nullptr, OptionKind::Real},
    {"ignore_del_len", 1, 0, nullptr, OptionKind::Int},
    {"out_bed", 1, 0, nullptr},
    {"output_bed_tag", 1, 0, nullptr, OptionKind::Int},
    {"out_ext", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

} // namespace

const OptionDef* VariantPhaser::options()
{
    return kOptions;
}

// Settles the options and reads the input header, so that bad arguments or a VCF with several
// samples stop the run before init opens the outputs.
VariantPhaser::VariantPhaser(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    // Before parsing: the scanner permutes argv.
    commandLine_ = algoCommandLine(argc, argv);
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    // After help nothing is opened: init returns on the help mode, finish on the missing writer_,
    // and an engine would get no vcfcache.
    if (printHelp(parser, kUsage))
        return;

    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        const char* value = parser.text() ? parser.text() : "";
        if (c == 'v') {
            vcfPath_ = value;
            continue;
        }
        if (c != 0)
            throw InvalidArgument(name_ + ": unknown option");
        const std::string option = parser.name(row);
        if (option == "read_flag_mask") {
            param_.read_flag_mask = parseReadFlagMask(param_.read_flag_mask, value, param_.read_flag_fixed);
        } else if (option == "var_type") {
            // The word index counts from 0: SNP gives 1, INDEL 2, BOTH 3, and ALL would give 4 but
            // is capped at 3.
            param_.var_type = std::min(parser.wordIndex() + 1, 3);
        } else if (option == "ploidy") {
            param_.ploidy = parser.intValue();
        } else if (option == "call_conf") {
            param_.call_conf = parser.realValue();
        } else if (option == "max_region_size") {
            param_.max_region_size = parser.intValue();
        } else if (option == "min_region_link") {
            param_.min_region_link = parser.intValue();
        } else if (option == "trust_input_gt") {
            param_.trust_input_gt = parser.intValue() != 0;
        } else if (option == "prune_factor") {
            param_.prune_factor = parser.intValue();
        } else if (option == "prune_ratio") {
            param_.prune_ratio = parser.realValue();
        } else if (option == "min_phase_depth") {
            param_.min_phase_depth = parser.intValue();
        } else if (option == "min_phase_depth_ratio") {
            param_.min_phase_depth_ratio = parser.realValue();
        } else if (option == "min_phase_relative_ratio") {
            param_.min_phase_relative_ratio = parser.realValue();
        } else if (option == "max_poor_depth_ratio") {
            param_.max_poor_depth_ratio = parser.realValue();
        } else if (option == "ignore_del_len") {
            param_.ignore_del_len = parser.intValue();
        } else if (option == "out_bed") {
            param_.out_bed = value;
        } else if (option == "output_bed_tag") {
            param_.output_bed_tag = parser.intValue() != 0;
        } else if (option == "out_ext") {
            extPath_ = value;
        }
    }
    if (optind >= argc)
        throw InvalidArgument(name_ + ": missing output file");
    if (argc - optind > 1)
        throw InvalidArgument(name_ + ": extra argument after output");
    outPath_ = argv[optind];
    if (vcfPath_.empty())
        throw InvalidArgument(name_ + ": missing input file");
    // Blocks are built for two haplotypes only; any other ploidy would stop
    // the run in the middle.
    if (param_.ploidy != 2)
        throw InvalidArgument(name_ + ": unsupported ploidy " + std::to_string(param_.ploidy) +
                              ", only 2 is supported");
    if (param_.var_type != 1)
        fprintf(stderr, "Warning: %s: --var_type changes nothing, only SNPs are phased\n", name_.c_str());
    if (param_.trust_input_gt)
        fprintf(stderr, "Warning: %s: --trust_input_gt changes nothing\n", name_.c_str());
    requireReferenceAndReads();

    if (ctx.files)
        ctx.files->addInput(vcfPath_, "input VCF");
    declareOutput(outPath_);
    if (!extPath_.empty())
        declareOutput(extPath_);
    if (!param_.out_bed.empty())
        declareOutput(param_.out_bed);

    vcf_ = openCheckedVcf(ctx.reference, vcfPath_, name_);
    vcf_->readHeader(header_);
    if (header_.samples.size() != 1)
        throw InvalidArgument(name_ + ": only support single sample in vcf ");
    // These additions must come before init, which writes the header out and also looks up PS in
    // it for the extension file.
    header_.addRunLine(name_, commandLine_);
    header_.addFormat("PS", "1", "Integer", "\"Phase set identifier\"");
    ctx.reference->getContigs(contigs_, contigIndex_);

    if (const char* env = envKnob(EnvKnob::DebugLoci)) {
        std::vector<std::string> texts;
        std::vector<Region> regions;
        phaseDebugLevel = parseDebugLoci(env, texts, regions);
    }
}

VariantPhaser::~VariantPhaser()
{
    // finish sets bedFile_ to null before it closes the file, so this closes only a file left open
    // by a run that stopped early.
    if (bedFile_ && bedFile_ != stdout)
        fclose(bedFile_);
}

void VariantPhaser::init()
{
    Algo::init();
    if (ctx_->mode == MODE_HELP)
        return;
    const auto groups = header_.getContigs();
    const std::vector<Contig>* group = groups.empty() ? nullptr : &groups.begin()->second;
    writer_ = std::make_unique<VCFWriter>(name_);
    writer_->open(outPath_);
    if (group)
        writer_->index()->setContigs(*group);
    writer_->writeHeader(header_);

    if (!extPath_.empty()) {
        VCFHeader ext;
        ext.samples = header_.samples;
        for (const char* id : {"GT", "PS"}) {
            const char *number, *type, *description;
            if (header_.getFormat(id, number, type, description))
                ext.addFormat(id, number, type, description);
        }
        extWriter_ = std::make_unique<VCFWriter>(name_);
        extWriter_->open(extPath_);
        if (group) {
            extWriter_->index()->setContigs(*group);
            ext.setContigs(*group, groups.begin()->first.empty() ? nullptr : groups.begin()->first.c_str());
        }
        extWriter_->writeHeader(ext);
    }

    if (!param_.out_bed.empty()) {
        bedOut_ = std::make_unique<OutputFile>(param_.out_bed, name_);
        bedFile_ = bedOut_->openFile();
        if (!bedFile_)
            throw RuntimeError(name_ + ": fail to open out_bed file " + param_.out_bed);
    }
    log10_cache_reserve(3);
    unphasedRegions.clear();
}

// Writes what was held back, in output order: first the pending tail block, then the rest of its
// contig, then the contigs no shard walked. Swapping these calls would break the genome order of
// the output.
void VariantPhaser::finish()
{
    if (!writer_)
        return;
    writePendingTail();
    flushUnphasedRegions();
    writeUnwalkedContigs(contigs_.size());
    writeUnreferencedContigs();
    writer_->close();
    if (extWriter_)
        extWriter_->close();
    if (bedFile_) {
        for (const BedEntry& b : bedQueue_)
            printBedEntry(b);
        bedQueue_.clear();
        FILE* f = bedFile_;
        // Cleared before closing, so that a throw below does not make the destructor close the
        // stream a second time.
        bedFile_ = nullptr;
        // The error flag must be read before fclose ends the stream. stdout is flushed, not
        // closed, and commit is reached only when neither check failed.
        const bool failed = ferror(f) != 0;
        const int rc = f == stdout ? fflush(f) : fclose(f);
        if (rc != 0 || failed)
            throw RuntimeError(name_ + ": failed to write out_bed file " + param_.out_bed + ", " + strerror(errno));
        bedOut_->commit();
    }
    vcf_.reset();
}

void VariantPhaser::collectStats(std::map<std::string, std::vector<std::string>>& info)
{
    info["output file size"].push_back(std::to_string(getFileSize(outPath_.c_str())));
}

Algo::Engine* VariantPhaser::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

// ------------------------------------------------------------------ Engine

VariantPhaser::Engine::Engine(AlgoContext& ctx, VariantPhaser& algo) : Algo::Engine(ctx, algo), param(&algo.param_)
{
    // Each engine works on its own cache, so it can move along its shard's contig without
    // disturbing the others. param points into the algo, which must outlive the engine.
    if (algo.vcf_)
        vcfcache = std::make_unique<VCFCache>(*algo.vcf_);
}

VariantPhaser::Engine::~Engine() = default;

void VariantPhaser::Engine::init()
{
    Algo::Engine::init();
    if (vcfcache) {
        vcfcache->setContig(ctx_->shard.contig);
        vcfcache_start = 0;
    }
    blocks.clear();
    blockBeds.clear();
    const uint32_t buffer = param->shard_buffer;
    const uint32_t start = ctx_->shard_start;
    const uint32_t end = ctx_->shard_end;
    const uint32_t length = ctx_->current_contig && ctx_->current_contig->length > 0
                                ? static_cast<uint32_t>(ctx_->current_contig->length)
                                : end;
    // The fetch range is the shard widened by the buffer and kept within the contig: shard 50000
    // to 60000 with buffer 10000 on a contig of 65000 gives 40000 to 65000. The guard keeps the
    // unsigned start from wrapping below zero, and the end is summed in 64 bits so that it cannot
    // wrap either.
    fetch_start_ = start > buffer ? start - buffer : 0;
    fetch_end_ = std::min<uint64_t>(length, static_cast<uint64_t>(end) + buffer);
    pendingLoci.clear();
    // reset leaves start as it was, so setStart has to follow.
    readVariantTracker.reset();
    readVariantTracker.setStart(fetch_start_);
}

// Collects one buffer behind the window it is given: in a shard from 50000 to 60000 with buffer
// 10000, windows 50000 to 55000 and 55000 to 60000 collect 40000 to 45000 and 45000 to 50000, and
// the last call then goes on to the fetch end. Regions are cut from what has been collected, and
// data that no locus can need any more is dropped.
void VariantPhaser::Engine::exec(uint32_t start, uint32_t end)
{
    const uint32_t d = param->shard_buffer;
    const uint32_t e = start > d ? start - d : 0;
    const uint32_t f = end > d ? end - d : 0;
    execLoci(e, f);
    // After the shard's last window, collect through the fetch end.
    if (end == ctx_->shard_end && f < fetch_end_)
        execLoci(f, fetch_end_);
    processRegions(false);
    VASSERT_TEXT(vcfcache_start <= readVariantTracker.getStart(), "vcfcache_start <= readVariantTracker.getStart()");
    // The first waiting locus decides how much to keep. A read that covers a later one and starts
    // before this spanStart would cover this locus too, so no other spanStart in the queue is
    // smaller.
    if (!pendingLoci.empty()) {
        readVariantTracker.trimTo(static_cast<uint32_t>(pendingLoci.front().spanStart));
    } else {
        // With nothing waiting, keep back to the start of the first recorded read across f, since
        // a locus found from f on may be covered by it.
        readVariantTracker.spansCovering(static_cast<int32_t>(f), static_cast<int32_t>(f) + 1, spans_);
        readVariantTracker.trimTo(spans_.empty() ? f : static_cast<uint32_t>(spans_.front().start));
    }
    fetch_start_ = readVariantTracker.getStart();
}

// Calls must take adjacent ranges in ascending order: each one appends to the back of coverage,
// loci, readSpans and pendingLoci, which trimming and region cutting expect in position order.
void VariantPhaser::Engine::execLoci(uint32_t a, uint32_t b)
{
    if (b <= a)
        return;
    const char* contig = ctx_->shard.contig;
    const uint32_t n = b - a;
    reads_.clear();
    if (ctx_->reads)
        ctx_->reads->getReads(a, b, param->read_flag_mask, reads_);
    // Without a reference the letters stay zero, and pileupCandidate then accepts no position.
    refSeq_.assign(n, 0);
    if (ctx_->reference)
        ctx_->reference->getSequence(contig, a, b, refSeq_.data());
    counts_.assign(n, PileupCounts());
    readCoverage_.assign(n, 0);

    BlockIter it;
    for (Read* r : reads_) {
        const uint32_t cs = std::max(r->pos, a);
        const uint32_t ce = std::min(r->end, b);
        // readCoverage_ counts a read over its whole extent, deletions and low-quality bases
        // included, unlike the depth in counts_.
        for (uint32_t p = cs; p < ce; ++p)
            ++readCoverage_[p - a];
        const char* bases = nullptr;
        const uint8_t* quals = nullptr;
        // The range is passed on because counts_ is indexed by p - a below with no further check.
        // Insertion and soft-clip blocks are asked for but skipped.
        Read::initBlockIter(r, &it, a, b, BLOCK_ALIGNED | BLOCK_INSERTION | BLOCK_DELETION | BLOCK_SOFTCLIP);
        while (Read::nextBlock(r, &it)) {
            if (it.kind == BLOCK_DELETION) {
                for (uint32_t p = it.rbeg; p < it.rend; ++p)
                    ++counts_[p - a].deletions;
                continue;
            }
            if (it.kind != BLOCK_ALIGNED)
                continue;
            VASSERT_TEXT(int(it.qend - it.qbeg) == int(it.rend - it.rbeg), "int(eoff - soff) == int(eloc - sloc)");
            if (!bases) {
                bases = r->bases();
                quals = r->quals();
            }
            for (uint32_t p = it.rbeg; p < it.rend; ++p) {
                const uint32_t q = it.qbeg + (p - it.rbeg);
                if (quals[q] < 10)
                    continue;
                PileupCounts& c = counts_[p - a];
                ++c.depth;
                ++c.bases[kBaseIndex[static_cast<uint8_t>(bases[q])]];
                if (bases[q] != refSeq_[p - a])
                    ++c.mismatches;
            }
        }
    }

    ReadVariantTracker& tracker = readVariantTracker;
    const uint32_t s = tracker.getStart();
    // Grows coverage to b and writes only the new part: with s 40000, a 45000 and b 50000 it
    // becomes 10000 entries, of which the last 5000 are filled in here.
    tracker.coverage.resize(b - s, 0);
    std::copy(readCoverage_.begin(), readCoverage_.end(), tracker.coverage.begin() + (a - s));

    candidates_.clear();
    PhaseLocus locus;
    for (uint32_t p = a; p < b; ++p) {
        if (!pileupCandidate(counts_[p - a], refSeq_[p - a], locus))
            continue;
        locus.contig = contig;
        locus.pos = p;
        candidates_.push_back(locus);
    }

    vcfLoci_.clear();
    if (vcfcache) {
        vcfcache->advance(tracker.getStart(), b);
        vcfcache_start = tracker.getStart();
        events_.clear();
        vcfcache->getEvents(a, b, events_);
        for (const VCFCache::Event* ev : events_) {
            const uint32_t pos = static_cast<uint32_t>(ev->start);
            // Records in the buffer are left out, although reads and pile-up sites are collected
            // there, so that a record becomes a locus only in the shard that holds it. The sign of
            // start is tested because pos is an unsigned cast.
            if (ev->start < 0 || pos < a || pos >= b || pos < ctx_->shard_start || pos >= ctx_->shard_end)
                continue;
            collectVcfLocus(ev);
        }
    }

    // Both lists ascend: merge them, a shared position once with both tags.
    size_t i = 0, j = 0;
    while (i < candidates_.size() || j < vcfLoci_.size()) {
        // Tag 1 marks a site found only in the pile-up, 2 only in the VCF and 3 in both, where the
        // VCF's locus is the one kept. A second VCF locus at the same position finds the candidate
        // used up and gets 2.
        if (j == vcfLoci_.size() || (i < candidates_.size() && candidates_[i].pos < vcfLoci_[j].pos)) {
            tracker.loci.push_back(candidates_[i++]);
            tracker.loci.back().tag = 1;
        } else if (i == candidates_.size() || vcfLoci_[j].pos < candidates_[i].pos) {
            tracker.loci.push_back(vcfLoci_[j++]);
            tracker.loci.back().tag = 2;
        } else {
            tracker.loci.push_back(vcfLoci_[j++]);
            tracker.loci.back().tag = 3;
            ++i;
        }
    }

    // A read can overlap several ranges; taking it only in the range that holds its start adds it
    // once. spansCovering stops at the first span starting too late, so the spans must be added in
    // start order.
    for (const Read* r : reads_)
        if (r->pos >= a && r->pos < b)
            tracker.readSpans.push_back({static_cast<int32_t>(r->pos), static_cast<int32_t>(r->end)});
}

// Relies on execLoci having loaded reads_ for the range that holds the record. A record that fails
// a test is skipped, but a missing sample column ends the run.
void VariantPhaser::Engine::collectVcfLocus(const VCFCache::Event* ev)
{
    const bool debug = (phaseDebugLevel & 2) != 0;
    if (debug)
        fprintf(stderr, "Check variant %d ", ev->start);
    if (!ev->has(VCFCache::Event::SAMPLE))
        throw InvalidArgument("Missing samples in the vcf file.");
    EventLocus locus;
    if (!fillLocus(locus, ev)) {
        if (debug)
            fprintf(stderr, "Skip due to ev assign\n");
        return;
    }
    // The locus outlives the cache block that holds the record's text (the
    // output thread writes it much later): name the contig from the run's list.
    locus.contig = ctx_->shard.contig;
    const char* filter = ev->column(VCFCache::Event::FILTER);
    if (strcmp(filter, ".") != 0 && strcmp(filter, "PASS") != 0) {
        if (debug)
            fprintf(stderr, "Skip due to filter\n");
        return;
    }
    if (!isHetGT(locus)) {
        if (debug)
            fprintf(stderr, "Skip due to GT\n");
        return;
    }
    // The locus goes to two places: vcfLoci_ for the merge in execLoci, and pendingLoci, from
    // which the regions are cut.
    vcfLoci_.push_back(locus);

    PendingLocus pending;
    static_cast<PhaseLocus&>(pending) = locus;
    pending.tag = 0;
    const int32_t pos = static_cast<int32_t>(locus.pos);
    pending.spanStart = pos;
    pending.spanEnd = pos + 1;
    // The first locus in the queue keeps a linkCount of 0, which has no effect, since nextRegion
    // looks at links from index 1 on.
    const bool linked = !pendingLoci.empty();
    const uint32_t prev = linked ? pendingLoci.back().pos : 0;
    // Widens the span over each covering read and counts the reads that also reach the locus
    // before. With that one at 1000 and this one at 1500, reads 900 to 1600 and 1200 to 1700 give
    // a span of 900 to 1700 and a linkCount of 1.
    for (const Read* r : reads_) {
        if (!(r->pos <= locus.pos && locus.pos < r->end))
            continue;
        pending.spanStart = std::min(pending.spanStart, static_cast<int32_t>(r->pos));
        pending.spanEnd = std::max(pending.spanEnd, static_cast<int32_t>(r->end));
        if (linked && r->pos <= prev)
            ++pending.linkCount;
    }
    pendingLoci.push_back(pending);
    if (debug)
        fprintf(stderr, "Add variant %d/%d-%d/%d\n", pos, pending.spanStart, pending.spanEnd, pending.linkCount);
}

// nextRegion takes loci off pendingLoci whenever it returns true, so the loop ends once the queue
// is empty or its front has to wait for more reads.
void VariantPhaser::Engine::processRegions(bool final)
{
    std::vector<PhaseLocus> loci;
    int32_t regionStart = 0, regionEnd = 0;
    while (nextRegion(pendingLoci, readVariantTracker.collectedEnd(), param->max_region_size, param->max_region_vars,
                      param->min_region_link, final, loci, regionStart, regionEnd)) {
        if (phaseDebugLevel != 0)
            fprintf(stderr, "Region %s:%d-%d (%d-%d), buffer(%d-%d), VcfEvts %d, peakmem=%d\n", ctx_->shard.contig,
                    static_cast<int>(loci.front().pos), static_cast<int>(loci.back().pos) + 1, regionStart, regionEnd,
                    static_cast<int>(readVariantTracker.getStart()), static_cast<int>(readVariantTracker.collectedEnd()),
                    static_cast<int>(loci.size()), static_cast<int>(get_peak_rss() >> 20));
        execRegionByClustering(loci, regionStart, regionEnd);
    }
}

// Cuts the last regions, limits the blocks to the shard, and hands over the outer blocks apart
// from the middle ones. blocks and blockBeds must match index for index until the seams are done,
// so both are popped together here.
Algo::Result* VariantPhaser::Engine::finish()
{
    processRegions(true);
    for (const PhaseBlock& pb : blocks)
        check(pb);
    const char* contig = ctx_->shard.contig;
    const uint32_t shardStart = ctx_->shard_start;
    const uint32_t shardEnd = ctx_->shard_end;
    // Ends are exclusive: for a shard starting at 50000, a block ending at 50000 lies wholly
    // before it and is dropped.
    while (!blocks.empty() && blocks.front().e <= shardStart) {
        blocks.pop_front();
        blockBeds.pop_front();
    }
    while (!blocks.empty() && blocks.back().s >= shardEnd) {
        blocks.pop_back();
        blockBeds.pop_back();
    }
    // Blocks ascend, so only the outer two can stick out of the shard.
    if (!blocks.empty()) {
        blocks.front().s = std::max(blocks.front().s, shardStart);
        blocks.back().e = std::min(blocks.back().e, shardEnd);
    }
    // The BED entries of all seams are adjusted before the first fixPhaseBlockExt call, so
    // adjustSeamBeds sees the extension ranges unchanged.
    for (size_t i = 0; i + 1 < blocks.size(); ++i)
        adjustSeamBeds(blocks[i], blocks[i + 1], blockBeds[i], blockBeds[i + 1]);
    for (size_t i = 0; i + 1 < blocks.size(); ++i)
        fixPhaseBlockExt(blocks[i], blocks[i + 1]);

    auto* result = new Result();
    // The first block may still be joined to the previous shard's tail, while a shard at 0 has no
    // earlier neighbour. A lone block therefore becomes the head and leaves no tail, except in a
    // shard at 0, where it becomes the tail.
    if (!blocks.empty() && shardStart != 0) {
        result->headBlock = std::make_unique<PhaseBlock>(std::move(blocks.front()));
        blocks.pop_front();
        VASSERT_TEXT(strcmp(result->headBlock->chr, contig) == 0,
                     "strcmp(headBlock->chr, ac.shard.contig) == 0");
    }
    if (!blocks.empty()) {
        result->tailBlock = std::make_unique<PhaseBlock>(std::move(blocks.back()));
        blocks.pop_back();
        VASSERT_TEXT(strcmp(result->tailBlock->chr, contig) == 0,
                     "strcmp(tailBlock->chr, ac.shard.contig) == 0");
    }
    // Only the head and tail can still take part in a join across a seam, so the middle blocks no
    // longer need their read scores.
    for (PhaseBlock& pb : blocks)
        pb.readScores.clear();
    // blockBeds was not shortened with the head and tail, so beds holds their entries too, in
    // block order.
    for (BedList& list : blockBeds)
        result->beds.insert(result->beds.end(), list.begin(), list.end());
    result->blocks = std::move(blocks);
    blocks.clear();
    blockBeds.clear();
    return result;
}

REGISTER_ALGO(VariantPhaser, "VariantPhaser", "VariantPhaser", VariantPhaser::options());
