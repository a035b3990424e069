/*
 * Turns CIGARs into text and back, trims, left-aligns and projects them, and aligns assembled
 * paths to a reference window. For a path, both sequences are padded with N and aligned, and
 * results that start late or soft-clip are rejected. finishPathCigar then cuts the padding off
 * with trimCigar, tops up the reference length and left-aligns the indels, in that order. Batches
 * of 16 or more paths share one aligner and run in sorted order, but each result lands at its
 * input index. Some scratch buffers are thread-local, so their contents last only until the next
 * call on that thread.
 */
#include "algo/assembler/CigarUtils.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <string_view>

#include "algo/assembler/smithwaterman.h"
#include "base/Assert.h"

// Summed in 64 bits: a single operation can be 2^28 - 1 long, so nine of that length already pass
// the int range. 10M2I5M3D gives 10 + 5 + 3 = 18.
int64_t Cigar::getReferenceLength() const
{
    int64_t n = 0;
    for (CigarOp op : *this)
        if (cigarConsumesRef(cigarOpCode(op)))
            n += cigarOpLength(op);
    return n;
}

// Insertions and soft clips count here and deletions do not, so 10M2I5M3D gives 17.
int64_t Cigar::getReadLength() const
{
    int64_t n = 0;
    for (CigarOp op : *this)
        if (cigarConsumesRead(cigarOpCode(op)))
            n += cigarOpLength(op);
    return n;
}

std::string cigarOpsToString(const Cigar& cigar)
{
    std::string s;
    s.reserve(cigar.size() * 4);
    for (CigarOp op : cigar) {
        s += std::to_string(cigarOpLength(op));
        s += BAM_CIGAR_STR[cigarOpCode(op)];
    }
    return s;
}

Cigar parseCigar(const std::string& text)
{
    Cigar out;
    // The scan below stops at the first NUL, so text with one inside would otherwise be accepted
    // by its front part alone.
    if (text.find('\0') != std::string::npos)
        return out;
    const char* p = text.c_str();
    while (*p) {
        char* next;
        // strtol sets errno on overflow but does not reset it on success, so a stale ERANGE would
        // reject a good count.
        errno = 0;
        const long count = std::strtol(p, &next, 10);
        // The length field holds 28 bits.
        if (next == p || count < 1 || errno == ERANGE || count > Cigar::kMaxOpLength)
            return Cigar();
        // strchr also finds the terminating NUL, so a text that ends after a count, such as "10",
        // has to be caught before the lookup. The letter's position in the string is its BAM code.
        const char* letter = *next ? std::strchr(BAM_CIGAR_STR, *next) : nullptr;
        if (!letter)
            return Cigar();
        out.add(static_cast<uint32_t>(count), static_cast<uint32_t>(letter - BAM_CIGAR_STR));
        p = next + 1;
    }
    return out;
}

// Walks the read position pos over the operations and keeps the overlap of each with [start, end).
// Window [4, 12) of 10M2D5M gives 6M2D2M. Codes other than M, I, S, =, X and D hit the assertion
// if they are reached before the window ends.
void trimCigar(Cigar& cigar, int start, int end)
{
    Cigar out;
    int64_t pos = 0;
    for (CigarOp op : cigar) {
        const uint32_t code = cigarOpCode(op);
        const int64_t len = cigarOpLength(op);
        // Deletions do not advance pos, so one that directly follows the last kept base still gets
        // through; the next operation of another kind ends the loop. Window [0, 10) of 10M2D5M
        // gives 10M2D.
        if (pos >= end && code != BAM_CDEL)
            break;
        switch (code) {
        case BAM_CMATCH:
        case BAM_CINS:
        case BAM_CSOFT_CLIP:
        case BAM_CEQUAL:
        case BAM_CDIFF: {
            const int64_t from = std::max<int64_t>(pos, start);
            const int64_t to = std::min<int64_t>(pos + len, end);
            if (to > from)
                out.add(static_cast<uint32_t>(to - from), code);
            pos += len;
            break;
        }
        case BAM_CDEL:
            // The test includes pos == start, so a deletion right at the window's left edge is
            // kept as a leading deletion.
            if (pos >= start)
                out.add(static_cast<uint32_t>(len), code);
            break;
        default:
            VASSERT(0);
        }
    }
    cigar.swap(out);
}

namespace {

bool isIndel(uint32_t code) { return code == BAM_CINS || code == BAM_CDEL; }

// Appends op to c, merging with the last operation of the same code.
void addOp(Cigar& c, CigarOp op) { c.add(cigarOpLength(op), cigarOpCode(op)); }

} // namespace

