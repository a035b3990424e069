/*
 * Matches sequencing reads to PCR amplicons and hands the matched ones to bam1_trim for primer
 * trimming. parse takes the options, init loads the amplicons with their reference bases and
 * builds the position index, and clones then share those tables while keeping their own caches,
 * scratch records and counts. For each read, apply calls findAmplicon, which tries the whole
 * fragment, then a re-anchoring of clipped ends, then single ends. Counts flow from a clone to the
 * main object when the clone is destroyed, so finish has to run after that.
 */
#include "algo/primer/TrimPrimer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "algo/assembler/smithwaterman.h"
#include "algo/primer/ReadLite.h"
#include "algo/primer/primer_clip.h"
#include "base/Exception.h"
#include "base/RunFiles.h"
#include "base/env_knobs.h"
#include "base/errmsg.h"
#include "base/text.h"
#include "readdata/FAHandle.h"
#include "readdata/OutputFile.h"
#include "readdata/Read.h"
#include "readdata/ReadFilter.h"
#include "readdata/bam_record.h"

int g_dbgAmpliconSw = envKnobInt(EnvKnob::DbgAmpliconSw, 0);

namespace {

constexpr int32_t kMinAnchor = 4; // bases of a clip and of a primer an anchoring needs

int64_t distance(int64_t a, int64_t b)
{
    return a < b ? b - a : a - b;
}

// Caps the distance so that it fits the int32_t fields of Candidate, since a span taken from odd
// mate fields can lie very far from an amplicon.
int32_t clampDist(int64_t d)
{
    return static_cast<int32_t>(std::min<int64_t>(d, INT32_MAX));
}

// Bytes [from, from + n) of the amplicon's reference bases; zero bytes where
// the reference gave none.
void primerBases(const Amplicon& a, int64_t from, int64_t n, std::string& out)
{
    // Starting from n zero bytes keeps the segment at the primer's full length even when refSeq
    // was cut at the contig end. With 50 bases held, from 45 and n 10, five letters are copied and
    // five zero bytes remain.
    out.assign(static_cast<size_t>(n), '\0');
    const int64_t have = static_cast<int64_t>(a.refSeq.size());
    for (int64_t i = 0; i < n && from + i < have; ++i)
        out[static_cast<size_t>(i)] = a.refSeq[static_cast<size_t>(from + i)];
}

void dumpAlignment(char side, int64_t dist, const char* name, const std::vector<uint32_t>& cigar,
                   int32_t offset, int64_t covered, const std::string& readSeg,
                   const std::string& primerSeg)
{
    const std::string text =
        cigarToString(static_cast<int>(cigar.size()), reinterpret_cast<const cigar_word_t*>(cigar.data()));
    std::fprintf(stderr, "%c %d\t%s new cigar %s wr1 %d match len %d\n", side, static_cast<int>(dist),
                 name, text.c_str(), offset, static_cast<int>(covered));
    // The padding lines the two segments up by column: the read is shifted right by a leading soft
    // clip, the primer by the alignment offset less a leading insertion. Printing with a precision
    // stops at a zero byte, so a primer running past the contig shows shortened.
    if (!cigar.empty() && bam_cigar_op(cigar[0]) == BAM_CSOFT_CLIP && offset == 0)
        std::fprintf(stderr, "%*s%.*s\n", static_cast<int>(bam_cigar_oplen(cigar[0])), "",
                     static_cast<int>(readSeg.size()), readSeg.c_str());
    const int32_t leadIns =
        !cigar.empty() && bam_cigar_op(cigar[0]) == BAM_CINS ? static_cast<int32_t>(bam_cigar_oplen(cigar[0])) : 0;
    if (offset > leadIns)
        std::fprintf(stderr, "%*s%.*s\n", offset - leadIns, "", static_cast<int>(primerSeg.size()),
                     primerSeg.c_str());
}

} // namespace

TrimPrimer::TrimPrimer(const std::string& name) : name_(name) {}

TrimPrimer::~TrimPrimer()
{
    // parentStats_ points into the main object, which must therefore outlive its clones. With
    // calcStat off there is nothing to add back.
    if (isClone_ && calcStat && parentStats_)
        mergeAmpliconStats(*parentStats_, stats_);
    if (scratch_)
        bam1_destroy(scratch_);
    if (rebuilt_)
        bam1_destroy(rebuilt_);
}

