/*
 * Turns finished calls into VCF text lines, either one symbolic record or a pair of mated
 * breakends. Each writer formats straight to the stream it is given and moves the caller's
 * counter, so ids stay unique only while one counter serves the whole output. QUAL and FILTER come
 * from the same rounding, which keeps a score and its threshold comparable as integers.
 */
#include "algo/onco/sv/SvRecords.h"

#include <algorithm>

#include "algo/onco/sv/BreakpointRecord.h"
#include "algo/onco/sv/PackedSequence.h"
#include "algo/onco/sv/SvTables.h"
#include "readdata/FAHandle.h"

int svQual(double score)
{
    // The cast drops the fraction, so 29.5 gives 30 and 29.4 gives 29.
    return static_cast<int>(score + 0.5);
}

std::string svFilter(int qual, double threshold)
{
    const int t = static_cast<int>(threshold + 0.5);
    return qual >= t ? std::string("PASS") : "q" + std::to_string(t);
}

char storedBaseLetter(const BreakpointRecord& record, size_t offset, bool complement)
{
    const int code = packedBase(record.seq, offset);
    // Codes run A, C, G, T from 0 to 3, so 3 - code is the complement: C (1) becomes G (2).
    return "ACGT"[complement ? 3 - code : code];
}

const std::string& contigNameAt(const std::vector<std::string>& names, int32_t index)
{
    // The function returns a reference, so the empty name needs static storage to outlive the
    // call.
    static const std::string none;
    return index >= 0 && static_cast<size_t>(index) < names.size() ? names[static_cast<size_t>(index)] : none;
}

bool referenceBase(FAHandle* reference, const std::string& contig, uint32_t pos, char& base)
{
    char buf[1];
    // The range is 0-based and half-open, so position 1 reads [0, 1). Position 0 is refused first
    // because pos - 1 would wrap around.
    if (!reference || pos == 0 || reference->getSequence(contig.c_str(), pos - 1, pos, buf) <= 0)
        return false;
    base = buf[0];
    return true;
}

void writeImpreciseRecord(FILE* out, const char* svType, const std::string& contig, uint32_t p1, uint32_t p2,
                          uint32_t& counter, char refBase, bool echo, const std::string& mateContig)
{
    const uint64_t start = std::min(p1, p2);
    // Widened before the addition so that the largest uint32_t does not wrap to 0. Positions 500
    // and 200 give POS 200, END 501 and SVLEN 301.
    const uint64_t end = uint64_t(std::max(p1, p2)) + 1;
    const char* suffix = singleSampleOutput ? "" : "\t./.";
    const bool sameContig = mateContig == "=" || mateContig == contig;
    if (sameContig || echo) {
        FILE* to = sameContig ? out : stderr;
        const std::string contigs = sameContig ? contig : contig + "\t" + mateContig;
        std::fprintf(to,
                     "%s\t%llu\t.\t%c\t<%s>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=%s;SVLEN=%llu;SOMATIC;"
                     "CIEND=%d,%d;END=%llu\tGT\t./.%s\n",
                     contigs.c_str(), static_cast<unsigned long long>(start), refBase, svType, 100, -100, 100,
                     svType, static_cast<unsigned long long>(end - start), -100, 100,
                     static_cast<unsigned long long>(end), suffix);
    }
    ++counter;
}

namespace {

// "[contig:pos[" around a breakend position, before or after the sequence
// that joins it to the local base.
std::string bndAlt(bool mateBefore, char bracket, const std::string& mateContig, uint32_t matePos,
                   const std::string& inserted, char refBase)
{
    // Base G with inserted AC and mate chr2:500 gives "GAC[chr2:500[", or "[chr2:500[ACG" when the
    // mate comes before.
    const std::string mate = bracket + mateContig + ":" + std::to_string(matePos) + bracket;
    return mateBefore ? mate + inserted + refBase : refBase + inserted + mate;
}

void writeBndLine(FILE* out, const std::string& contig, uint32_t pos, uint32_t id, char refBase,
                  const std::string& alt, int qual, const std::string& filter, uint32_t mateId, uint32_t support,
                  int32_t depth)
{
    // Both operands are widened to signed 64 bits, so depth 12 with support 15 gives -3 and is
    // floored to 0.
    const int64_t refReads = std::max<int64_t>(int64_t(depth) - int64_t(support), 0);
    std::fprintf(out, "%s\t%u\tbnd_%u\t%c\t%s\t%d\t%s\tSVTYPE=BND;MATEID=bnd_%u;SOMATIC\tGT:AD\t./.:%lld,%u%s\n",
                 contig.c_str(), pos, id, refBase, alt.c_str(), qual, filter.c_str(), mateId,
                 static_cast<long long>(refReads), support, singleSampleOutput ? "" : "\t./.:.");
}

} // namespace

void writeBndPair(FILE* out, bool firstIsLeftClip, bool secondIsRightClip, const std::string& insertedSeq1,
                  const std::string& insertedSeq2, const std::string& contig1, double score, double threshold,
                  const std::string& contig2, uint32_t pos1, uint32_t pos2, char refBase1, char refBase2,
                  uint32_t support1, int32_t depth1, uint32_t support2, int32_t depth2, uint32_t& counter)
{
    const uint32_t n = counter;
    const int q = svQual(score);
    const std::string filter = svFilter(q, threshold);
    // Each ALT takes its side from its own end's clip and its bracket from the mate's. With both
    // flags false, chr1:100 gets "G[chr2:500[" and chr2:500 gets "]chr1:100]T", so the two lines
    // describe one junction.
    const std::string alt1 =
        bndAlt(firstIsLeftClip, secondIsRightClip ? ']' : '[', contig2, pos2, insertedSeq1, refBase1);
    const std::string alt2 =
        bndAlt(!secondIsRightClip, firstIsLeftClip ? '[' : ']', contig1, pos1, insertedSeq2, refBase2);
    writeBndLine(out, contig1, pos1, n, refBase1, alt1, q, filter, n + 1, support1, depth1);
    writeBndLine(out, contig2, pos2, n + 1, refBase2, alt2, q, filter, n, support2, depth2);
    counter += 2;
}