// Cuts the CIGAR into stretches that each end with an indel, and shifts the indel only if the
// stretch is exactly one M run plus that indel. For reference GCAAAT and read GCAAT, 4M1D1M has f
// = 2 and becomes 2M1D3M. Runs coded = or X are not shifted over, and an indel directly after
// another one stays where it is.
void leftAlignCigarSequentially(const Cigar& cigar, const char* refBases, const char* readBases,
                                int refIndex, int readIndex, Cigar& out, bool requireRefMatch)
{
    // Called once per realigned read: the thread's buffers keep their
    // capacity, and out's old storage becomes the next call's result.
    thread_local Cigar result, stretch;
    result.clear();
    stretch.clear();
    // Moves the finished stretch to result and advances both indices past it. Shifting changes
    // neither of its lengths, so the indices stay right for the next stretch.
    auto flush = [&] {
        for (CigarOp op : stretch)
            addOp(result, op);
        refIndex += static_cast<int>(stretch.getReferenceLength());
        readIndex += static_cast<int>(stretch.getReadLength());
        stretch.clear();
    };
    for (CigarOp op : cigar) {
        addOp(stretch, op);
        const uint32_t code = cigarOpCode(op);
        if (!isIndel(code))
            continue;
        // refIndex and readIndex still point at the start of this stretch, so its match run covers
        // offsets 0 to m - 1 from them.
        if (stretch.size() == 2 && cigarOpCode(stretch[0]) == BAM_CMATCH) {
            const int m = static_cast<int>(cigarOpLength(stretch[0]));
            const int k = static_cast<int>(cigarOpLength(stretch[1]));
            int f = 0;
            if (code == BAM_CDEL) {
                // The base before the deletion equals the deletion's last base.
                while (f < m && refBases[refIndex + m - 1 - f] == refBases[refIndex + m - 1 - f + k])
                    ++f;
            } else {
                // An insertion is compared within the read, where its k bases follow the match
                // run. Each step to the left needs the base before the insertion to equal the
                // insertion's current last base.
                while (f < m && readBases[readIndex + m - 1 - f] == readBases[readIndex + m - 1 - f + k] &&
                       (!requireRefMatch ||
                        readBases[readIndex + m - 1 - f] == refBases[refIndex + m - 1 - f]))
                    ++f;
            }
            if (f > 0) {
                const CigarOp indel = stretch[1];
                stretch.clear();
                // With f == m this adds nothing and the indel leads the stretch; flush then joins
                // it to an operation of the same code at the end of result.
                stretch.add(static_cast<uint32_t>(m - f), BAM_CMATCH);
                addOp(stretch, indel);
                stretch.add(static_cast<uint32_t>(f), BAM_CMATCH);
            }
        }
        flush();
    }
    // The matches or clips after the last indel are still waiting in stretch.
    flush();
    // Must run before the swap, since cigar may be the same object as out.
    VASSERT(result.getReferenceLength() == cigar.getReferenceLength());
    out.swap(result);
}

