// Shard results on the output thread: a haplotype that crosses a shard seam
// arrives as the last block of one shard and the first of the next; the two
// are joined when the reads they share say how their haplotypes pair.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/phaser/VariantPhaser.h"
#include "base/Assert.h"
#include "base/log10_tables.h"

namespace {

// Turns shard results, fed in genome order, into output while holding back the last block,
// tailBlock_, because the next shard may continue it. merge extends the walked stretches, tries to
// join the held block to the shard's head block through mergePhaseBlocks, and writes the held
// block when the join fails or a new tail replaces it. Blocks that stay apart get disjoint
// extensions and BED entries cut at the seam. The BED queue, the stretches and the write cursor
// carry over between calls.
void printBlockRange(const char* label, const PhaseBlock* pb)
{
    fputs(label, stderr);
    if (pb)
        fprintf(stderr, "%s:%d-%d", pb->chr, static_cast<int>(pb->s), static_cast<int>(pb->e));
    else
        fputs("NULL", stderr);
}

} // namespace

// Makes the extended ranges disjoint. With pb0.ext_e 180, pb1.s 150 and pb1.ext_s 90, both limits
// become 150; with pb0.ext_e 120, that stays and pb1.ext_s rises to 120.
void VariantPhaser::fixPhaseBlockExt(PhaseBlock& pb0, PhaseBlock& pb1)
{
    if (!pb0.chr || !pb1.chr || strcmp(pb0.chr, pb1.chr) != 0)
        return;
    VASSERT(pb0.e <= pb1.s);
    if (pb1.s < pb0.ext_e)
        pb0.ext_e = pb1.s;
    if (pb1.ext_s < pb0.ext_e)
        pb1.ext_s = pb0.ext_e;
    trimToExtension(pb0);
    trimToExtension(pb1);
    if (!pb0.variants.empty() && !pb1.variants.empty())
        VASSERT(pb0.variants.back().pos < pb1.variants.front().pos);
}

// Leaves a nothing past pb1.rs and b nothing before pb0.re. Both lists must be sorted, as each
// loop stops at the first entry it keeps: with pb1.rs 500, 510-600 is dropped and 300-520 becomes
// 300-500.
void VariantPhaser::adjustSeamBeds(const PhaseBlock& pb0, const PhaseBlock& pb1, BedList& a, BedList& b)
{
    if (!pb0.chr || !pb1.chr || strcmp(pb0.chr, pb1.chr) != 0)
        return;
    while (!a.empty()) {
        if (a.back().start >= pb1.rs) {
            a.pop_back();
            continue;
        }
        a.back().end = std::min(a.back().end, pb1.rs);
        break;
    }
    while (!b.empty()) {
        if (b.front().end <= pb0.re) {
            b.pop_front();
            continue;
        }
        b.front().start = std::max(b.front().start, pb0.re);
        break;
    }
}

