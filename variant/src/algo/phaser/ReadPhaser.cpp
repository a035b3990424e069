/*
 * Phases reads against the phased sites of a VCF, held in a window that follows the reads along
 * the contig. phaseRead first moves the window over the read, then scoreRead picks a phase set and
 * weighs the read's bases against its two haplotypes, and the verdict either selects the read or
 * goes to retag. sites_ and positions_ are parallel and ascending, so an index found by position
 * in one is valid in the other; each insertion or removal must touch both.
 */
#include "algo/phaser/ReadPhaser.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/phaser/ReadEvtThread.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/string_parse.h"
#include "readdata/Read.h"
#include "readdata/bam_record.h"

namespace {

// Bases loaded past a read's end and kept before its start, so that nearby reads seldom need a new
// load.
constexpr uint32_t kMargin = 1000;
// Reads that are not scored: unmapped, or marked malformed, with a faulty
// CIGAR or with a skip in it.
constexpr uint32_t kUnscored = BAM_FUNMAP | static_cast<uint32_t>(BAM_MARK_MALFORMED) << 16 |
                               static_cast<uint32_t>(BAM_MARK_BADCIGAR) << 16 |
                               static_cast<uint32_t>(BAM_MARK_NCIGAR) << 16;

// A decimal integer of [text, text + n); false when it is not one.
bool readInteger(const char* text, int n, int32_t& out)
{
    // Copied because the value is a slice of a longer record and has no terminator of its own.
    const std::string s(text, static_cast<size_t>(n));
    int64_t v = 0;
    if (parse_integer(s.c_str(), 10, INT32_MIN, INT32_MAX, v) != 0)
        return false;
    out = static_cast<int32_t>(v);
    return true;
}

} // namespace

ReadPhaser::ReadPhaser(uint32_t phaseSelectMask, const char phaseTag[2], VCFCache* cache, bool debug)
    : phaseSelectMask_(phaseSelectMask), cache_(cache), debug_(debug)
{
    // The tag is stored with a terminator because the aux functions take it as a C string.
    phaseTag_[0] = phaseTag[0];
    phaseTag_[1] = phaseTag[1];
    phaseTag_[2] = 0;
}

ReadPhaser::~ReadPhaser()
{
    if (scratch_)
        bam1_destroy(scratch_);
}

void ReadPhaser::clearSites()
{
    sites_.clear();
    positions_.clear();
    windowStart_ = windowEnd_ = 0;
}

// The site is reset before anything else, so a caller may reuse one object; after a false return
// it is only partly filled.
bool ReadPhaser::parseSite(const VCFCache::Event& event, PhasedSite& site)
{
    site.pos = event.start;
    site.ps = -1;
    site.alleles.clear();
    site.gt.clear();
    if (!event.has(VCFCache::Event::SAMPLE))
        return false;
    const char* gt = nullptr;
    int gtLength = 0;
    for (EventFieldIterator it(event, 0); !it.done(); it.next()) {
        if (it.keyLength != 2)
            continue;
        // A PS that is missing or not a number names no phase set.
        if (std::memcmp(it.key, "PS", 2) == 0 && !readInteger(it.value, it.valueLength, site.ps))
            site.ps = -1;
        if (std::memcmp(it.key, "GT", 2) == 0) {
            gt = it.value;
            gtLength = it.valueLength;
        }
    }
    // -1 doubles as the mark for no phase set, so a PS of -1 in the file counts as missing.
    if (site.ps == -1)
        return false;
    site.alleles.emplace_back(event.column(VCFCache::Event::REF));
    const char* alt = event.column(VCFCache::Event::ALT);
    if (std::strcmp(alt, ".") != 0) {
        for (const char* p = alt;;) {
            const char* comma = std::strchr(p, ',');
            site.alleles.emplace_back(p, comma ? static_cast<size_t>(comma - p) : std::strlen(p));
            if (!comma)
                break;
            p = comma + 1;
        }
    }
    // Splits at either separator: in 0|1 the pieces start at 0 and 2, giving 0 and 1, and i = 4
    // ends the loop.
    for (int i = 0; gt && i <= gtLength;) {
        int j = i;
        while (j < gtLength && gt[j] != '|' && gt[j] != '/')
            ++j;
        int32_t allele = -1; // "." is no allele
        if (!readInteger(gt + i, j - i, allele))
            allele = -1;
        site.gt.push_back(allele);
        i = j + 1;
    }
    return true;
}

