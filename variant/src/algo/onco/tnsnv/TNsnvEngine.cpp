// The TNsnv engine: shard life cycle, the windows, and the coverage phase
// that counts tumor and normal bases per position (one base per position of
// overlapping mates), writes the coverage-track values and keeps the
// positions where some alternate base reaches the tumor fraction minimum.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "algo/annotator/site_evidence.h"
#include "algo/metrics/MetricsFile.h"
#include "algo/onco/tnsnv/TNsnv.h"
#include "algo/onco/tnsnv/TNsnvWalk.h"
#include "algo/shard_files.h"
#include "base/Exception.h"
#include "base/temp_files.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"

// ---------------------------------------------------------------- life cycle

TNsnv::Engine::Engine(AlgoContext& ctx, TNsnv& owner)
    : Algo::Engine(ctx, owner), algo(&owner), tempNames(OUTPUT_COUNT), outFiles(OUTPUT_COUNT, nullptr)
{
    // The engine works on its own copies of the caches, because exec moves them forward window by
    // window and each shard stands at a different place.
    if (owner.dbsnpCache)
        dbsnpCache_ = std::make_unique<VCFCache>(*owner.dbsnpCache);
    for (const auto& c : owner.cosmicCaches)
        cosmicCaches_.push_back(std::make_unique<VCFCache>(*c));
    for (const auto& c : owner.ponCaches)
        ponCaches_.push_back(std::make_unique<VCFCache>(*c));
    if (owner.vcfWriter)
        vcfWriter.reset(owner.vcfWriter->clone());
}

TNsnv::Engine::~Engine()
{
    // A shard that failed half-way leaves its temporary files behind.
    for (FILE*& f : outFiles)
        if (f) {
            // A stream is still open here only if finish did not get to it, since finish clears
            // each pointer as it closes the file.
            std::fclose(f);
            f = nullptr;
        }
    // The writer goes before the files are removed, as it may still have its temporary file open.
    vcfWriter.reset();
    for (const std::string& t : tempNames)
        if (!t.empty())
            removeTempFile(t);
}

void TNsnv::Engine::init()
{
    Algo::Engine::init();
    const TNsnv& a = *algo;
    // The shard end may lie beyond the contig, so reads are fetched only up to the smaller of the
    // two. An unknown contig or a negative length leaves the end as given.
    shardEnd_ = ctx_->shard_end;
    if (const Contig* c = ctx_->current_contig; c && c->length >= 0)
        shardEnd_ = std::min(shardEnd_, static_cast<uint32_t>(c->length));
    contig = ctx_->shard.contig ? ctx_->shard.contig : "";
    if (dbsnpCache_)
        dbsnpCache_->setContig(contig.c_str());
    for (auto& c : cosmicCaches_)
        c->setContig(contig.c_str());
    for (auto& c : ponCaches_)
        c->setContig(contig.c_str());

    // Outputs that were not asked for keep a null stream and an empty name, and the code that
    // writes or cleans up tests for that.
    for (int i = 0; i < OUTPUT_COUNT; ++i) {
        const size_t k = static_cast<size_t>(i);
        outFiles[k] = nullptr;
        tempNames[k].clear();
        const std::string& name = a.outputs[k];
        if (name.empty())
            continue;
        // The name is stored before the file is opened, so that the destructor removes the file if
        // opening fails.
        tempNames[k] = shardOutputTempfile(*this, name);
        // The VCF is written through vcfWriter, so its entry in outFiles stays null.
        if (i == OUT_VCF) {
            vcfWriter->open(tempNames[k]);
            vcfWriter->beginContig(contig.c_str());
            continue;
        }
        outFiles[k] = openShardFile(tempNames[k], "w", O_WRONLY | O_TRUNC);
        if (!outFiles[k])
            throw RuntimeError(a.name() + ": failed to open temp file " + tempNames[k] + ", " +
                               std::strerror(errno));
    }
    // No coverage value has been written yet. The first one sets firstCoveragePos_ and clears this
    // flag.
    noCoverage_ = true;
    coverageContig_ = contig;
    firstCoveragePos_ = 0;
    nextCoveragePos_ = 0;
}