// Joins pb1 onto pb0, or returns false before anything is moved out of pb0. Even then, blocks on
// one contig have had their extensions separated, so the caller can write them one after the
// other.
bool VariantPhaser::mergePhaseBlocks(PhaseBlock& pb0, PhaseBlock& pb1, double callConf)
{
    if (phaseDebugLevel > 1) {
        fputs("pb0 : ", stderr);
        debugoutPhaseBlock(pb0, phaseDebugLevel);
        fputs("pb1 : ", stderr);
        debugoutPhaseBlock(pb1, phaseDebugLevel);
    }
    if (!pb0.chr || !pb1.chr || strcmp(pb0.chr, pb1.chr) != 0)
        return false;
    // Taken before fixPhaseBlockExt, which may change both blocks, so the reach test sees the
    // values as delivered.
    const uint32_t re0 = pb0.re, s1 = pb1.s;
    fixPhaseBlockExt(pb0, pb1);
    if (re0 <= s1)
        return false; // no read reaches from one block into the other
    VASSERT((pb0.haps.size() == 2) && (pb1.haps.size() == 2));

    // Shared reads in name order, so the sums never depend on hashing.
    std::vector<const std::string*> shared;
    for (const auto& [name, entry] : pb0.readScores)
        if (pb1.readScores.count(name))
            shared.push_back(&name);
    std::sort(shared.begin(), shared.end(), [](const std::string* x, const std::string* y) { return *x < *y; });
    double cis = 0, trans = 0;
    for (const std::string* name : shared) {
        const std::vector<double>& x = pb0.readScores.at(*name).scores;
        const std::vector<double>& y = pb1.readScores.at(*name).scores;
        if (x.size() < 2 || y.size() < 2)
            continue;
        // cis pairs equal haplotype indices, trans crossed ones. A read with x = {0, -3} and y =
        // {-2, 0} gives cis the terms -2 and -3 but trans 0 and -5, so it speaks for trans.
        cis += log10_add(x[0] + y[0], x[1] + y[1]);
        trans += log10_add(x[0] + y[1], x[1] + y[0]);
    }
    if (phaseDebugLevel > 1)
        fprintf(stderr, "conf : %f %f\n", cis, trans);
    // A cis of -4 and a trans of -1 give 30. Without usable shared reads conf is 0, so any
    // positive callConf refuses the join; a conf equal to callConf passes.
    const double conf = std::fabs(cis - trans) * 10;
    if (callConf > conf)
        return false;

    const bool flip = trans > cis;
    // pb0 is emptied from here on, so a return false must not come after this point.
    PhaseBlock joined;
    joined.chr = pb0.chr;
    joined.s = pb0.s;
    joined.e = pb1.e;
    joined.rs = pb0.rs;
    joined.re = pb1.re;
    joined.ext_s = pb0.ext_s;
    joined.ext_e = pb1.ext_e;
    joined.variants = std::move(pb0.variants);
    joined.variants.insert(joined.variants.end(), pb1.variants.begin(), pb1.variants.end());
    joined.variant_tags = std::move(pb0.variant_tags);
    joined.variant_tags.insert(joined.variant_tags.end(), pb1.variant_tags.begin(), pb1.variant_tags.end());
    joined.haps.resize(2);
    for (size_t h = 0; h < 2; ++h) {
        joined.haps[h] = std::move(pb0.haps[h]);
        // With flip, {0,1} and {1,0} joined to {1} and {0} become {0,1,0} and {1,0,1}.
        const std::vector<int32_t>& other = pb1.haps[flip ? 1 - h : h];
        joined.haps[h].insert(joined.haps[h].end(), other.begin(), other.end());
        VASSERT(joined.haps[h].size() == joined.variants.size());
    }

    std::vector<const std::string*> names;
    for (const auto& [name, entry] : pb0.readScores)
        names.push_back(&name);
    for (const auto& [name, entry] : pb1.readScores)
        if (!pb0.readScores.count(name))
            names.push_back(&name);
    std::sort(names.begin(), names.end(), [](const std::string* x, const std::string* y) { return *x < *y; });
    for (const std::string* name : names) {
        ReadScoreEntry entry;
        entry.scores.assign(2, 0.0);
        auto it0 = pb0.readScores.find(*name);
        if (it0 != pb0.readScores.end()) {
            entry.start = it0->second.start;
            entry.end = it0->second.end;
            for (size_t h = 0; h < 2 && h < it0->second.scores.size(); ++h)
                entry.scores[h] += it0->second.scores[h];
        }
        auto it1 = pb1.readScores.find(*name);
        if (it1 != pb1.readScores.end()) {
            entry.start = it1->second.start;
            entry.end = it1->second.end;
            const std::vector<double>& y = it1->second.scores;
            // Scores are swapped along with the haplotypes: x = {0, -3} and y = {-2, 0} with flip
            // end as {0, -5}.
            if (y.size() >= 2) {
                entry.scores[0] += flip ? y[1] : y[0];
                entry.scores[1] += flip ? y[0] : y[1];
            }
        }
        // Only a read past the joined end can link it to a later block.
        if (entry.end > joined.e)
            joined.readScores.emplace(*name, std::move(entry));
    }
    if (phaseDebugLevel > 1) {
        fputs("CombinedPb : ", stderr);
        debugoutPhaseBlock(joined, phaseDebugLevel);
    }
    pb0 = std::move(joined);
    return true;
}