void ReadPhaser::loadRange(uint32_t start, uint32_t end, bool atFront)
{
    events_.clear();
    cache_->getEvents(start, end, events_);
    // Only records that begin in the range: one reaching in from before it
    // is loaded already.
    std::vector<PhasedSite> added;
    PhasedSite site;
    for (const VCFCache::Event* ev : events_)
        if (static_cast<uint32_t>(ev->start) >= start && static_cast<uint32_t>(ev->start) < end &&
            parseSite(*ev, site))
            added.push_back(site);
    if (atFront) {
        // Walked backwards because each site goes to the very front; this leaves the added sites
        // in ascending order.
        for (auto it = added.rbegin(); it != added.rend(); ++it) {
            positions_.insert(positions_.begin(), it->pos);
            sites_.push_front(std::move(*it));
        }
    } else {
        for (PhasedSite& s : added) {
            positions_.push_back(s.pos);
            sites_.push_back(std::move(s));
        }
    }
}

void ReadPhaser::loadSites(const Read* read)
{
    const auto* br = dynamic_cast<const BAMRead*>(read);
    const char* contig = br ? br->contigName() : nullptr;
    // Compares pointers, not text. contigSet_ covers a first read whose contig is null, which
    // would otherwise look unchanged.
    if (!contigSet_ || contig != contig_) {
        cache_->setContig(contig);
        contig_ = contig;
        contigSet_ = true;
        clearSites();
    }
    const uint32_t s = read->pos, e = read->end;
    // From an empty window, a read at 5000 to 5150 gives [4000, 6150). The next one at 5100 to
    // 5250 still ends inside, so only the start moves, to 4100, and nothing is loaded.
    const uint32_t newEnd = e < windowEnd_ ? windowEnd_ : e + kMargin;
    uint32_t newStart = windowStart_;
    if (s < windowStart_)
        newStart = s;
    else if (windowStart_ + kMargin < s)
        newStart = s - kMargin;
    cache_->advance(newStart, newEnd);
    size_t drop = 0;
    // Sites before the new start go first, so a front load below meets only sites that follow it.
    while (drop < positions_.size() && static_cast<uint32_t>(positions_[drop]) < newStart)
        ++drop;
    sites_.erase(sites_.begin(), sites_.begin() + static_cast<std::ptrdiff_t>(drop));
    positions_.erase(positions_.begin(), positions_.begin() + static_cast<std::ptrdiff_t>(drop));
    if (newStart < windowStart_)
        loadRange(newStart, windowStart_, true);
    // After a long jump the old end lies before the new start; taking the larger one skips the
    // stretch between, which no site in the window needs.
    if (windowEnd_ < newEnd)
        loadRange(std::max(windowEnd_, newStart), newEnd, false);
    windowStart_ = newStart;
    windowEnd_ = newEnd;
}