Algo::Result* TNsnv::Engine::finish()
{
    // The unique pointer frees the result if closing a file throws below.
    std::unique_ptr<Result> r(new Result);
    // The result owns the files from here: it removes them if the merge
    // never takes them.
    r->tempNames.swap(tempNames);
    // The swap leaves the result's empty list here. Empty names are put back in full number so
    // that the list keeps its size and the destructor finds nothing to remove.
    tempNames.assign(OUTPUT_COUNT, std::string());
    r->coverageContig = coverageContig_;
    r->firstCoveragePos = firstCoveragePos_;
    r->contig = contig;
    // The merge needs the end of this shard's coverage track to decide whether the next shard's
    // first value follows on directly.
    r->nextCoveragePos = static_cast<int32_t>(nextCoveragePos_);
    r->noCoverage = noCoverage_;
    if (vcfWriter && !r->tempNames[OUT_VCF].empty()) {
        // The writer hands its state to the result before it is closed.
        vcfWriter->flush(*r);
        vcfWriter->close();
    }
    for (int i = 0; i < OUTPUT_COUNT; ++i) {
        FILE* f = outFiles[static_cast<size_t>(i)];
        if (!f)
            continue;
        // Cleared before the close, so that the destructor does not close the stream a second time
        // if the error below is thrown.
        outFiles[static_cast<size_t>(i)] = nullptr;
        if (const int err = closeStream(f))
            throw RuntimeError(algo->name() + ": failed to close tmp file " + r->tempNames[static_cast<size_t>(i)] +
                               ": " + std::strerror(err));
    }
    return r.release();
}

bool TNsnv::Engine::isTumor(const Read* r) const
{
    return readSampleNumber(r) == algo->tumorSampleId;
}

// True at the first insertion or deletion in the CIGAR. Clips and skipped regions do not count.
bool TNsnv::Engine::hasIndel(const Read* r)
{
    for (int32_t k = 0; k < r->n_cigar; ++k) {
        const uint32_t op = bam_cigar_op(r->cigar[k]);
        if (op == BAM_CINS || op == BAM_CDEL)
            return true;
    }
    return false;
}

// Prints a read as one tab-separated line much like SAM. Positions are stored from 0 and printed
// from 1, the flag is cut to its low eight bits, and the contig name also fills the mate's column.
void TNsnv::Engine::dumpRead(FILE* out, Read* r, const char* contigName)
{
    std::fprintf(out, "%s\t%d\t%s\t%d\t", r->name, r->flag & 0xff, contigName, static_cast<int>(r->pos) + 1);
    std::fprintf(out, "%d\t%s\t", r->mapq, r->cigarString().c_str());
    std::fprintf(out, "%s\t%d\t%d\t", contigName, static_cast<int>(r->mpos) + 1, r->isize);
    const char* bases = r->bases();
    const uint8_t* quals = r->quals();
    if (bases)
        std::fwrite(bases, 1, static_cast<size_t>(r->len), out);
    std::fputc('\t', out);
    // Qualities are printed with the usual offset of 33, so 30 appears as '?'. Missing qualities
    // leave the column empty.
    for (int32_t q = 0; quals && q < r->len; ++q)
        std::fputc(quals[q] + 33, out);
    std::fputc('\n', out);
}

// ---------------------------------------------------------------- window