namespace {

// Offsets past the int range only come from absurd CIGARs; they saturate.
int saturated(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

} // namespace

int projectCigarToReference(const Cigar& readToHap, const Cigar& hapToRef, Cigar& readToRef,
                            int readStartOnHap)
{
    VASSERT(readStartOnHap >= 0);
    int64_t offset = 0;
    // A deletion before the first aligned base moves the read's start instead.
    auto emit = [&](uint32_t len, uint32_t code) {
        if (len == 0)
            return;
        if (readToRef.empty() && code == BAM_CDEL)
            offset += len;
        else
            readToRef.add(len, code);
    };

    // Find the haplotype element holding haplotype base readStartOnHap.
    int64_t ref = 0, hap = 0;
    size_t hi = 0;
    uint32_t hRem = 0;
    for (; hi < hapToRef.size(); ++hi) {
        const uint32_t code = cigarOpCode(hapToRef[hi]);
        const uint32_t len = cigarOpLength(hapToRef[hi]);
        if (cigarConsumesRef(code))
            ref += len;
        if (cigarConsumesRead(code)) {
            hap += len;
            if (hap > readStartOnHap) {
                // Only the part of the element from the read's start on is used. For haplotype
                // 10M2D10M and start 12, the last 10M brings hap to 20 and ref to 22; hRem is 8,
                // and ref steps back to 14. Inside an insertion ref stays, as no reference base is
                // consumed there.
                hRem = static_cast<uint32_t>(hap - readStartOnHap);
                if (cigarConsumesRef(code))
                    ref -= hRem;
                break;
            }
        }
    }
    // The read starts at or beyond the haplotype's end: its CIGAR is taken over unchanged, and the
    // offset continues as if the bases past the end matched one to one.
    if (hi == hapToRef.size()) {
        readToRef = readToHap;
        return saturated(ref + readStartOnHap - hap);
    }
    offset = ref;

    size_t ri = 0;
    uint32_t rRem = readToHap.empty() ? 0 : cigarOpLength(readToHap[0]);
    while (ri < readToHap.size()) {
        if (hi >= hapToRef.size()) {
            // The haplotype ran out: the rest of the read goes as it is.
            emit(rRem, cigarOpCode(readToHap[ri]));
            for (++ri; ri < readToHap.size(); ++ri) {
                if (cigarOpLength(readToHap[ri]) == 0)
                    break;
                emit(cigarOpLength(readToHap[ri]), cigarOpCode(readToHap[ri]));
            }
            break;
        }
        const uint32_t rc = cigarOpCode(readToHap[ri]);
        const uint32_t hc = cigarOpCode(hapToRef[hi]);
        const bool hAligned = hc == BAM_CMATCH || hc == BAM_CEQUAL || hc == BAM_CDIFF;
        const bool hInserted = hc == BAM_CINS || hc == BAM_CSOFT_CLIP;
        // The longest piece over which neither element changes.
        const uint32_t m = std::min(rRem, hRem);
        bool rUsed = false, hUsed = false;
        switch (rc) {
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
        case BAM_CDEL: {
            // A read base over a haplotype insertion is an insertion; a read
            // deletion there disappears.
            const bool readDel = rc == BAM_CDEL;
            if (hAligned || hInserted) {
                if (hAligned || !readDel)
                    emit(m, readDel ? BAM_CDEL : hAligned ? BAM_CMATCH : BAM_CINS);
                rRem -= m;
                hRem -= m;
            } else {
                // A haplotype deletion uses up no haplotype bases, so it passes whole into the
                // read's CIGAR while the read element waits.
                if (hc == BAM_CDEL)
                    emit(hRem, BAM_CDEL);
                hUsed = true;
            }
            break;
        }
        case BAM_CINS:
        case BAM_CSOFT_CLIP:
            // Read insertions and clips lie on no haplotype base, so the haplotype element stays
            // where it is.
            emit(rRem, rc);
            rUsed = true;
            break;
        default:
            rUsed = true;
        }
        // The loop ends as soon as the read is used up, so a haplotype deletion right after the
        // read's last base is not emitted.
        if (rUsed || rRem == 0) {
            if (++ri < readToHap.size())
                rRem = cigarOpLength(readToHap[ri]);
        }
        if (hUsed || hRem == 0) {
            if (++hi < hapToRef.size())
                hRem = cigarOpLength(hapToRef[hi]);
        }
    }
    return saturated(offset);
}

// ---- path alignment ------------------------------------------------------

const SMITHWATERMAN::SWParameters PATH_SW_PARAMETERS{200, -150, -260, -11};
const char PATH_SW_PADDING[11] = "NNNNNNNNNN";

namespace {

constexpr int kPad = 10;

// PATH_SW_PADDING + bases + PATH_SW_PADDING in a reused per-thread buffer.
const char* padded(std::string& buf, const char* bases, int length)
{
    // Replaces the buffer's content, so the pointer from an earlier call on the same buffer is no
    // longer usable; reference and path therefore need separate buffers.
    buf.assign(PATH_SW_PADDING, kPad);
    buf.append(bases, static_cast<size_t>(length));
    buf.append(PATH_SW_PADDING, kPad);
    return buf.data();
}

bool hasSoftClip(const Cigar& c)
{
    for (CigarOp op : c)
        if (cigarOpCode(op) == BAM_CSOFT_CLIP)
            return true;
    return false;
}

// An alignment that starts after the padding or clips cannot be used.
bool acceptable(const SMITHWATERMAN::SWResult& r, const Cigar& c) { return r.offset < 1 && !hasSoftClip(c); }

// Removes the padding, fills the reference up with a deletion and moves
// the indels left.
void finishPathCigar(Cigar& out, const char* ref, int refLength, const char* path, int pathLength)
{
    // The window is in read positions of the padded path, so it drops the ten leading and ten
    // trailing N. Deletions at either edge of the path survive, as trimCigar keeps them there.
    trimCigar(out, kPad, kPad + pathLength);
    const int64_t refLen = out.getReferenceLength();
    // A trimmed CIGAR covering 97 bases of a 100-base window gets 3D at its end. This comes before
    // left-alignment so that the added deletion can move too.
    if (refLen < refLength)
        out.add(static_cast<uint32_t>(refLength - refLen), BAM_CDEL);
    leftAlignCigarSequentially(out, ref, path, 0, 0, out, false);
}

} // namespace

bool alignPathToReference(const char* refBases, int refLength, const char* pathBases, int pathLength, Cigar& out)
{
    using namespace SMITHWATERMAN;
    out.clear();
    if (pathLength == 0) {
        out.add(static_cast<uint32_t>(refLength), BAM_CDEL);
        return true;
    }
    thread_local std::string refBuf, pathBuf;
    const char* pRef = padded(refBuf, refBases, refLength);
    const char* pPath = padded(pathBuf, pathBases, pathLength);
    const int32_t pRefLen = refLength + 2 * kPad, pPathLen = pathLength + 2 * kPad;

    SWAnchorOptions opt;
    opt.mode = SW_MODE_CLIP;
    opt.markTies[0] = opt.markTies[1] = opt.markTies[2] = true;
    opt.fallback = false;
    opt.backOffPrefix = true;
    SWResult r;
    r.cigar = &out;
    align(&opt, r, pRef, pRefLen, pPath, pPathLen, &PATH_SW_PARAMETERS);
    // One indel between two matches gives three operations, such as 20M2D30M, so a fourth means
    // more than a single simple event.
    if (out.size() > 3) {
        // Several events: align the whole again the ordinary way.
        r.reset();
        SWPairwiseAlignment(SW_MODE_CLIP).align(r, pRef, pRefLen, pPath, pPathLen, &PATH_SW_PARAMETERS);
    }
    if (!acceptable(r, out)) {
        out.clear();
        return false;
    }
    // The padding is gone after trimming, so the unpadded bases are the ones that fit the CIGAR
    // from here on.
    finishPathCigar(out, refBases, refLength, pathBases, pathLength);
    return true;
}

void alignPathsToReference(std::vector<Cigar>& out, const char* refBases, int refLength,
                           const std::vector<std::pair<const char*, int>>& paths)
{
    using namespace SMITHWATERMAN;
    // Sized once up front: the aligner writes through pointers to the elements, which must not
    // move during the loop.
    out.assign(paths.size(), Cigar());
    if (paths.size() < 16) {
        for (size_t i = 0; i < paths.size(); ++i)
            if (!alignPathToReference(refBases, refLength, paths[i].first, paths[i].second, out[i]))
                out[i].clear();
        return;
    }

    // The aligner gets its reference once, together with the longest padded path length, so all
    // paths have to be measured first.
    int maxLen = 0;
    for (const auto& p : paths)
        maxLen = std::max(maxLen, p.second);
    std::string refBuf;
    const char* pRef = padded(refBuf, refBases, refLength);
    SWMultipleAlignment aligner(SW_MODE_CLIP);
    aligner.setReference(pRef, refLength + 2 * kPad, maxLen + 2 * kPad, &PATH_SW_PARAMETERS);

    // In byte order, so that neighbours share prefixes and suffixes.
    std::vector<size_t> order(paths.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    auto bytes = [&](size_t i) { return std::string_view(paths[i].first, static_cast<size_t>(paths[i].second)); };
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return bytes(x) < bytes(y); });

