/*
 * Tests whether clipped-read records at two breakpoints fit one inversion, deletion, duplication
 * or fusion, then writes the call or hands it on for realignment. Both callers first compare the
 * records' sequences exactly and return false, with nothing changed, when they disagree. On
 * agreement they store the junction sequences in the shared context, deactivate the records and
 * sum their support. Poorly mapped breakpoints then go to the caller's candidate lists, and the
 * others are written if their size is in range. A return of true therefore means that the records
 * are used up, not that a line was written.
 */
#include "algo/onco/sv/SvEventCalls.h"

#include <algorithm>
#include <set>

#include "algo/onco/sv/PackedSequence.h"
#include "algo/onco/sv/SvRecords.h"
#include "algo/onco/sv/SvTables.h"

namespace {

// Reads below this mean mapping quality are realigned, not trusted.
constexpr double kPoorMapq = 5.0;
// Largest breakpoint distance of records that show one junction.
constexpr int kMaxOverhang = 10;

// A missing record has mean 0 and so counts as poor, which lets the other record of that
// breakpoint decide alone in callInversion.
bool poorlyMapped(const BreakpointRecord* record)
{
    return meanMapq(record) < kPoorMapq;
}

// s[from, from + len) clamped to s.
std::string part(const std::string& s, long from, long len = -1)
{
    // A start past the end gives an empty string, and a negative len takes all that is left:
    // part("ACGTAC", 4, 5) is "AC".
    from = std::clamp<long>(from, 0, static_cast<long>(s.size()));
    const long room = static_cast<long>(s.size()) - from;
    return s.substr(static_cast<size_t>(from), static_cast<size_t>(len < 0 ? room : std::min(len, room)));
}

std::string anchored(const BreakpointRecord* r)
{
    return r ? anchoredSequence(*r) : std::string();
}

std::string clipped(const BreakpointRecord* r)
{
    return r ? clippedSequence(*r) : std::string();
}

// Whether `inner` read from offset innerFrom equals `outer` from outerFrom
// over len bytes; an empty or negative stretch agrees.
bool sameOver(const std::string& outer, long outerFrom, const std::string& inner, long innerFrom, long len)
{
    if (len <= 0)
        return true;
    // compare throws when an offset lies past the end. The callers cap len by what is left of both
    // strings, so such an offset comes with a len of 0 or less and has returned above.
    return outer.compare(static_cast<size_t>(outerFrom), static_cast<size_t>(len), inner,
                         static_cast<size_t>(innerFrom), static_cast<size_t>(len)) == 0;
}

// text lying so that it ends at offset end of outer agrees with outer where
// they overlap.
bool agreesEndingAt(const std::string& outer, const std::string& text, long end)
{
    end = std::min(end, static_cast<long>(outer.size()));
    // A 4-base text ending at 6 is compared with outer from 2 to 6. Ending at 3 it would start at
    // -1, so its first base is skipped and 3 bases are compared.
    const long start = end - static_cast<long>(text.size());
    const long from = std::max(start, 0L);
    return sameOver(outer, from, text, from - start, end - from);
}

// Offset of C along rc(A) where their overlap agrees, counted back from A's
// breakpoint; -1 when no placement agrees.
int placementCut(const std::string& A, const std::string& C, int a)
{
    // With one sequence missing there is nothing to compare. The result is then no failure but a
    // non-negative number, and the junctions are built from the sequence that exists.
    if (A.empty() || C.empty())
        return static_cast<int>(A.size()) - a;
    const std::string rcA = reverseComplement(A);
    // t is where A's breakpoint falls in rc(A); what lies before it is the reverse complement of
    // A's bases from a on. The placements tried all have C reaching over both sides of t, so the
    // cut is between 1 and C's length less 1. With A 10 long, a 6 and C 5 long, t is 4 and i runs
    // from 0 to 3.
    const long t = static_cast<long>(A.size()) - a;
    const long lenC = static_cast<long>(C.size());
    for (long i = t - lenC + 1; i <= t - 1; ++i) {
        const long fromA = std::max(i, 0L);
        const long fromC = std::max(-i, 0L);
        const long len = std::min(lenC - fromC, static_cast<long>(rcA.size()) - fromA);
        if (len < 0)
            continue;
        // The first agreement wins, which is the one with the largest cut: t 4 and i 1 return 3,
        // the number of C's bases before the breakpoint. Repeats may allow later placements, and
        // these are not looked at.
        if (sameOver(rcA, fromA, C, fromC, len))
            return static_cast<int>(t - i);
    }
    return -1;
}

} // namespace