void TNsnv::Engine::exec(uint32_t start, uint32_t end)
{
    // Nothing before the window end is needed again.
    fetch_start_ = end;
    const TNsnv& a = *algo;
    winStart = start;
    winEnd = end;
    // The last window fetches up to the clamped end, which may be less than its own end. With a
    // shard end of 1000 and a contig of 950 bases, reads are fetched up to 950.
    const uint32_t fetchTo = end == ctx_->shard_end ? shardEnd_ : end;
    if (start >= end)
        return;
    reads_.clear();
    if (start < fetchTo)
        ctx_->reads->getReads(start, fetchTo, a.readFlagMask, reads_);
    // Without reads there is nothing to count, but an outAllLocus run still has to report each
    // position.
    if (reads_.empty() && !a.outAllLocus)
        return;

    // Near the contig start the padding is cut to what exists; a plain subtraction would wrap
    // around, as positions are unsigned.
    refStart = start >= kRefPad ? start - kRefPad : 0;
    // The buffer covers the window with padding on both sides. It starts as N, so a base that the
    // reference does not fill in is treated as unknown.
    refBuf.assign(end - refStart + kRefPad, 'N');
    if (ctx_->reference->getSequence(contig.c_str(), refStart, end + kRefPad, refBuf.data()) < 0)
        throw RuntimeError(a.name() + ": failed to read the reference at " + contig + ":" +
                           std::to_string(refStart + 1));

    // The lists are emptied once per window, because the COSMIC and panel lists each collect
    // events from several caches.
    dbsnpEvents.clear();
    cosmicEvents.clear();
    ponEvents.clear();
    if (dbsnpCache_) {
        dbsnpCache_->advance(start, end);
        dbsnpCache_->getEvents(start, end, dbsnpEvents);
    }
    for (auto& c : cosmicCaches_) {
        c->advance(start, end);
        c->getEvents(start, end, cosmicEvents);
    }
    for (auto& c : ponCaches_) {
        c->advance(start, end);
        c->getEvents(start, end, ponEvents);
    }

    // The count arrays have one entry more than the window, since entry i holds the number of live
    // positions before i.
    const uint32_t n = end - start;
    loci.assign(n, SnvLocus{});
    positionStatus.assign(n, 0);
    candidateCount1.assign(n + 1, 0);
    candidateCount2.assign(n + 1, 0);
    candidates1.clear();
    candidates2.clear();

    // The test on the whole window spares the look-up per position in the usual case where no
    // debug locus falls inside.
    if (a.debugLevel != 0 && a.debugLoci.levelFor(contig.c_str(), start, end) != 0) {
        for (uint32_t i = 0; i < n; ++i) {
            if (a.debugLoci.levelAt(contig.c_str(), start + i) == 0)
                continue;
            loci[i].locusDebug = a.debugLevel;
            std::fprintf(stderr, "debugLevel=%d at %s:%lu\n", a.debugLevel, contig.c_str(),
                         static_cast<unsigned long>(start + i));
        }
    }
    for (uint32_t i = 0; i < n; ++i) {
        SnvLocus& locus = loci[i];
        locus.pos = static_cast<int32_t>(start + i);
        locus.refBase = refAt(start + i);
        // Any reference base other than A, C, G or T takes the position out of all later steps.
        if (baseIndexTable[static_cast<uint8_t>(locus.refBase)] > 3)
            positionStatus[i] |= POSITION_NOT_ACGT;
    }

    // Known sites starting in the window; a later record at a position
    // replaces the one before.
    auto markSites = [&](const std::vector<const VCFCache::Event*>& events, uint8_t flag, const char* what,
                         auto&& store) {
        for (const VCFCache::Event* ev : events) {
            // An event that began before the window may still overlap it. It is skipped here, as
            // its start would index outside loci.
            if (ev->start < static_cast<int32_t>(start) || ev->start >= static_cast<int32_t>(end))
                continue;
            SnvLocus& locus = loci[static_cast<size_t>(ev->start) - start];
            locus.flags |= flag;
            store(locus, ev);
            if (locus.locusDebug & 1)
                std::fprintf(stderr, "%s event %s:%d-%d\n", what, contig.c_str(), ev->start, ev->end);
        }
    };
    markSites(dbsnpEvents, LOCUS_DBSNP, "dbsnp",
              [](SnvLocus& l, const VCFCache::Event* ev) { l.dbsnpId = ev->column(VCFCache::Event::ID); });
    markSites(cosmicEvents, LOCUS_COSMIC, "cosmic", [](SnvLocus&, const VCFCache::Event*) {});
    // The locus keeps a pointer to the event, so the event has to stay alive until the window has
    // been called.
    markSites(ponEvents, LOCUS_PON, "pon", [](SnvLocus& l, const VCFCache::Event* ev) { l.ponEvent = ev; });

    // Pairing works on a copy, because reads_ must stay whole for buildPileups later on.
    singles_ = reads_;
    pairs_.clear();
    pairMatesForPileup(singles_, pairs_);
    if ((a.debugLevel & 4) && a.debugLoci.levelFor(contig.c_str(), start, end) != 0) {
        std::fprintf(stderr, "single reads in %s:%d-%d %lu\n", contig.c_str(), start, end,
                     static_cast<unsigned long>(singles_.size()));
        for (size_t k = 0; k < singles_.size(); ++k) {
            std::fprintf(stderr, "%d\t", static_cast<int>(k));
            dumpRead(stderr, singles_[k], contig.c_str());
        }
        std::fprintf(stderr, "overlaps reads in %s:%d-%d %lu\n", contig.c_str(), start, end,
                     static_cast<unsigned long>(2 * pairs_.size()));
        for (size_t k = 0; k < pairs_.size(); ++k) {
            std::fprintf(stderr, "%d\t", static_cast<int>(2 * k));
            dumpRead(stderr, pairs_[k].first, contig.c_str());
            std::fprintf(stderr, "%d\t", static_cast<int>(2 * k + 1));
            dumpRead(stderr, pairs_[k].second, contig.c_str());
        }
    }

    // Both counting passes must finish before markCoverageAndCandidates, which turns the sums into
    // depths and fractions.
    countSingleReads(singles_);
    countOverlappingPairs(pairs_);
    markCoverageAndCandidates();

    // The list ends with the window end as a marker, so a size of 1 means that no position is
    // left.
    if (candidates1.size() <= 1)
        return;
    // The LOD screen sees only positions that passed the fraction screen. Like the counting, it
    // treats single reads and overlapping pairs apart.
    screenSingleReads(singles_);
    screenOverlappingPairs(pairs_);
    applyLodScreen();
    // candidates2 carries an end marker as well, which is not a position.
    const size_t survivors = candidates2.size() - 1;
    if (survivors == 0)
        return;
    // The lists are cleared rather than rebuilt, which keeps their storage for the next window.
    tumorPileups.resize(survivors);
    normalPileups.resize(survivors);
    for (size_t k = 0; k < survivors; ++k) {
        tumorPileups[k].clear();
        normalPileups[k].clear();
    }
    // The pile-ups take all reads, both mates of a pair included; callPosition sorts out the
    // overlaps afresh.
    buildPileups(reads_);
    callLocus();
    // The elements point to reads of this window, so they are dropped before the next window
    // replaces those reads.
    for (size_t k = 0; k < survivors; ++k) {
        tumorPileups[k].clear();
        normalPileups[k].clear();
    }
}