    std::string pathBuf;
    for (size_t oi = 0; oi < order.size(); ++oi) {
        const size_t i = order[oi];
        const char* path = paths[i].first;
        const int len = paths[i].second;
        // The part of this path before the suffix it shares with the next.
        int32_t splitHint = -1;
        if (oi + 1 < order.size()) {
            const char* next = paths[order[oi + 1]].first;
            const int nextLen = paths[order[oi + 1]].second;
            // The cap keeps at least one base of each path outside the shared suffix. For ACCTTT
            // followed by ACGTTT, s is 3 and the hint is 10 + 6 - 3 = 13. An empty path has cap
            // -1, so s stays 0. The last path has no successor and keeps -1.
            const int cap = std::min(len, nextLen) - 1;
            int s = 0;
            while (s < cap && path[len - 1 - s] == next[nextLen - 1 - s])
                ++s;
            splitHint = kPad + len - s;
        }
        // i is the index in the caller's list, so sorting does not change the order of the
        // results.
        Cigar& c = out[i];
        SWResult r;
        r.cigar = &c;
        aligner.align(padded(pathBuf, path, len), len + 2 * kPad, r, splitHint);
        if (!acceptable(r, c)) {
            c.clear();
            continue;
        }
        finishPathCigar(c, refBases, refLength, path, len);
    }
}