// Takes ownership of result. The walked stretch is recorded even when result is null or of another
// type, so the shard's records still go out, unphased.
void VariantPhaser::merge(const ShardRecord* shard, Algo::Result* result)
{
    std::unique_ptr<Algo::Result> owned(result);
    if (!shard || !writer_)
        return;
    Result* r = dynamic_cast<Result*>(result);

    // Stretches: the walked genome whose records are not out yet. On one
    // contig they run on without gaps, so that records between walked
    // intervals are written too.
    if (walkContig_ && strcmp(walkContig_, shard->contig) == 0) {
        if (!unphasedRegions.empty() && strcmp(unphasedRegions.back().contig, shard->contig) == 0)
            unphasedRegions.back().end = std::max(unphasedRegions.back().end, shard->end);
        else
            unphasedRegions.push_back(Region{shard->contig, writtenTo_, shard->end});
    } else {
        // The order matters: the held block needs its contig's stretches, the flush needs the old
        // walkContig_, and both must finish before the contigs in between are written.
        if (walkContig_) {
            writePendingTail();
            flushUnphasedRegions();
        }
        auto it = contigIndex_.find(shard->contig);
        if (it != contigIndex_.end()) {
            writeUnwalkedContigs(static_cast<size_t>(it->second));
            nextContig_ = std::max(nextContig_, static_cast<size_t>(it->second) + 1);
        }
        walkContig_ = shard->contig;
        // Starts at 0, since writtenTo_ may still hold the position reached on the contig before.
        unphasedRegions.push_back(Region{shard->contig, 0, shard->end});
    }
    if (!r)
        return;

    if (phaseDebugLevel > 1) {
        // One line from many calls: hold the stream so walker threads' debug lines cannot split it.
        flockfile(stderr);
        fprintf(stderr, "Merge shard %s:%d-%d, currTailBlock ", shard->contig, static_cast<int>(shard->start),
                static_cast<int>(shard->end));
        printBlockRange("", tailBlock_.get());
        printBlockRange(" r->headBlock ", r->headBlock.get());
        printBlockRange(" r->tailBlock ", r->tailBlock.get());
        fprintf(stderr, " unphased %d : ", static_cast<int>(unphasedRegions.size()));
        for (const Region& u : unphasedRegions)
            fprintf(stderr, "%s:%d-%d ", u.contig, static_cast<int>(u.start), static_cast<int>(u.end));
        fputc('\n', stderr);
        fflush(stderr);
        funlockfile(stderr);
    }

    if (r->headBlock) {
        std::unique_ptr<PhaseBlock> head = std::move(r->headBlock);
        if (!tailBlock_) {
            tailBlock_ = std::move(head);
        } else if (!mergePhaseBlocks(*tailBlock_, *head, param_.call_conf)) {
            adjustSeamBeds(*tailBlock_, *head, bedQueue_, r->beds);
            writePendingTail();
            tailBlock_ = std::move(head);
        }
    }
    // The new tail takes the held place, so the old one goes out first, ahead of the shard's inner
    // blocks.
    if (r->tailBlock && tailBlock_)
        writePendingTail();
    if (!r->blocks.empty()) {
        // Resets writtenTo_ on a new contig, before writeOutPhaseBlock reads it as the start of
        // what is unwritten.
        selectOutputContig(r->blocks.front().chr);
        for (const PhaseBlock& pb : r->blocks)
            writeOutPhaseBlock(pb);
        r->blocks.clear();
    }
    if (r->tailBlock)
        tailBlock_ = std::move(r->tailBlock);

    for (const BedEntry& b : r->beds)
        appendBedEntry(bedQueue_, b);
    // An entry near the shard end may still change at the next seam.
    const int64_t settled = static_cast<int64_t>(shard->end) - param_.shard_buffer;
    while (!bedQueue_.empty()) {
        const BedEntry& b = bedQueue_.front();
        if (b.contig && strcmp(b.contig, shard->contig) == 0 && static_cast<int64_t>(b.end) > settled)
            break;
        printBedEntry(b);
        bedQueue_.pop_front();
    }

    // Records no later block can reach go out now, so memory stays flat on
    // long stretches without blocks: the next shard's blocks start no
    // earlier than its reads, one buffer before this shard's end.
    uint32_t release = settled > 0 ? static_cast<uint32_t>(settled) : 0;
    if (tailBlock_)
        release = std::min(release, tailBlock_->ext_s);
    if (!unphasedRegions.empty() && strcmp(unphasedRegions.front().contig, shard->contig) == 0) {
        Region& front = unphasedRegions.front();
        const uint32_t to = std::min(release, front.end);
        if (front.start < to) {
            writeOutUnphasedRegion(front.contig, front.start, to);
            // The region stays listed even when start reaches end, because writePendingTail
            // asserts that one exists.
            front.start = to;
        }
    }
}