// ---------------------------------------------------------------- coverage phase

namespace {

// One counted base of the coverage phase (mapping quality > 0).
void countBase(SnvLocus& locus, bool tumor, int base, int qual, int minBaseQual)
{
    // The tumor is counted by base, as the fractions need it, whereas the normal needs only a
    // total here. The Q20 counts do not depend on minBaseQual.
    if (tumor) {
        if (qual >= minBaseQual)
            locus.tumorBaseCount[base] += 1;
        if (qual >= 20)
            locus.tumorQ20 += 1;
    } else {
        if (qual >= minBaseQual)
            locus.normalDepth += 1;
        if (qual >= 20)
            locus.normalQ20 += 1;
    }
}

} // namespace

void TNsnv::Engine::countSingleReads(const std::vector<Read*>& singles)
{
    const int minBaseQual = algo->minBaseQual;
    for (Read* r : singles) {
        const bool tumor = isTumor(r);
        // Deleted positions hold no base but are still touched, so they get a line in the coverage
        // track, with a depth of 0 if no other read covers them.
        if (hasIndel(r))
            walkBlocks(r, BLOCK_DELETION, [&](const BlockIter& it) {
                for (uint32_t p = it.rbeg; p < it.rend; ++p)
                    loci[p - winStart].flags |= LOCUS_TOUCHED;
            });
        const bool mapped = r->mapq > 0;
        const char* bases = r->bases();
        const uint8_t* quals = r->quals();
        const uint32_t len = static_cast<uint32_t>(std::max(r->len, 0));
        walkBlocks(r, BLOCK_ALIGNED, [&](const BlockIter& it) {
            // Within an aligned block the reference position and the offset in the read advance
            // together.
            for (uint32_t p = it.rbeg, q = it.qbeg; p < it.rend; ++p, ++q) {
                SnvLocus& locus = loci[p - winStart];
                locus.flags |= LOCUS_TOUCHED;
                // The position has been marked as touched by now, so a read of mapping quality 0
                // produces a coverage line without adding to the depth.
                if (!mapped || q >= len)
                    continue;
                const uint8_t b = baseIndexTable[static_cast<uint8_t>(bases[q])];
                // An N in the read has no slot in the counts and is left out.
                if (b <= 3)
                    countBase(locus, tumor, b, quals[q], minBaseQual);
            }
        });
    }
}