double meanMapq(const BreakpointRecord* record)
{
    if (!record || record->supportReads == 0)
        return 0;
    return static_cast<double>(record->mapqSum) / static_cast<double>(record->supportReads);
}

int sumSupport(const std::vector<MergeGroup>& groups, const RecordLists& records,
               std::initializer_list<const BreakpointRecord*> given)
{
    // Records of one group share its total, so the group is counted once however many of them are
    // given: two records of a group whose members have 5 and 7 reads add 12, not 24. The active
    // state is not consulted, so callers may deactivate first.
    int total = 0;
    std::set<int32_t> seen;
    for (const BreakpointRecord* r : given) {
        if (!r)
            continue;
        if (r->group < 0)
            total += static_cast<int>(r->supportReads);
        else
            seen.insert(r->group);
    }
    for (int32_t g : seen) {
        // Members are found by contig and index, so the lists must keep the order they had when
        // the groups were made.
        for (const RecordKey& key : groups[static_cast<size_t>(g)].members) {
            auto list = records.find(key.contig);
            if (list != records.end() && key.index >= 0 && static_cast<size_t>(key.index) < list->second.size())
                total += static_cast<int>(list->second[static_cast<size_t>(key.index)].supportReads);
        }
    }
    return total;
}

bool assembleInversionJunctions(const std::string& A, const std::string& B, const std::string& C,
                                const std::string& D, int a, int b, int c, int d, std::string& J1, std::string& J2,
                                int& split1, int& split2, bool primary)
{
    // Both cuts are found before any output is set, so a return of false leaves J1, J2 and the
    // splits as they were.
    const int cutA = placementCut(A, C, a);
    if (cutA < 0)
        return false;
    const int cutB = placementCut(B, D, b);
    if (cutB < 0)
        return false;
    const int lenA = static_cast<int>(A.size()), lenB = static_cast<int>(B.size());
    const int lenC = static_cast<int>(C.size()), lenD = static_cast<int>(D.size());

    if (!A.empty() && !C.empty()) {
        if (primary) {
            // A gives its bases up to the breakpoint and C, reversed, the far side in place of A's
            // own clip. The other branch builds the reverse complement of the same junction, so
            // the split is then counted from C's end.
            J1 = part(A, 0, a) + reverseComplement(part(C, 0, cutA));
            split1 = a;
        } else {
            J1 = part(C, 0, cutA) + reverseComplement(part(A, 0, a));
            split1 = cutA;
        }
    } else if (C.empty()) {
        // A lone sequence already spans the junction. Reversing it mirrors the split: 100 bases
        // split at 60 become split at 40.
        J1 = primary ? A : reverseComplement(A);
        split1 = primary ? a : lenA - a;
    } else {
        J1 = primary ? reverseComplement(C) : C;
        split1 = primary ? lenC - c : c;
    }

    if (!B.empty() && !D.empty()) {
        if (primary) {
            // J2 is the mirror case: B and D count from the breakpoint to their ends. With B 100
            // long and b 40, the reversed part has 60 bases, and that is the split.
            J2 = reverseComplement(part(B, b)) + part(D, cutB);
            split2 = lenB - b;
        } else {
            J2 = reverseComplement(part(D, cutB)) + part(B, b);
            split2 = lenD - cutB;
        }
    } else if (D.empty()) {
        J2 = primary ? reverseComplement(B) : B;
        split2 = primary ? lenB - b : b;
    } else {
        J2 = primary ? D : reverseComplement(D);
        split2 = primary ? d : lenD - d;
    }
    return true;
}