// Options are copied by value, so later changes to the main object don't reach the clone. The
// tables are shared pointers taken as they are now: a clone made before init has no index and
// matches nothing.
TrimPrimer* TrimPrimer::clone(int)
{
    auto* c = new TrimPrimer(name_);
    c->ampliconTable = ampliconTable;
    c->ampliconTag = ampliconTag;
    c->trimBaseQual = trimBaseQual;
    c->alignTol = alignTol;
    c->matchMode = matchMode;
    c->trimMode = trimMode;
    c->discardUnmatched = discardUnmatched;
    c->advancedMatch = advancedMatch;
    c->clip = clip;
    c->calcStat = calcStat;
    c->metrics = metrics;
    c->swOverhangStrategy = swOverhangStrategy;
    c->isClone_ = true;
    c->contigs_ = contigs_;
    c->amplicons_ = amplicons_;
    c->index_ = index_;
    c->swParameters_ = swParameters_;
    // Counted from zero whenever the copy is made: its counts are added back.
    c->stats_.reset(stats_.perAmplicon.size());
    // A clone of a clone points at the same main statistics as its source, not at the source's
    // own, so its counts don't depend on the intermediate clone still being alive.
    c->parentStats_ = isClone_ ? parentStats_ : &stats_;
    return c;
}

// ---------------------------------------------------------------- parameters

bool TrimPrimer::parseInt(const std::string& key, const std::string& value, int64_t lo, int64_t hi,
                          int32_t& out) const
{
    const char* text = value.c_str();
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts prefixed numbers: 0x10 reads as 16 and 010 as 8.
    const long long v = std::strtoll(text, &end, 0);
    if (end == text) {
        std::fprintf(stderr, "%s: Invalid %s value %s\n", name_.c_str(), key.c_str(), text);
        return false;
    }
    // An out-of-range value still stores the nearer bound, although the parse fails: align_tol=250
    // leaves 100 in place. On ERANGE strtoll returns the extreme of its type, so the same
    // comparison picks the right bound. Text with no number leaves out unchanged.
    if (errno == ERANGE || v < lo || v > hi) {
        out = static_cast<int32_t>(v < lo ? lo : hi);
        std::fprintf(stderr, "%s: %s val %s is %s\n", name_.c_str(), key.c_str(), text,
                     (std::string("out of range [") + std::to_string(lo) + ", " + std::to_string(hi) + "]")
                         .c_str());
        return false;
    }
    out = static_cast<int32_t>(v);
    return true;
}