// Each position of the overlap gives at most one base, chosen by resolvePair, so a fragment is not
// counted twice. Both mates are taken to come from the sample of the first.
void TNsnv::Engine::countOverlappingPairs(const ReadPairs& pairs)
{
    const int minBaseQual = algo->minBaseQual;
    for (const auto& [lead, second] : pairs) {
        const bool tumor = isTumor(lead);
        // A panel-of-normals run keeps a base where tumor mates disagree, a normal calling run
        // does not, and the normal always keeps one.
        const bool retain = tumor ? algo->detectPon : true;
        resolvePair(lead, second, retain, true, [&](uint32_t p, const Read* picked, int base, int qual) {
            if (picked->mapq > 0)
                countBase(loci[p - winStart], tumor, base, qual, minBaseQual);
        });
    }
}

// Turns the raw counts into depth, coverage and fractions, and decides which positions go on. The
// coverage flag has to be set before writeCoverageValues, which prints it.
void TNsnv::Engine::markCoverageAndCandidates()
{
    const TNsnv& a = *algo;
    const bool noNormal = a.normalSample.empty();
    const uint32_t n = winEnd - winStart;
    for (uint32_t i = 0; i < n; ++i) {
        if (positionStatus[i] != 0)
            continue;
        SnvLocus& locus = loci[i];
        const uint64_t* count = locus.tumorBaseCount;
        locus.tumorDepth = count[0] + count[1] + count[2] + count[3];
        const bool dbsnpOnly = isDbsnpOnly(locus.flags);
        const bool normalCovered = locus.normalDepth >= normalDepthToCover(locus.flags);
        const bool covered = (normalCovered || noNormal) && locus.tumorDepth > 13;
        if (covered)
            locus.flags |= LOCUS_COVERED;
        if (locus.locusDebug > 0)
            std::fprintf(stderr,
                         "tumor_final_depth=%lu normal_final_depth=%lu isTumorCovered=%c isNormalCovered=%c "
                         "isGermline=%c noNormal=%c covered=%c\n",
                         static_cast<unsigned long>(locus.tumorDepth), static_cast<unsigned long>(locus.normalDepth),
                         locus.tumorDepth >= 14 ? 't' : 'f', normalCovered ? 't' : 'f', dbsnpOnly ? 't' : 'f',
                         noNormal ? 't' : 'f', covered ? 't' : 'f');
        // Positions that no read reached are left out of the track, which makes a gap in it.
        if (locus.flags & LOCUS_TOUCHED)
            writeCoverageValues(locus);

        const int r = baseIndexTable[static_cast<uint8_t>(locus.refBase)];
        locus.altStatus[r] = ALT_IS_REFERENCE;
        bool live = false;
        for (int j = 0; j < 4; ++j) {
            if (j == r)
                continue;
            // Only this alternate and the reference count: 3 against 27 gives 0.1, however many
            // other bases there are.
            const uint64_t both = count[j] + count[r];
            const double frac = both == 0 ? 0.0 : static_cast<double>(count[j]) / static_cast<double>(both);
            locus.tumorAlleleFrac[j] = frac;
            // One alternate at or above the minimum keeps the whole position alive, while the
            // others carry their own status. With outAllLocus none is rejected here.
            if (frac < a.minTumorAlleleFrac && !a.outAllLocus)
                locus.altStatus[j] = ALT_LOW_FRACTION;
            else
                live = true;
        }
        if (live)
            candidates1.push_back(locus.pos);
        else
            positionStatus[i] = POSITION_LOW_FRACTION;
    }
    // The marker is added even when no position survived, so the list is never empty.
    candidates1.push_back(static_cast<int32_t>(winEnd));
    // A running count of live positions: statuses of live, rejected, live give 0, 1, 1, 2. For a
    // live position the entry is its place in candidates1.
    for (uint32_t i = 0; i < n; ++i)
        candidateCount1[i + 1] = candidateCount1[i] + (positionStatus[i] == 0 ? 1 : 0);
}