ReadPhaser::Verdict ReadPhaser::scoreRead(Read* read) const
{
    Verdict v;
    // The marks sit in the upper half of the flag word. Such a read, like a null one, keeps the
    // default verdict: no phase set and phase 0.
    if (!read || (read->flagWord() & kUnscored))
        return v;
    ReadEvtThread thread;
    getReadEvtThread(read, positions_, thread);
    // The phase set of the longest run of sites, the first on a tie.
    for (int64_t k = thread.iEvt_s; k < thread.iEvt_e;) {
        int64_t j = k + 1;
        while (j < thread.iEvt_e && sites_[j].ps == sites_[k].ps)
            ++j;
        if (j - k > v.validEvt) {
            v.validEvt = static_cast<int32_t>(j - k);
            v.phaseId = sites_[k].ps;
        }
        k = j;
    }
    for (int64_t k = thread.iEvt_s; k < thread.iEvt_e; ++k) {
        const PhasedSite& site = sites_[k];
        const int q = thread.quality(k);
        // Takes all sites of the chosen set within the read, also those outside its longest run,
        // and needs two GT values to compare.
        if (site.ps != v.phaseId || q < 10 || site.gt.size() < 2)
            continue;
        const int32_t n = static_cast<int32_t>(site.alleles.size());
        // An allele number the record does not list is treated like a missing one: with REF and
        // one ALT, n is 2 and a GT of 2 becomes -1.
        int32_t g0 = site.gt[0] < n ? site.gt[0] : -1;
        int32_t g1 = site.gt[1] < n ? site.gt[1] : -1;
        fillMissingAlleles(g0, g1);
        // Only the first letter is compared, so REF A and ALT AT look alike and cannot tell the
        // haplotypes apart.
        const char l0 = site.alleles[g0][0], l1 = site.alleles[g1][0];
        const char b = thread.base(k);
        if (b != l0)
            v.m1 += qualityWeight[q];
        if (b != l1)
            v.m2 += qualityWeight[q];
        if (debug_)
            std::fprintf(stderr, "%d/%d/%c%s/%c%s ", static_cast<int>(k), site.pos, l0, l0 == b ? "*" : "", l1,
                         l1 == b ? "*" : "");
    }
    // One base of quality 20 is enough to decide: a mismatch with the first haplotype alone gives
    // m1 = 100, m2 = 0 and phase 2.
    if (std::fabs(v.m1 - v.m2) >= 100)
        v.phase_ret = v.m1 < v.m2 ? 1 : 2;
    const double m = std::min(v.m1, v.m2);
    // The smaller sum must pass both limits: 200 and 9000 for a read of length 100 with a run of 3
    // sites.
    v.poor_read = static_cast<int64_t>(m) >= 2 * static_cast<int64_t>(read->len) &&
                  m >= 0.3 * qualityWeight[40] * v.validEvt;
    if (debug_)
        std::fprintf(stderr, "Read %s validEvt %d, mismatch %f %f, phaseId %d phase_ret %d poor_read %c\n", read->name,
                     v.validEvt, v.m1, v.m2, v.phaseId, v.phase_ret, v.poor_read ? 't' : 'f');
    // Cleared after the debug line, which therefore still shows the phase the weights gave.
    if (v.poor_read)
        v.phase_ret = 0;
    return v;
}

Read* ReadPhaser::phaseRead(Read* read)
{
    if (read)
        loadSites(read);
    const Verdict v = scoreRead(read);
    if (phaseSelectMask_ != 0)
        return (phaseSelectMask_ >> v.phase_ret) & 1 ? read : nullptr;
    return retag(read, v);
}

Read* ReadPhaser::retag(Read* read, const Verdict& v)
{
    auto* br = dynamic_cast<BAMRead*>(read);
    if (!br)
        return read;
    const bool phased = v.phase_ret != 0 && v.phaseId != -1;
    // A read without a phase is rewritten only when it came in with both tags, so that an old
    // phase is not passed on; otherwise it is returned as it is.
    if (!phased && !(bam1_aux_find(&br->bam, "PS") && bam1_aux_find(&br->bam, phaseTag_)))
        return read;
    // Allocated at the first read that needs rewriting, reused for later ones and freed by the
    // destructor.
    if (!scratch_ && !(scratch_ = bam1_init()))
        throw RuntimeError(ERRMSG_FORMAT("Out of memory tagging read %s\n", read->name));
    read->toBam(scratch_);
    // The record keeps its input's contig numbers; the read the merged ones.
    scratch_->core.tid = br->bam.core.tid;
    scratch_->core.mtid = br->bam.core.mtid;
    if (phased) {
        const int32_t ps = v.phaseId, hp = v.phase_ret;
        if (bam1_aux_update(scratch_, "PS", 'i', 4, &ps) < 0 ||
            bam1_aux_update(scratch_, phaseTag_, 'i', 4, &hp) < 0)
            throw RuntimeError(ERRMSG_FORMAT("Out of memory tagging read %s\n", read->name));
    } else {
        bam1_aux_remove(scratch_, "PS");
        bam1_aux_remove(scratch_, phaseTag_);
    }
    auto* out = new BAMRead(scratch_, br->rg, 0, br->input);
    // Set after construction, because the record just used holds the input's contig numbers; flag
    // and xflag carry over the state of the read being replaced.
    out->tid = read->tid;
    out->mtid = read->mtid;
    out->flag = read->flag;
    out->xflag = read->xflag;
    return out;
}