bool TrimPrimer::parse(const char* text)
{
    // Null returns before the check for amplicon_table at the end, so it succeeds without a table
    // being named.
    if (!text)
        return true;
    std::map<std::string, std::string> kv;
    parse_key_values(text, ",", "=", kv);
    bool ok = true;
    // The map hands out keys in sorted order, not in the order they were typed, so no branch may
    // rely on an option written earlier in the text.
    for (const auto& [key, value] : kv) {
        if (key == "amplicon_table") {
            ampliconTable = value;
            if (!value.empty())
                RunFiles::instance().addInput(value, "amplicon table");
        } else if (key == "metrics") {
            metrics = value;
            metricsFile_.reset();
            if (metrics.empty())
                continue;
            // The file is claimed now, under a temporary name beside it, so
            // that a place that cannot be written fails the run at start and
            // an existing file stays as it is until the report replaces it.
            int err = 0;
            try {
                RunFiles::instance().declareOutput(metrics, name_);
                metricsFile_ = std::make_unique<OutputFile>(metrics, name_, &err);
            } catch (const Exception& e) {
                // err is filled through the OutputFile constructor. When declareOutput throws it
                // is still 0, and the exception's own text is printed instead.
                if (err)
                    std::fprintf(stderr, "Failed to open file %s: %s\n", metrics.c_str(), std::strerror(err));
                else
                    std::fprintf(stderr, "%s\n", e.what());
                ok = false;
            }
        } else if (key == "trim_base_qual") {
            uint64_t v = trimBaseQual;
            const int rc = parseUnsignedParam(value.c_str(), 0, 255, v);
            // EINVAL keeps the earlier quality. Any other code stores v, yet a nonzero one still
            // makes the parse fail.
            if (rc != EINVAL)
                trimBaseQual = static_cast<uint32_t>(v);
            if (rc == EINVAL)
                std::fprintf(stderr, "%s: Invalid %s value %s\n", name_.c_str(), key.c_str(), value.c_str());
            else if (rc != 0)
                std::fprintf(stderr, "%s: %s val %s is %s\n", name_.c_str(), key.c_str(), value.c_str(),
                             formatRange(0, 255).c_str());
            ok = ok && rc == 0;
        } else if (key == "align_tol") {
            // parseInt stands before ok so that it runs even after an earlier failure; the other
            // way round, later bad options would go unreported and unset.
            ok = parseInt(key, value, 0, 100, alignTol) && ok;
        } else if (key == "match_mode") {
            ok = parseInt(key, value, 0, 1, matchMode) && ok;
        } else if (key == "trim_mode") {
            ok = parseInt(key, value, 0, 1, trimMode) && ok;
        } else if (key == "discard_unmatched") {
            ok = parseInt(key, value, 0, 1, discardUnmatched) && ok;
        } else if (key == "advanced_match") {
            ok = parseInt(key, value, 0, 9, advancedMatch) && ok;
        } else if (key == "calc_stat") {
            ok = parseInt(key, value, 0, 1, calcStat) && ok;
        } else if (key == "clip") {
            if (value == "low_bq") {
                clip = CLIP_LOW_BQ;
            } else if (value == "soft") {
                clip = CLIP_SOFT;
            } else if (value == "hard") {
                clip = CLIP_HARD;
            } else {
                std::fprintf(stderr, "%s: Unknown clip value %s\n", name_.c_str(), value.c_str());
                ok = false;
            }
        } else if (key == "amplicon_tag") {
            if (value.size() == 2) {
                ampliconTag = value;
            } else {
                std::fprintf(stderr, "Invalid amplicon_tag '%s': 2 bytes exact\n", value.c_str());
                ok = false;
            }
        } else {
            std::fprintf(stderr, "%s: Unknown option %s\n", name_.c_str(), key.c_str());
            ok = false;
        }
    }
    // Done after the loop so that a metrics file turns counting on even when calc_stat=0 was also
    // given.
    if (!metrics.empty())
        calcStat = 1;
    if (ampliconTable.empty()) {
        std::fprintf(stderr, "%s: requires amplicon_table\n", name_.c_str());
        ok = false;
    }
    return ok;
}

bool TrimPrimer::init(FAHandle* reference)
{
    if (!reference) {
        std::fprintf(stderr, "%s: requires reference\n", name_.c_str());
        return false;
    }
    // The new tables are built in locals and moved into the members at the end, so a failed load
    // leaves the previous ones in place.
    auto amplicons = std::make_shared<std::vector<Amplicon>>();
    if (!loadAmpliconTable(ampliconTable.c_str(), *amplicons)) {
        std::fprintf(stderr, "%s: failed to load amplicon_table %s\n", name_.c_str(), ampliconTable.c_str());
        return false;
    }
    std::vector<Contig> list;
    std::map<std::string, int> nameMap;
    reference->getContigs(list, nameMap);
    auto contigs = std::make_shared<std::vector<std::string>>();
    for (const Contig& c : list)
        contigs->push_back(c.name);
    // Checked for the whole table first, because the loop below uses nameMap's number as an index
    // into list without testing it.
    for (const Amplicon& a : *amplicons) {
        if (!nameMap.count(a.contig)) {
            std::fprintf(stderr, "%s: contig %s in the amplicon table don't match the reference",
                         name_.c_str(), a.contig.c_str());
            return false;
        }
    }
    if (calcStat)
        stats_.reset(amplicons->size());
    for (Amplicon& a : *amplicons) {
        // No more than the contig holds: a table line cannot make us
        // allocate past the reference; the rest reads as zero bytes.
        const int64_t contigLen = list[static_cast<size_t>(nameMap[a.contig])].length;
        // The inner max keeps stop from falling below pcrStart. On a contig of 1000 bases, an
        // amplicon at 950-1040 stops at 1000 and gets 50 bases; one at 1010-1040 stops at 1010,
        // gets none and is skipped.
        const int64_t stop = std::min<int64_t>(a.pcrEnd, std::max<int64_t>(contigLen, a.pcrStart));
        a.refSeq.assign(static_cast<size_t>(stop - a.pcrStart), '\0');
        if (a.refSeq.empty())
            continue;
        if (reference->getSequence(a.contig.c_str(), a.pcrStart, static_cast<uint32_t>(stop),
                                   a.refSeq.data()) < 0)
            std::fprintf(stderr, "%s: failed to fetch reference %s:%u-%u\n", name_.c_str(),
                         a.contig.c_str(), a.pcrStart + 1, a.pcrEnd);
    }
    auto index = std::make_shared<AmpliconIndex>();
    // The index entries are pointers to Amplicon objects, so the vector must not grow or be
    // reordered once this is built. Moving the shared_ptr below leaves the elements where they
    // are.
    buildAmpliconIndex(*amplicons, *index);
    auto sw = std::make_shared<SMITHWATERMAN::SWParameters>();
    // One mismatch cancels four matches and opening a gap costs more still, which favours short
    // clean stretches over long patchy ones.
    sw->w_match = 1;
    sw->w_mismatch = -4;
    sw->w_open = -6;
    sw->w_extend = -1;
    contigs_ = std::move(contigs);
    amplicons_ = std::move(amplicons);
    index_ = std::move(index);
    swParameters_ = std::move(sw);
    // The cached pointer refers into the index just replaced and would dangle if the old one is
    // freed.
    cachedContig_.clear();
    cachedPositions_ = nullptr;
    return true;
}