// Adds one value to each coverage track that was asked for. Calls must come in ascending order of
// position, since a header is written only where the run of positions breaks.
void TNsnv::Engine::writeCoverageValues(const SnvLocus& locus)
{
    const TNsnv& a = *algo;
    const uint32_t p = static_cast<uint32_t>(locus.pos);
    bool line = false;
    if (noCoverage_) {
        // The merge decides on the shard's first line.
        firstCoveragePos_ = locus.pos;
        noCoverage_ = false;
    } else {
        // After positions 10 and 11, a value for 15 needs a new header, with start=16 because the
        // track counts from 1. verboseWiggleFile writes one for every value but the first.
        line = p != nextCoveragePos_ || a.verboseWiggleFile;
    }
    // The loop relies on the coverage outputs standing together from OUT_STDCOV to the end of the
    // enumeration.
    for (int i = OUT_STDCOV; i < OUTPUT_COUNT; ++i) {
        FILE* f = outFiles[static_cast<size_t>(i)];
        if (!f)
            continue;
        if (line)
            std::fprintf(f, "fixedStep chrom=%s start=%d step=1\n", contig.c_str(), locus.pos + 1);
        switch (i) {
        case OUT_STDCOV:
            std::fputs(locus.flags & LOCUS_COVERED ? "1\n" : "0\n", f);
            break;
        case OUT_Q20COV:
            std::fputs(locus.tumorQ20 >= 20 && locus.normalQ20 >= 20 ? "1\n" : "0\n", f);
            break;
        case OUT_POWER: {
            double power = a.tumorPower.power(static_cast<int>(locus.tumorDepth));
            if (!a.normalSample.empty()) {
                const bool dbsnpOnly = isDbsnpOnly(locus.flags);
                const NormalPowerCalc& normal = dbsnpOnly ? a.dbsnpNormalPower : a.normalPower;
                // As in computeSitePowers, the normal's power depends on whether the site is known
                // from dbSNP alone, and the two powers are multiplied.
                power *= normal.power(static_cast<int>(locus.normalDepth));
            }
            std::fprintf(f, "%.6f\n", power);
            break;
        }
        case OUT_TUMOR_DEPTH:
            std::fprintf(f, "%lu\n", static_cast<unsigned long>(locus.tumorDepth));
            break;
        case OUT_NORMAL_DEPTH:
            std::fprintf(f, "%lu\n", static_cast<unsigned long>(locus.normalDepth));
            break;
        default:
            break;
        }
    }
    // Updated even if no track is open, so that finish passes on a correct end.
    nextCoveragePos_ = p + 1;
}
