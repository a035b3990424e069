// The multi-k-mer assembler's haplotypes: the paths of the final k-mer path
// graph and the isolated sequences, the best-covered of them when there are
// too many, each given a CIGAR against the reference and added to the
// region's result set. Paths that do not run from the reference source to
// the sink ("dangling") are completed from the reference or from the
// haplotype they align to best.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/GraphSequenceSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/KBestPathFinder.h"
#include "algo/assembler/HaplotypeCoverage.h"
#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/SeqGraph.h"
#include "algo/assembler/smithwaterman.h"
#include "base/Assert.h"
#include "base/Logger.h"

using SMITHWATERMAN::SWPairwiseAlignment;
using SMITHWATERMAN::SWParameters;
using SMITHWATERMAN::SWResult;

namespace {

// Local alignment of a dangling candidate: where on the target it fits.
const SWParameters LOCAL_PARAMS{1, -4, -6, -1};

bool complete(const PathInfo& p) { return p.startsAtRefSource && p.endsAtRefSink; }

// Lengths of a leading and a trailing S (0 when absent).
int leadingClip(const Cigar& c)
{
    return !c.empty() && cigarOpCode(c.front()) == BAM_CSOFT_CLIP ? static_cast<int>(cigarOpLength(c.front())) : 0;
}

int trailingClip(const Cigar& c)
{
    // The size test keeps a CIGAR that is a single S from counting at both ends: 20S gives 20
    // leading and 0 trailing.
    return c.size() > 1 && cigarOpCode(c.back()) == BAM_CSOFT_CLIP ? static_cast<int>(cigarOpLength(c.back())) : 0;
}

bool hasOp(const Cigar& c, uint32_t code)
{
    return std::any_of(c.begin(), c.end(), [code](CigarOp op) { return cigarOpCode(op) == code; });
}

void align(SWPairwiseAlignment& sw, SWResult& r, Cigar& cigar, const char* ref, int refLen, const std::string& alt,
           int altBegin, int altEnd, const SWParameters& params)
{
    // The result refers to the caller's cigar, which must live as long as r is read. r.offset
    // counts from the ref pointer passed in, even when that points into the middle of a sequence.
    // A further call overwrites r, so callers copy what they need first.
    r.cigar = &cigar;
    r.reset();
    sw.align(r, ref, refLen, alt.data() + altBegin, altEnd - altBegin, &params);
}

// A candidate whose middle aligns to target[offset, offset + the CIGAR's
// reference length) as the whole haplotype against the target: each end
// that has no clip (sL, sT of 0) is completed with the target's bases as M,
// the other keeps its clipped bases as S.
void placeOnTarget(const char* target, int targetLength, const std::string& seq, int offset, const Cigar& middle,
                   int sL, int sT, std::string& bases, Cigar& cigar)
{
    // Take a target of 100 bases, offset 20, middle 40M, sL 5 and sT 0. The 45 bases of seq are
    // followed by target[60, 100), 85 in all, and the CIGAR covers 5S, 40M and another 40M, also
    // 85.
    const int end = offset + static_cast<int>(middle.getReferenceLength());
    bases.clear();
    cigar.clear();
    if (sL == 0) {
        bases.assign(target, static_cast<size_t>(offset));
        cigar.add(static_cast<uint32_t>(offset), BAM_CMATCH);
    } else {
        cigar.add(static_cast<uint32_t>(sL), BAM_CSOFT_CLIP);
    }
    // seq goes in whole, since clipped bases are still part of the haplotype. The middle must
    // therefore describe seq without its first sL and last sT bases.
    bases += seq;
    for (CigarOp op : middle)
        cigar.add(cigarOpLength(op), cigarOpCode(op));
    if (sT == 0) {
        bases.append(target + end, static_cast<size_t>(targetLength - end));
        cigar.add(static_cast<uint32_t>(targetLength - end), BAM_CMATCH);
    } else {
        cigar.add(static_cast<uint32_t>(sT), BAM_CSOFT_CLIP);
    }
}

void logInfo(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logInfo(unsigned level, const char* format, ...)
{
    char msg[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(msg, sizeof msg, format, args);
    va_end(args);
    hcAssemblerLog.log(level, msg);
}

} // namespace

// Sequences are gathered from the graph and the isolated k-mers, thinned out if there are too
// many, and passed to one of two alignment methods. assembled must hold a graph, which the early
// failures of the assembly do not. The early returns add nothing to results.
void MultiKmerAssembler::selectAndAlignHaplotypes(MultiKmerAssemblyResult& assembled, const Haplotype& refHaplotype,
                                                  AssemblyResultSet* results, const GraphSequenceSet& input)
{
    if (refHaplotype.length == 0) {
        hcAssemblerLog.log(Logger::WARN, "Warning in Smith-Waterman: zero ref length");
        return;
    }
    std::vector<PathInfo> records;
    // Exceeding the limit gives up the whole region; no partial list is aligned. A negative limit
    // is raised to 0 first, because size_t would turn it into a huge one.
    if (!enumerateKmerPathGraphPaths(*assembled.pGraph_, records, tracing(),
                                     static_cast<size_t>(std::max(maxEnumeratedPaths, 0)))) {
        logInfo(Logger::WARN, "failed to assemble %s due to more than %d haplotype paths\n",
                refHaplotype.genomeLoc.toString().c_str(), maxEnumeratedPaths);
        return;
    }
    if (assembled.extraHaps)
        records.insert(records.end(), assembled.extraHaps->begin(), assembled.extraHaps->end());

    if (static_cast<int64_t>(records.size()) > maxHaplotypeCount) {
        const uint64_t reads = input.entries.size();
        // Scoring costs grow with reads times haplotypes. 200,000 reads and 500 haplotypes make
        // 100,000,000, which is over the bound, so all 500 go on to alignment unselected. reads is
        // 64 bits wide to hold the product.
        if (reads * records.size() > 99999999) {
            logInfo(Logger::WARN, "skip selectHaplotype %s due to big read number %lu and big hap number %lu\n",
                    refHaplotype.genomeLoc.toString().c_str(), static_cast<unsigned long>(reads),
                    static_cast<unsigned long>(records.size()));
        } else {
            std::vector<const char*> bases;
            bases.reserve(records.size());
            // The pointers lead into the strings of records, which must not be moved before
            // evaluateHaps returns.
            for (const PathInfo& p : records)
                bases.push_back(p.bases.c_str());
            std::vector<HapCoverInfo> cover;
            evaluateHaps(input, bases, cover);
            std::vector<PathInfo> best;
            // Taking cover from the front relies on its being ordered best first. iH is the index
            // into records, and as each pick is moved out, no iH may occur twice.
            for (size_t i = 0; i < cover.size() && static_cast<int64_t>(i) < maxHaplotypeCount; ++i)
                best.push_back(std::move(records[static_cast<size_t>(cover[i].iH)]));
            records = std::move(best);
        }
    }
    if (coalignHap)
        computeCigarIterative(records, refHaplotype, results);
    else
        computeCigar(records, refHaplotype, results);
}

// ---- all against the reference ---------------------------------------------------

void MultiKmerAssembler::computeCigar(const std::vector<PathInfo>& records, const Haplotype& refHaplotype,
                                      AssemblyResultSet* results)
{
    const bool trace = tracing();
    const char* ref = refHaplotype.bases;
    const int refLength = static_cast<int>(refHaplotype.length);
    SWPairwiseAlignment local(SMITHWATERMAN::SW_MODE_LOCAL);
    SWPairwiseAlignment anchored(SMITHWATERMAN::SW_MODE_ANCHOR_START);
    SWResult r;
    Cigar cigar, realigned;
    // Completed dangling candidates own their new bases here.
    std::vector<std::string> completed;
    // queue keeps raw pointers into these strings. A growing vector could move a short string's
    // characters, which may sit inside the string object, so one slot per record is reserved and
    // no reallocation occurs.
    completed.reserve(records.size());
    std::vector<std::pair<const char*, int>> queue;

    for (const PathInfo& hi : records) {
        if (hi.isRef) {
            if (refHaplotype.length != hi.bases.size())
                variant_assert_fail(__func__, __FILE__, __LINE__, "refHaplotype.length() == hi.bases.size()");
            Haplotype h(hi.bases.data(), hi.bases.size(), refHaplotype.genomeLoc, true, 0);
            h.cigar.assign(1, makeCigarOp(static_cast<uint32_t>(refLength), BAM_CMATCH));
            results->add(&h);
            continue;
        }
        if (complete(hi)) {
            queue.emplace_back(hi.bases.data(), static_cast<int>(hi.bases.size()));
            continue;
        }
        const std::string& seq = hi.bases;
        align(local, r, cigar, ref, refLength, seq, 0, static_cast<int>(seq.size()), LOCAL_PARAMS);
        if (trace)
            std::fprintf(stderr, "DanglingHap %s align to ref at %d, cigar %s, matching score (%d)\n", seq.c_str(),
                         r.offset, cigarOpsToString(cigar).c_str(), r.score);
        // A negative offset means that no place was found, and the candidate is dropped.
        if (r.offset < 0) {
            if (trace)
                std::fprintf(stderr, "DanglingHap %s failed to aligned to ref has negtive start (%d)\n", seq.c_str(),
                             r.offset);
            continue;
        }
        const int offset = r.offset;
        const int end = offset + static_cast<int>(cigar.getReferenceLength());
        if (end > refLength)
            variant_assert_fail(__func__, __FILE__, __LINE__, "stop <= (int)refHaplotype.length()");
        const int sL = leadingClip(cigar), sT = trailingClip(cigar);
        // A clip is expected only where the candidate runs off the reference.
        int clips = 0;
        for (CigarOp op : cigar)
            clips += cigarOpCode(op) == BAM_CSOFT_CLIP;
        // On a reference of 100, 5S45M at offset 0 is expected, as no reference lies before it. At
        // offset 12 the same clip is unexpected, because 12 reference bases were there to align
        // to. A clip in the middle is unexpected too.
        const bool unexpected = clips > (sL > 0) + (sT > 0) || (sL > 0 && offset != 0) || (sT > 0 && end != refLength);
        if (!unexpected || !keepDanglingSoftClips) {
            // The clipped bases are cut off and the reference fills both sides, so the candidate
            // joins the batch as a complete one. For 5S45M at offset 0 of 100, that is 45 bases of
            // seq and then reference bases 45 to 99.
            std::string& bases = completed.emplace_back(ref, static_cast<size_t>(offset));
            bases.append(seq, static_cast<size_t>(sL), seq.size() - static_cast<size_t>(sL + sT));
            bases.append(ref + end, static_cast<size_t>(refLength - end));
            queue.emplace_back(bases.data(), static_cast<int>(bases.size()));
            continue;
        }
        // Keep the unaligned ends as clips: realign the rest to the span
        // it fits, anchored at the span's start.
        align(anchored, r, realigned, ref + offset, end - offset, seq, sL, static_cast<int>(seq.size()) - sT,
              PATH_SW_PARAMETERS);
        // placeOnTarget adds reference bases right up to offset and from end on, so the realigned
        // middle must fill exactly that span. Otherwise bases would be missing or doubled.
        if (r.offset != 0 || realigned.getReferenceLength() != end - offset) {
            if (trace) {
                const int got = offset + r.offset;
                std::fprintf(stderr,
                             "DanglingHap %s failed to re-align to ref expected range(%d,%d), got range (%d,%d)\n",
                             seq.c_str(), offset, end, got, got + static_cast<int>(realigned.getReferenceLength()));
            }
            continue;
        }
        if (trace)
            std::fprintf(stderr, "DanglingHap %s realign to ref at range (%d, %d) and got %s\n", seq.c_str(), offset,
                         end, cigarOpsToString(realigned).c_str());
        std::string bases;
        Cigar c;
        placeOnTarget(ref, refLength, seq, offset, realigned, sL, sT, bases, c);
        GenomeLoc loc = refHaplotype.genomeLoc;
        // A clipped side ends where the alignment does, a completed side at the region's border.
        // With a region start of 1000, offset 20 and a clip in front only, the haplotype runs from
        // 1020 to the region's end.
        loc.start = refHaplotype.genomeLoc.start + (sL > 0 ? offset : 0);
        loc.end = sT > 0 ? refHaplotype.genomeLoc.start + end : refHaplotype.genomeLoc.end;
        Haplotype h(bases.data(), bases.size(), loc, false, 0);
        h.cigar = std::move(c);
        results->add(&h);
    }
    if (queue.empty())
        return;

    std::vector<Cigar> cigars;
    alignPathsToReference(cigars, ref, refLength, queue);
    VASSERT(queue.size() == cigars.size());
    for (size_t i = 0; i < queue.size(); ++i) {
        const Cigar& c = cigars[i];
        const int64_t span = c.getReferenceLength();
        // A complete candidate has to cover the reference from end to end, so another span is
        // rejected, as is an N operation. Spans of up to 29 bases are rejected even on a reference
        // that short.
        if (hasOp(c, BAM_CREF_SKIP) || span <= 29 || span != refLength)
            continue;
        Haplotype h(queue[i].first, static_cast<size_t>(queue[i].second), refHaplotype.genomeLoc, false, 0);
        h.cigar = c;
        results->add(&h);
        if (trace)
            logInfo(Logger::INFO, "Adding haplotype %s from graph with kmer %d", cigarOpsToString(c).c_str(),
                    minKmerSize);
    }
}

// ---- one after another -----------------------------------------------------------

void MultiKmerAssembler::computeCigarIterative(const std::vector<PathInfo>& records, const Haplotype& refHaplotype,
                                               AssemblyResultSet* results)
{
    // The one haplotype present must be the reference: it is the first target, and its place at
    // the front later tells whether a target is the reference.
    VASSERT(results->getHaplotypeCount() == 1);
    const bool trace = tracing();
    SWPairwiseAlignment local(SMITHWATERMAN::SW_MODE_LOCAL);
    SWPairwiseAlignment anchored(SMITHWATERMAN::SW_MODE_ANCHOR_START);

    // Each record's best alignment so far, to any of the haplotypes placed.
    struct Best {
        const Haplotype* target = nullptr;
        Cigar cigar;
        int score = 0;
        int offset = 0;
        bool done = false;
    };
    std::vector<Best> best(records.size());
    for (size_t i = 0; i < records.size(); ++i)
        best[i].done = records[i].isRef;
    // Best::target points to these in later rounds. Holding them by pointer keeps their addresses
    // fixed while the vector grows.
    std::vector<std::unique_ptr<Haplotype>> placed; // the targets built here
    const Haplotype* T = results->haplotypes.front();
    SWResult r;
    Cigar cigar;

    // A round aligns the open records to T alone, since best already holds their results against
    // earlier targets. The highest scorer is placed and becomes the next T, so a record can build
    // on a haplotype it resembles more than the reference. Each round that picks a record closes
    // it, which ends the loop.
    for (;;) {
        if (trace) {
            std::fputs("Align to hap :", stderr);
            T->printEvents(stderr, refHaplotype, true);
            std::fputc('\n', stderr);
        }
        int b = -1;
        for (size_t i = 0; i < records.size(); ++i) {
            Best& s = best[i];
            if (s.done)
                continue;
            const std::string& seq = records[i].bases;
            const bool full = complete(records[i]);
            if (full)
                align(anchored, r, cigar, T->bases, static_cast<int>(T->length), seq, 0, static_cast<int>(seq.size()),
                      PATH_SW_PARAMETERS);
            else
                align(local, r, cigar, T->bases, static_cast<int>(T->length), seq, 0, static_cast<int>(seq.size()),
                      LOCAL_PARAMS);
            if (trace)
                std::fprintf(stderr, "%s %lu %s align at %d, cigar %s, matching score (%d)\n",
                             full ? "Hap" : "Dangling Hap", static_cast<unsigned long>(i), seq.c_str(), r.offset,
                             cigarOpsToString(cigar).c_str(), r.score);
            // A record that fails against T sits out this round but keeps its best from earlier
            // targets. The raw score is tested, because the stored score of a dangling record can
            // be negative.
            if (r.offset < 0 || r.score < 0) {
                if (trace)
                    std::fprintf(stderr,
                                 "Hap_%lu %s failed to aligned due to negtive start (%d) or bad matching score(%d)\n",
                                 static_cast<unsigned long>(i), seq.c_str(), r.offset, r.score);
                continue;
            }
            const int64_t span = cigar.getReferenceLength();
            if (span <= 29) {
                if (trace)
                    std::fprintf(stderr, "Hap_%lu %s failed to align ue to cigar %s has too small aligned region %d\n",
                                 static_cast<unsigned long>(i), seq.c_str(), cigarOpsToString(cigar).c_str(),
                                 static_cast<int>(span));
                continue;
            }
            // Any complete candidate goes before every dangling one.
            const int adjusted = full ? r.score : r.score - 1000000;
            // A dangling score of 300 is stored as -999700, below the complete scores, which are
            // at least 0 here. On a tie the older target stays.
            if (!s.target || s.score < adjusted) {
                s.target = T;
                s.cigar = cigar;
                s.score = adjusted;
                s.offset = r.offset;
            }
            // The stored best is compared, which may belong to an older target than T. On a tie
            // the lower index wins.
            if (b < 0 || s.score > best[static_cast<size_t>(b)].score)
                b = static_cast<int>(i);
        }
        if (b < 0)
            break;

        Best& s = best[static_cast<size_t>(b)];
        const std::string& seq = records[static_cast<size_t>(b)].bases;
        const Haplotype& Tb = *s.target;
        const int o = s.offset;
        Cigar C = s.cigar;
        int sL = 0, sT = 0;
        double score = s.score;
        if (!complete(records[static_cast<size_t>(b)])) {
            // Unlike in computeCigar, the clips are kept wherever they lie. The rest of seq is
            // realigned and must fill the same span of Tb.
            sL = leadingClip(C);
            sT = trailingClip(C);
            const int span = static_cast<int>(C.getReferenceLength());
            Cigar realigned;
            align(anchored, r, realigned, Tb.bases + o, span, seq, sL, static_cast<int>(seq.size()) - sT,
                  PATH_SW_PARAMETERS);
            if (r.offset != 0 || realigned.getReferenceLength() != span) {
                if (trace) {
                    const int got = o + r.offset;
                    std::fprintf(stderr,
                                 "DanglingHap %d %s failed to realign to hap %s:%d-%d %s expected range(%d,%d), got "
                                 "range (%d,%d)\n",
                                 b, seq.c_str(), Tb.genomeLoc.contigName, Tb.genomeLoc.start, Tb.genomeLoc.end,
                                 cigarOpsToString(Tb.cigar).c_str(), o, o + span, got,
                                 got + static_cast<int>(realigned.getReferenceLength()));
                }
                // T does not change on this path, so without done the next round would find the
                // same scores and pick the same record forever.
                s.done = true;
                continue;
            }
            if (trace)
                std::fprintf(stderr,
                             "DanglingHap %d %s realign to hap %s:%d-%d %s at range (%d, %d) and got %s, sc_s=%d "
                             "sc_e=%d\n",
                             b, seq.c_str(), Tb.genomeLoc.contigName, Tb.genomeLoc.start, Tb.genomeLoc.end,
                             cigarOpsToString(Tb.cigar).c_str(), o, o + span, cigarOpsToString(realigned).c_str(), sL,
                             sT);
            C = std::move(realigned);
            score = r.score;
        }

        // The candidate against Tb, completed with Tb's bases where it
        // ends without a clip.
        std::string bases;
        Cigar hc;
        placeOnTarget(Tb.bases, static_cast<int>(Tb.length), seq, o, C, sL, sT, bases, hc);

        // On the reference: directly when Tb is the reference, else through
        // Tb's own CIGAR.
        const int onTb = sL == 0 ? 0 : o;
        int start;
        Cigar toRef;
        // The comparison is by address, so the reference must stay at the front of results while
        // haplotypes are added.
        if (&Tb == results->haplotypes.front()) {
            start = refHaplotype.genomeLoc.start + onTb;
            toRef = std::move(hc);
        } else {
            // Tb's indels shift its positions: in a Tb of 50M2D50M, base 60 lies at offset 62 on
            // the reference. The start and the CIGAR therefore both go through Tb's own CIGAR.
            start = Tb.genomeLoc.start + projectCigarToReference(hc, Tb.cigar, toRef, onTb);
        }
        GenomeLoc loc = refHaplotype.genomeLoc;
        loc.start = start;
        loc.end = start + static_cast<int>(toRef.getReferenceLength());
        std::unique_ptr<Haplotype> h(Haplotype::makeOwned(bases.data(), bases.size(), loc, false, 0.001 * score, toRef));
        normalizeHapCigar(*h, refHaplotype);
        // Normalizing can move the start and turn the tail into a clip, which shortens the span,
        // so the end is worked out again from the new CIGAR.
        h->genomeLoc.end = h->genomeLoc.start + static_cast<int>(h->cigar.getReferenceLength());
        results->add(h.get());
        s.done = true;
        if (trace) {
            std::fprintf(stderr, "Add haplotype %d : ", b);
            h->printEvents(stderr, refHaplotype, true);
            std::fputc('\n', stderr);
        }
        T = h.get();
        placed.push_back(std::move(h));
    }
}

// ---- canonical CIGAR -------------------------------------------------------------

void normalizeHapCigar(Haplotype& h, const Haplotype& refHaplotype)
{
    // The old CIGAR is walked base by base, and differences are gathered into blocks that are
    // written in one fixed form. A block opens at a mismatch, insertion, deletion or clip and
    // closes at the next matching base of an aligned operation, so changes with no match between
    // them merge into one.
    const char* refBases = refHaplotype.bases;
    const int refStart = refHaplotype.genomeLoc.start;
    const Cigar in = h.cigar;
    Cigar out;
    int refPos = h.genomeLoc.start - refStart;
    int hapPos = 0;
    int pending = 0;                      // matching bases not yet written
    int blockRef = -1, blockHap = -1;     // where the open block began
    auto open = [&]() {
        if (blockRef < 0) {
            blockRef = refPos;
            blockHap = hapPos;
        }
    };
    for (CigarOp op : in) {
        const uint32_t code = cigarOpCode(op);
        const int len = static_cast<int>(cigarOpLength(op));
        switch (code) {
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
            VASSERT(refPos >= 0 && refPos + len <= static_cast<int>(refHaplotype.length) &&
                    hapPos + len <= static_cast<int>(h.length));
            for (int i = 0; i < len; ++i, ++refPos, ++hapPos) {
                const bool match = h.bases[hapPos] == refBases[refPos];
                if (blockRef < 0) {
                    if (match) {
                        ++pending;
                    } else {
                        // Matches before the mismatch are written first, to keep the order.
                        // pending may be 0 here and M may follow M, so Cigar::add has to cope with
                        // both.
                        out.add(static_cast<uint32_t>(pending), BAM_CMATCH);
                        pending = 0;
                        open();
                    }
                    continue;
                }
                if (!match)
                    continue;
                // The first match after a block closes it.
                if (blockHap == 0) {
                    // No haplotype base precedes the block, so the front becomes a clip and the
                    // start moves to this first match. A leading 5S followed by one mismatch turns
                    // into 6S, with the start one base later.
                    out.add(static_cast<uint32_t>(hapPos), BAM_CSOFT_CLIP);
                    h.genomeLoc.start = refStart + refPos;
                } else {
                    const int R = refPos - blockRef, H = hapPos - blockHap;
                    out.add(static_cast<uint32_t>(std::min(R, H)), BAM_CMATCH);
                    if (R < H)
                        out.add(static_cast<uint32_t>(H - R), BAM_CINS);
                    else if (R > H)
                        out.add(static_cast<uint32_t>(R - H), BAM_CDEL);
                }
                // The block is closed, and the match that closed it already counts as the first
                // base of the next run.
                blockRef = blockHap = -1;
                pending = 1;
            }
            // A match closes the open block and a mismatch writes out pending, so the two cannot
            // both be set. An open block carries over into the next operation.
            if (pending > 0 && blockRef >= 0)
                variant_assert_fail(__func__, __FILE__, __LINE__, "ref_diff_off == -1");
            out.add(static_cast<uint32_t>(pending), BAM_CMATCH);
            pending = 0;
            break;
        case BAM_CINS:
        case BAM_CSOFT_CLIP:
            // A clip uses haplotype bases and no reference, just as an insertion does. At either
            // end of the haplotype the block comes out as S again.
            open();
            hapPos += len;
            break;
        case BAM_CDEL:
            open();
            refPos += len;
            break;
        default:
            std::fprintf(stderr, "invalid orgCigar op %d in haplotype\n", static_cast<int>(code));
            variant_assert_fail(__func__, __FILE__, __LINE__, "invalid orgCigar op");
        }
    }
    // No match follows this block, so its haplotype bases become a trailing clip and its reference
    // bases leave the span. 50M with a mismatch at the last base gives 49M1S.
    if (blockRef >= 0)
        out.add(static_cast<uint32_t>(hapPos - blockHap), BAM_CSOFT_CLIP);
    h.cigar = std::move(out);
}