namespace {

// The full path: both breakpoints show both clips within the overhang, and
// each clip reads as the inverted far side.
bool fourRecordJunctions(const BreakpointRecord& Lx, const BreakpointRecord& Rx, const BreakpointRecord& Ly,
                         const BreakpointRecord& Ry, int dX, int dY, std::string& J1, std::string& J2, int& split1,
                         int& split2)
{
    // Each clip, reverse complemented, must match the anchored bases of the same-side record at
    // the other breakpoint. Left clips are laid from the overhang onwards, right clips so that
    // they end the overhang before the anchored end.
    const std::string aLx = anchored(&Lx), aRx = anchored(&Rx), aLy = anchored(&Ly), aRy = anchored(&Ry);
    const std::string rcLx = reverseComplement(clipped(&Lx)), rcRx = reverseComplement(clipped(&Rx));
    const std::string rcLy = reverseComplement(clipped(&Ly)), rcRy = reverseComplement(clipped(&Ry));
    const long sizeLx = static_cast<long>(aLx.size()), sizeLy = static_cast<long>(aLy.size());
    if (!sameOver(aLy, dY, rcLx, 0, std::min(static_cast<long>(rcLx.size()), sizeLy - dY)))
        return false;
    if (!agreesEndingAt(aRy, rcRx, static_cast<long>(Ry.anchoredLen) - dY))
        return false;
    if (!sameOver(aLx, dX, rcLy, 0, std::min(static_cast<long>(rcLy.size()), sizeLx - dX)))
        return false;
    if (!agreesEndingAt(aRx, rcRy, static_cast<long>(Rx.anchoredLen) - dX))
        return false;
    // The overhang is the stretch that the right and left anchored sequences both cover, so it is
    // cut from each: 80 anchored bases with dX 3 split J1 at 77. The floor of 0 matters because
    // part reads a negative length as "to the end".
    split1 = std::max(static_cast<int>(Rx.anchoredLen) - dX, 0);
    J1 = part(aRx, 0, split1) + reverseComplement(part(aRy, 0, static_cast<long>(Ry.anchoredLen) - dY));
    J2 = reverseComplement(part(aLx, dX)) + part(aLy, dY);
    split2 = std::max(static_cast<int>(sizeLx) - dX, 0);
    return true;
}

// A right record's clip follows its anchored bases and a left record's clip precedes them. The
// breakpoint is thus at anchoredLength in this string and at clippedLength in fullLeft; a null
// record gives an empty string and 0.
std::string fullRight(const BreakpointRecord* r)
{
    return anchored(r) + clipped(r);
}

std::string fullLeft(const BreakpointRecord* r)
{
    return clipped(r) + anchored(r);
}

int anchoredLength(const BreakpointRecord* r)
{
    return r ? r->anchoredLen : 0;
}

int clippedLength(const BreakpointRecord* r)
{
    return r ? r->clippedLen : 0;
}

bool withinOverhang(int d)
{
    return d >= 0 && d <= kMaxOverhang;
}

} // namespace