void TrimPrimer::finish()
{
    if (isClone_)
        return;
    if (calcStat && amplicons_)
        printAmpliconStats(stderr, stats_, *amplicons_, false);
    // Taking the file out of the member means a second call writes no second report, and the
    // object is released on every way out, including the throws.
    std::unique_ptr<OutputFile> file = std::move(metricsFile_);
    if (!file || !calcStat || !amplicons_)
        return;
    FILE* out = file->openFile();
    if (!out)
        throw RuntimeError(ERRMSG_FORMAT("Failed to open file %s: %s\n", metrics.c_str(), std::strerror(errno)));
    printAmpliconStats(out, stats_, *amplicons_, true);
    const bool failed = std::ferror(out) != 0;
    // Saved before closing, since fflush or fclose may overwrite errno. Standard output is flushed
    // rather than closed because the rest of the program may still use it.
    const int err = errno;
    const int rc = file->isStdout() ? std::fflush(out) : std::fclose(out);
    if (failed || rc != 0)
        throw RuntimeError(ERRMSG_FORMAT("Failed to close file %s: %s\n", metrics.c_str(),
                                         std::strerror(failed ? err : errno)));
    // Reached only after the write and the close both succeeded, so a failed report does not
    // replace an existing file.
    file->commit();
}

// ---------------------------------------------------------------- matching

Read* TrimPrimer::apply(Read* read, bool owned)
{
    ownedRead_ = owned;
    ReadLiteOnRead view(read);
    int ends = END_BOTH;
    const Amplicon* amplicon = findAmplicon(view, ends);
    if (!amplicon) {
        if (counts())
            ++stats_.unmatched;
        // Any nonzero setting drops the read, and that includes the unset value -1. The input read
        // is not deleted here on any path.
        return discardUnmatched != 0 ? nullptr : read;
    }
    // Only reads of the read source find an amplicon: they alone name their contig.
    auto* br = dynamic_cast<BAMRead*>(read);
    if (!br)
        return read;
    // One scratch record is created on first use and refilled for each matched read. The trimming
    // changes it while view still reads the untouched original.
    if (!scratch_)
        scratch_ = bam1_init();
    read->toBam(scratch_);
    // The record keeps its input's contig numbers; the read the merged ones.
    scratch_->core.tid = br->bam.core.tid;
    scratch_->core.mtid = br->bam.core.mtid;
    bam1_trim(*this, amplicon, view, scratch_, ends, clip == CLIP_UNSET ? CLIP_LOW_BQ : clip);
    // Bytes allocated in the input record beyond its data, less one per base, and not below zero:
    // 512 allocated, 300 used and 150 bases give 62.
    const int extra = std::max(0, br->bam.m_data - br->bam.data_len - br->len);
    auto* out = new BAMRead(scratch_, br->rg, extra, br->input);
    out->tid = read->tid;
    out->mtid = read->mtid;
    return out;
}