bool callInversion(std::vector<BreakpointRecord>& records, size_t i, size_t j, const std::string& contig,
                   EventCallContext& ctx, const char* svType, bool singleX, bool singleY,
                   std::vector<EventCandidate>& singleList, std::vector<EventCandidate>& pairedList,
                   uint32_t minSize, uint32_t maxSize, bool echo, int maxGap)
{
    // Two lone records can show the same junction of an inversion only if they are clipped on the
    // same side.
    if (singleX && singleY && records[i].side != records[j].side)
        return false;
    BreakpointRecord *Lx = nullptr, *Rx = nullptr, *Ly = nullptr, *Ry = nullptr;
    auto assign = [&](size_t k, bool single, BreakpointRecord*& L, BreakpointRecord*& R) {
        // Unless single is set, the caller guarantees that the next record exists and is the
        // opposite side of the same breakpoint.
        BreakpointRecord* other = single ? nullptr : &records[k + 1];
        if (records[k].side == 'L') {
            L = &records[k];
            R = other;
        } else {
            R = &records[k];
            L = other;
        }
    };
    assign(i, singleX, Lx, Rx);
    assign(j, singleY, Ly, Ry);
    // No source for the REF base.
    if (!Lx && !Ly)
        return false;
    // The -1 for a lone record passes the gap test when maxGap is at least 1, yet fails
    // withinOverhang, which steers it to the partial assembly. The subtraction is done in 64 bits
    // so that a left record after the right one gives a negative number.
    const int dX = Lx && Rx ? static_cast<int>(int64_t(Rx->pos) - int64_t(Lx->pos)) : -1;
    const int dY = Ly && Ry ? static_cast<int>(int64_t(Ry->pos) - int64_t(Ly->pos)) : -1;
    if (dX < -maxGap || dX > maxGap || dY < -maxGap || dY > maxGap)
        return false;

    std::string J1, J2;
    int split1 = 0, split2 = 0;
    if (withinOverhang(dX) && withinOverhang(dY) && Lx && Rx && Ly && Ry) {
        if (!fourRecordJunctions(*Lx, *Rx, *Ly, *Ry, dX, dY, J1, J2, split1, split2))
            return false;
    } else if (withinOverhang(dX) || withinOverhang(dY) || singleX || singleY) {
        // The breakpoint whose distance is within the overhang leads as A and B. When X is not, Y
        // leads and primary is false, which flips the result back, so in both cases J1 and J2
        // start with X's side and end with Y's.
        const bool ok = !withinOverhang(dX)
                            ? assembleInversionJunctions(fullRight(Ry), fullLeft(Ly), fullRight(Rx), fullLeft(Lx),
                                                         anchoredLength(Ry), clippedLength(Ly), anchoredLength(Rx),
                                                         clippedLength(Lx), J1, J2, split1, split2, false)
                            : assembleInversionJunctions(fullRight(Rx), fullLeft(Lx), fullRight(Ry), fullLeft(Ly),
                                                         anchoredLength(Rx), clippedLength(Lx), anchoredLength(Ry),
                                                         clippedLength(Ly), J1, J2, split1, split2, true);
        if (!ok)
            return false;
    } else {
        return false;
    }

    // From here on the call is accepted. The checks that can return false must stay above this
    // point, or a refused pair would leave sequences behind and lose its records.
    ctx.supportSequences.push_back({J1, split1});
    ctx.supportSequences.push_back({J2, split2});
    const int32_t P1 = static_cast<int32_t>((Lx ? Lx : Rx)->pos);
    const int32_t P2 = static_cast<int32_t>((Ly ? Ly : Ry)->endPos) - 1;
    for (BreakpointRecord* r : {Lx, Rx, Ly, Ry})
        if (r)
            deactivate(*r, ctx.groups);
    const int support = sumSupport(ctx.groups, ctx.records, {Lx, Rx, Ly, Ry});
    const std::vector<float> cov1 = coverageAroundPosition(ctx.coverage, ctx.prefixes, P1, contig);
    const std::vector<float> cov2 = coverageAroundPosition(ctx.coverage, ctx.prefixes, P2, contig);
    const float ratio1 = coverageRatio(cov1), ratio2 = coverageRatio(cov2);
    char refBase = 'N';
    if (Lx) {
        const std::string a = anchored(Lx);
        if (!a.empty())
            refBase = a[0];
    } else {
        // Ly is set here, since the call needs one left record. Its reversed clip covers the start
        // of X's left side, so the complement of the clip's last base stands in for Lx's first
        // base.
        const std::string c = clipped(Ly);
        if (!c.empty())
            refBase = complementBase(c.back());
    }

    // One well-mapped record is enough to keep a breakpoint out of realignment.
    const bool poorX = poorlyMapped(Lx) && poorlyMapped(Rx);
    const bool poorY = poorlyMapped(Ly) && poorlyMapped(Ry);
    if (poorX || poorY) {
        EventCandidate e;
        e.contig = contig;
        e.support = support;
        e.mapq1 = meanMapq(Lx);
        e.mapq2 = meanMapq(Rx);
        e.mapq3 = meanMapq(Ly);
        e.mapq4 = meanMapq(Ry);
        e.cov1 = cov1;
        e.cov2 = cov2;
        e.refBase = refBase;
        // Both junctions are cut and rejoined into the uninverted sequence around each breakpoint.
        // The join lies at split1 in xSide and at tail1 in ySide: a J1 of 150 bases split at 80
        // gives 80 and 70.
        const std::string xSide = part(J1, 0, split1) + reverseComplement(part(J2, 0, split2));
        const std::string ySide = reverseComplement(part(J1, split1)) + part(J2, split2);
        const int32_t tail1 = static_cast<int32_t>(J1.size()) - split1;
        if (poorX && poorY) {
            e.seq1 = xSide;
            e.seq2 = ySide;
            e.pos1 = P1;
            e.pos2 = P2;
            e.kind = 0;
            e.len1 = split1;
            e.len2 = tail1;
            e.ratio1 = ratio1;
            e.ratio2 = ratio2;
            pairedList.push_back(std::move(e));
        } else if (poorY) {
            // For a single candidate pos1 and seq1 describe the breakpoint to realign and pos2 the
            // well-mapped one; kind is 1 when that is Y and -1 when it is X.
            e.seq1 = ySide;
            e.pos1 = P2;
            e.pos2 = P1;
            e.kind = 1;
            e.len1 = tail1;
            e.ratio1 = ratio2;
            singleList.push_back(std::move(e));
        } else {
            e.seq1 = xSide;
            e.pos1 = P1;
            e.pos2 = P2;
            e.kind = -1;
            e.len1 = split1;
            e.ratio1 = ratio1;
            singleList.push_back(std::move(e));
        }
        return true;
    }
    // Both ends count: 1000 and 1499 give 500. The size limits apply to direct calls alone, as the
    // realignment candidates have returned above.
    const int64_t span = int64_t(P2) - int64_t(P1) + 1;
    const uint64_t size = static_cast<uint64_t>(span < 0 ? -span : span);
    if (size >= minSize && size <= maxSize)
        writeImpreciseRecord(ctx.out, svType, contig, static_cast<uint32_t>(P1), static_cast<uint32_t>(P2),
                             ctx.counter, refBase, echo, "=");
    return true;
}

bool callDeletionOrDuplication(BreakpointRecord& R, BreakpointRecord& L, const std::string& contigR,
                               const std::string& contigL, EventCallContext& ctx,
                               std::vector<EventCandidate>& singleList, std::vector<EventCandidate>& pairedList,
                               bool realign, uint32_t minSize, uint32_t maxSize)
{
    if (!isActive(R, ctx.groups) || !isActive(L, ctx.groups) || R.side != 'R' || L.side != 'L')
        return false;
    const std::string anchoredR = anchored(&R), anchoredL = anchored(&L), clippedL = clipped(&L);
    const std::string SR = anchoredR + clipped(&R);
    const std::string SL = clippedL + anchoredL;
    // Laid at offset diff of SR, SL has its breakpoint exactly on R's. With 60 anchored bases in R
    // and a 20-base clip in L, diff is 40.
    const long diff = static_cast<long>(R.anchoredLen) - static_cast<long>(clippedL.size());
    int shift = -1;
    // Each step moves SL one base to the left, to allow for bases that both sides share at the
    // junction: shift 3 starts it at 37. The whole overlap must agree without a mismatch, and the
    // smallest shift that does so is kept.
    for (int s = 0; s <= kMaxOverhang && shift < 0; ++s) {
        const long fromR = std::max(diff - s, 0L), fromL = std::max(s - diff, 0L);
        const long len = std::min(static_cast<long>(SL.size()) - fromL, static_cast<long>(SR.size()) - fromR);
        if (len >= 0 && sameOver(SR, fromR, SL, fromL, len))
            shift = s;
    }
    if (shift < 0)
        return false;

    deactivate(R, ctx.groups);
    deactivate(L, ctx.groups);
    ctx.supportSequences.push_back({anchoredR + anchoredL, static_cast<int32_t>(R.anchoredLen)});
    const char refBase = anchoredL.empty() ? 'N' : anchoredL[0];
    // Support comes from R, or its whole group; L's reads are not added.
    const int support = sumSupport(ctx.groups, ctx.records, {&R});

    const bool poorR = poorlyMapped(&R), poorL = poorlyMapped(&L);
    if (realign && (poorR || poorL)) {
        EventCandidate e;
        e.contig = contigR;
        e.support = support;
        e.refBase = refBase;
        // The shared bases travel with the candidate as a negative number, so a shift of 3 is
        // stored as -3.
        e.len1 = -shift;
        e.mapq1 = meanMapq(&R);
        e.mapq3 = meanMapq(&L);
        e.kind = 1;
        e.pos1 = static_cast<int32_t>(R.pos);
        e.pos2 = static_cast<int32_t>(L.pos);
        // Unlike in callInversion, pos1 is here the well-mapped position, while seq1 is the
        // anchored sequence of the poorly mapped record. Code reading singleList has to know which
        // caller filled it.
        if (!poorR) {
            e.seq1 = anchoredL;
            singleList.push_back(std::move(e));
        } else if (!poorL) {
            e.seq1 = anchoredR;
            e.pos1 = static_cast<int32_t>(L.pos);
            e.pos2 = static_cast<int32_t>(R.pos);
            e.kind = -1;
            singleList.push_back(std::move(e));
        } else {
            e.seq1 = anchoredR;
            e.seq2 = anchoredL;
            pairedList.push_back(std::move(e));
        }
        return true;
    }

    // The shared bases are already part of R's side, so the far side resumes that much later. R at
    // 1000, L at 1499 and shift 2 give an end of 1502, a size of 502 and a written range of 1000
    // to 1501.
    const int64_t end = int64_t(L.pos) + 1 + shift;
    const char* type = svTypeNames[SV_FUS];
    if (contigL == contigR || contigL == "=") {
        const int64_t span = end - int64_t(R.pos);
        const uint64_t size = static_cast<uint64_t>(span < 0 ? -span : span);
        if (size < minSize || size > maxSize)
            return true;
        // R before L skips the bases between them, a deletion; otherwise the junction leads back
        // and repeats them. R at 2000, L at 1500 and shift 0 give a duplication of size 499,
        // written as 1501 to 1999.
        type = R.pos < L.pos ? svTypeNames[SV_DEL] : svTypeNames[SV_DUP];
    }
    writeImpreciseRecord(ctx.out, type, contigR, static_cast<uint32_t>(std::min<int64_t>(R.pos, end)),
                         static_cast<uint32_t>(std::max<int64_t>(R.pos, end) - 1), ctx.counter, refBase, true, "=");
    return true;
}