const Amplicon* TrimPrimer::findAmplicon(const ReadLite& read, int& ends)
{
    const uint16_t flag = read.flag();
    if ((flag & (BAM_FUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) || read.length() == 0) {
        if (counts())
            ++stats_.skipped;
        return nullptr;
    }
    // Cleared for each read so that bounds from an earlier re-anchoring can't be taken for this
    // one's.
    best_ = Candidate{};
    const char* contig = read.contigName();
    const char* mateContig = read.mateContigName();
    const bool paired = flag & BAM_FPAIRED;
    const bool reverse = flag & BAM_FREVERSE;
    const bool facingPair = !(flag & BAM_FMUNMAP) && paired && reverse != bool(flag & BAM_FMREVERSE) &&
                            mateContig && contig && std::strcmp(mateContig, contig) == 0;
    ends = END_BOTH;
    Span span{read.pos(), read.end()};
    // Both reads of a facing pair arrive at the same fragment. With a forward read at 100, insert
    // size 300 and a mate ending at 400, the forward read computes 100 to 100 + 300, and the
    // reverse read goes from its mate's 100 to its own end 400.
    if (paired) {
        if (reverse)
            span.start = read.matePos();
        else
            span.end = read.pos() + read.insertSize();
    }
    bool pairTried = false;
    const Amplicon* result = nullptr;
    // Requiring start before end leaves out pairs that point away from each other: a forward read
    // at 300 with insert size -200 would span 300 to 100. An unpaired read uses its own alignment
    // as the fragment.
    if (facingPair && span.start < span.end) {
        result = matchSpan(read, span, END_BOTH, advancedMatch);
        pairTried = true;
    } else if (!paired) {
        result = matchSpan(read, span, END_BOTH, advancedMatch);
    }
    if (result) {
        if (counts())
            countMatch(result, result, pairTried, END_BOTH);
        return result;
    }
    const Amplicon* first = nullptr;
    const Amplicon* second = nullptr;
    if (matchMode <= 0) {
        matchEnds(read, pairTried, ends, first, second);
        if (counts())
            countMatch(first, second, pairTried, ends);
        // Under trim_mode 1 the sides found by matchEnds serve the counts, which are taken first,
        // and are then widened to both.
        if (trimMode == 1)
            ends = END_BOTH;
        return first ? first : second;
    }
    // In fragment-only mode the ends are still searched, but just for the statistics. The local
    // sides leaves the caller's ends alone, and null is returned whatever was found.
    if (counts()) {
        int sides = 0;
        matchEnds(read, pairTried, sides, first, second);
        countMatch(first, second, pairTried, sides);
    }
    return nullptr;
}

const Amplicon* TrimPrimer::matchSpan(const ReadLite& read, Span span, int ends, int advanced)
{
    const char* contig = read.contigName();
    if (!index_ || !contig) {
        cachedPositions_ = nullptr;
        cachedContig_.clear();
        return nullptr;
    }
    // Runs of reads on one contig skip the index lookup. The cache is changed here without a lock,
    // which is why each thread needs its own clone.
    if (!cachedPositions_ || cachedContig_ != contig) {
        auto it = index_->find(std::string_view(contig));
        if (it == index_->end()) {
            cachedPositions_ = nullptr;
            cachedContig_.clear();
            return nullptr;
        }
        cachedContig_ = contig;
        cachedPositions_ = &it->second;
    }
    const int64_t tol = alignTol;
    // The window is the span widened by the tolerance and stopped at 0: with a tolerance of 5,
    // 100-400 becomes 95-405, and a start of 3 gives 0.
    const int64_t lo = span.start < tol ? 0 : span.start - tol;
    const int64_t hi = span.end + tol;
    if (hi < lo || lo > UINT32_MAX)
        return nullptr;
    const AmpliconPositions& positions = *cachedPositions_;
    const auto first = positions.lower_bound(static_cast<uint32_t>(lo));
    const auto last = positions.upper_bound(static_cast<uint32_t>(std::min<int64_t>(hi, UINT32_MAX)));
    if (first == last)
        return nullptr;

    const Amplicon* bestAmplicon = nullptr;
    int64_t bestScore = INT64_MAX;
    for (auto p = first; p != last; ++p) {
        const Amplicon* a = p->second;
        if (a->pcrStart >= hi)
            break;
        if (a->pcrEnd <= lo)
            continue;
        // An end that was not asked for adds no distance and can't reject the amplicon. Each
        // requested end is held to the tolerance on its own: for 100-400, an amplicon at 98-403
        // passes with 2 and 3 and scores 5.
        const int64_t dEnd = (ends & END_END) ? distance(a->pcrEnd, span.end) : 0;
        int64_t score = dEnd;
        if (ends & END_START) {
            const int64_t dStart = distance(a->pcrStart, span.start);
            if (dStart > tol)
                continue;
            score += dStart;
        }
        if (dEnd > tol)
            continue;
        // The strict comparison keeps the first of equally close amplicons in index order.
        if (score < bestScore) {
            bestScore = score;
            bestAmplicon = a;
        }
    }
    if (bestAmplicon)
        return bestAmplicon;
    // Re-anchoring needs a whole fragment, because one end must fit while the other is corrected.
    // Single-end searches from matchEnds pass 0 and stop here.
    if (ends == END_BOTH && advanced != 0)
        return reanchor(read, span, positions, lo, hi);
    return nullptr;
}

// A soft-clipped end that misses its amplicon end by more than the tolerance
// while the other end fits: align the clipped bases to that end's primer and
// take the insert bound the alignment gives.
const Amplicon* TrimPrimer::reanchor(const ReadLite& read, Span span, const AmpliconPositions& positions,
                                     uint64_t lo, uint64_t hi)
{
    const int64_t tol = alignTol;
    int32_t lead = 0, trail = 0;
    read.softClipLengths(lead, trail);
    const int32_t len = read.length();
    // Limits the clips to the bases present, so that the segments cut out below stay inside the
    // decoded string.
    lead = std::min(lead, len);
    trail = std::min(trail, len);
    const Amplicon* result = nullptr;
    int64_t bestScore = INT32_MAX;
    std::string& readSeg = readSegment_;
    std::string& primerSeg = primerSegment_;
    SMITHWATERMAN::SWPairwiseAlignment aligner(swOverhangStrategy);
    const auto first = positions.lower_bound(static_cast<uint32_t>(lo));
    const auto last = positions.upper_bound(static_cast<uint32_t>(std::min<uint64_t>(hi, UINT32_MAX)));
    for (auto p = first; p != last; ++p) {
        const Amplicon& a = *p->second;
        if (a.pcrStart >= hi)
            break;
        if (a.pcrEnd <= lo)
            continue;
        const int64_t dStart = distance(a.pcrStart, span.start);
        const int64_t dEnd = distance(a.pcrEnd, span.end);
        // Exactly one end may miss. With a tolerance of 5, distances 12 and 2 go on to the left
        // side if there is a leading clip; without one, left and right are both false and the
        // amplicon is passed over.
        if ((dStart <= tol) == (dEnd <= tol))
            continue;
        const bool left = lead > 0 && dStart > tol;
        const bool right = trail > 0 && dEnd > tol;
        if (left == right)
            continue;
        const char* bases = read.bases();
        if (left) {
            readSeg.assign(bases, static_cast<size_t>(lead));
            // The left primer runs from pcrStart to insertStart and the right one from insertEnd
            // to pcrEnd. Offsets are taken from pcrStart because refSeq begins there.
            primerBases(a, 0, a.insertStart - a.pcrStart, primerSeg);
        } else {
            readSeg.assign(bases + (len - trail), static_cast<size_t>(trail));
            primerBases(a, a.insertEnd - a.pcrStart, a.pcrEnd - a.insertEnd, primerSeg);
        }
        if (readSeg.size() < kMinAnchor || primerSeg.size() < kMinAnchor)
            continue;
        SMITHWATERMAN::SWResult res;
        res.cigar = &cigar_;
        res.reset();
        aligner.align(res, readSeg.data(), static_cast<int32_t>(readSeg.size()), primerSeg.data(),
                      static_cast<int32_t>(primerSeg.size()), swParameters_.get());
        int64_t covered = 0;
        // Bit 2 of the operation type marks those that consume the reference, here the primer, so
        // covered counts primer bases, deletions included.
        for (uint32_t w : cigar_)
            if (bam_cigar_type(bam_cigar_op(w)) & 2)
                covered += bam_cigar_oplen(w);
        if (covered < kMinAnchor)
            continue;
        if (g_dbgAmpliconSw)
            dumpAlignment(left ? 'L' : 'R', left ? dStart : dEnd, read.name(), cigar_, res.offset,
                          covered, readSeg, primerSeg);
        if (left) {
            // The clip begins at pos - lead, the primer begins offset bases into it, and the
            // insert follows the covered bases. With pos 1000, lead 20, offset 3 and covered 15,
            // the insert starts at 998.
            const int64_t s = std::max<int64_t>(0, read.pos() - lead + res.offset + covered);
            current_.amplicon = &a;
            current_.insertStart = static_cast<uint32_t>(std::min<int64_t>(s, UINT32_MAX));
            // Keeps the insert from ending before it starts when the new start lies past the
            // amplicon's insert end; the right side does the same below.
            current_.insertEnd = std::max(current_.insertStart, a.insertEnd);
            current_.startDist = 0;
            current_.endDist = clampDist(dEnd);
        } else {
            // The trailing clip begins at the read's end, so the insert runs up to where the
            // primer starts within it: end 1200 and offset 4 give 1204.
            const int64_t e = std::max<int64_t>(0, read.end() + res.offset);
            current_.amplicon = &a;
            current_.insertStart = a.insertStart;
            current_.insertEnd = std::max<uint32_t>(a.insertStart, static_cast<uint32_t>(std::min<int64_t>(e, UINT32_MAX)));
            current_.startDist = clampDist(dStart);
            current_.endDist = 0;
        }
        // The re-anchored end counts as distance 0, so amplicons are ranked by how well the other
        // end fits, not by alignment score.
        const int64_t score = static_cast<int64_t>(current_.startDist) + current_.endDist;
        if (score < bestScore) {
            best_ = current_;
            bestScore = score;
            result = &a;
        }
    }
    return result;
}

void TrimPrimer::matchEnds(const ReadLite& read, bool pairTried, int& ends, const Amplicon*& first,
                           const Amplicon*& second)
{
    first = second = nullptr;
    const uint16_t flag = read.flag();
    // A paired read is searched by its own outer end: the start when forward, the end when
    // reverse. The mate's end is looked up only if the fragment was tried. ends names the read's
    // own side even when second alone matches, and countMatch allows for that.
    if (flag & BAM_FPAIRED) {
        const bool reverse = flag & BAM_FREVERSE;
        const int64_t start = reverse ? read.matePos() : read.pos();
        const int64_t end = reverse ? read.end() : read.pos() + read.insertSize();
        ends = reverse ? END_END : END_START;
        const int64_t p = reverse ? end : start;
        // A span of zero length at the end in question is enough, as the side left out of ends is
        // ignored.
        first = matchSpan(read, Span{p, p}, ends, 0);
        if (pairTried) {
            const int64_t q = reverse ? start : end;
            second = matchSpan(read, Span{q, q}, reverse ? END_START : END_END, 0);
        }
        return;
    }
    ends = 0;
    first = matchSpan(read, Span{read.pos(), read.pos()}, END_START, 0);
    if (first)
        ends += END_START;
    second = matchSpan(read, Span{read.end(), read.end()}, END_END, 0);
    // The end is added only if it agrees with the start or stands alone. If the start finds
    // amplicon 3 and the end amplicon 7, ends stays END_START while second still carries 7 for the
    // cross-match count.
    if (second && (!first || first == second))
        ends += END_END;
}

void TrimPrimer::countMatch(const Amplicon* first, const Amplicon* second, bool pairTried, int ends)
{
    const Amplicon* a = first ? first : second;
    // The size test also covers statistics that were not sized for the table.
    if (!a || static_cast<size_t>(a->ordinal) >= stats_.perAmplicon.size())
        return;
    AmpliconStats::Counts& c = stats_.perAmplicon[static_cast<size_t>(a->ordinal)];
    ++c.totalMatches;
    // Only the other end matched: the side it was searched with, which is
    // the start for the reverse read of a tried pair.
    const int side = first ? ends : (pairTried && ends == END_END ? END_START : END_END);
    if (side == END_START)
        ++c.matchStart;
    else if (side == END_END)
        ++c.matchEnd;
    else if (side == END_BOTH)
        ++c.matchBoth;
    // The two reads of a pair see the same two amplicons in swapped order, so the comparison
    // counts the fragment once: (3, 7) is counted, (7, 3) is not.
    if (first && second && first->ordinal < second->ordinal)
        ++stats_.crossMatched[{first->ordinal, second->ordinal}];
}
