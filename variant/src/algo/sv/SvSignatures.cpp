// Stage 0: reads reduced to aligned blocks during the walk, then turned into
// edge signatures read by read.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "algo/sv/LongReadSv.h"
#include "algo/sv/SvFileOutput.h"
#include "algo/sv/SvStageFiles.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/Read.h"

namespace {

// Indexed by the numeric operation code, 0 to 9, so the order of the letters matters;
// parseAlignment rejects larger codes before it looks a letter up.
constexpr char kCigarLetters[] = "MIDNSHP=XB";

[[noreturn]] void cigarError(const char* what, const char* readName)
{
    throw RuntimeError(ERRMSG_FORMAT("%s, at read \"%s\"\n", what, readName));
}

// Every signature edge is built here, so that orderEnds runs once both ends are set and callers
// may pass the ends in read order.
SvEdge edge(SvEdgeEnd a, SvEdgeEnd b, int32_t distOff, bool junction)
{
    SvEdge e;
    e.end1 = a;
    e.end2 = b;
    e.dist_off = distOff;
    e.junction = junction;
    e.orderEnds();
    return e;
}

void emit(std::deque<SvEdgeSignature>& out, const SvEdge& e, const std::string& name)
{
    SvEdgeSignature sig;
    // Copies just the edge part of the signature through its base class; the read name is set
    // separately.
    static_cast<SvEdge&>(sig) = e;
    sig.name = name;
    out.push_back(std::move(sig));
}

// The segment and indel signatures of one alignment record.
void recordSignatures(const LongReadSV::Param& param, const SvReadAlignment& aln, std::deque<SvEdgeSignature>& out)
{
    const size_t k = aln.blocks.size();
    for (size_t j = 0; j < k; ++j) {
        const SvAlignedBlock& b = aln.blocks[j];
        // Only a segment with a breakpoint on both sides: a neighbour block
        // or a clip long enough to count.
        if ((j > 0 || b.queryStart >= param.min_sv_size) &&
            (j + 1 < k || b.queryEnd <= aln.readLength - param.min_sv_size))
            emit(out,
                 edge({b.tid, b.refStart, b.reverse()}, {b.tid, b.refEnd, !b.reverse()}, b.queryEnd - b.queryStart,
                      false),
                 aln.name);
    }
    for (size_t j = 1; j < k; ++j) {
        const SvAlignedBlock& p = aln.blocks[j - 1];
        const SvAlignedBlock& n = aln.blocks[j];
        // Joins the end of one block to the start of the next in read order. The offset is the
        // read sequence between them: about 0 for a deletion, 80 for an 80-base insertion,
        // negative when the blocks overlap on the read.
        emit(out, edge({p.tid, p.refEnd, !p.reverse()}, {n.tid, n.refStart, n.reverse()}, n.queryStart - p.queryEnd, true),
             aln.name);
    }
}

// The record's whole span, from its first to its last block, in place of its
// first block.
SvAlignedBlock spanOf(SvReadAlignment& aln)
{
    // Overwrites the first block, so recordSignatures has to see the record before this runs.
    // Blocks 1000-1500 (read 0-500) and 1800-2300 (read 500-1000) give the span 1000-2300 (read
    // 0-1000).
    SvAlignedBlock span = aln.blocks.front();
    span.refEnd = aln.blocks.back().refEnd;
    span.queryEnd = aln.blocks.back().queryEnd;
    if (span.queryEnd < span.queryStart) {
        std::swap(span.queryStart, span.queryEnd);
        std::swap(span.refStart, span.refEnd);
    }
    aln.blocks.front() = span;
    return span;
}

} // namespace

// Walks the CIGAR once, with q as the read position and r as the reference position, and opens a
// new block at each large gap. Returns false with no blocks when the record has nothing usable; a
// malformed CIGAR throws instead.
bool parseAlignment(const LongReadSV::Param& param, int32_t tid, const Read& read, SvReadAlignment& out)
{
    out.blocks.clear();
    const char* name = read.name ? read.name : "";
    if (read.n_cigar <= 0)
        return false;
    if (read.n_cigar > 65535)
        cigarError("SAM parsing error: Too many CIGAR operations", name);
    int32_t q = 0;
    uint32_t r = read.pos;
    for (int32_t i = 0; i < read.n_cigar; ++i) {
        // The low four bits hold the operation and the rest its length: 1604 is 100 * 16 + 4, that
        // is 100S.
        const uint32_t word = read.cigar[i];
        const uint32_t op = word & 0xf;
        const uint32_t n = word >> 4;
        if (op > 9)
            cigarError("SAM parsing error: Unrecognized CIGAR operator", name);
        switch (op) {
        // Hard clips advance q as soft clips do, so positions refer to the full read and collect
        // can compare them between records of one read.
        case 1: // I
        case 4: // S
        case 5: // H
            q += static_cast<int32_t>(n);
            break;
        case 2: // D
            r += n;
            break;
        case 0: // M
        case 7: // =
        case 8: // X
            // Gaps below min_sv_size on both axes are absorbed. With a minimum of 50, 100M10D100M
            // from 1000 gives one block 1000-1210, while 100M60D100M gives two. Each gap is
            // measured from the end of the previous aligned operation, so several small ones do
            // not add up.
            if (!out.blocks.empty() &&
                std::llabs(static_cast<int64_t>(r) - out.blocks.back().refEnd) < param.min_sv_size &&
                std::llabs(static_cast<int64_t>(q) - out.blocks.back().queryEnd) < param.min_sv_size) {
                out.blocks.back().refEnd = r + n;
                out.blocks.back().queryEnd = q + static_cast<int32_t>(n);
            } else {
                out.blocks.push_back({tid, r, r + n, q, q + static_cast<int32_t>(n)});
            }
            r += n;
            q += static_cast<int32_t>(n);
            break;
        // Gives up the whole record, dropping the blocks found so far, rather than keep a partial
        // alignment.
        default: // N, P, B
            std::fprintf(stderr, "Read %s Unhandled CIGAR operator %c op %d\n", name, kCigarLetters[op],
                         static_cast<int>(op));
            std::fputs("SAM parsing warning: Unhandled CIGAR operator \n", stderr);
            out.blocks.clear();
            return false;
        }
    }
    // Has to follow the whole walk, as the strand flip below subtracts from the full length,
    // trailing clips included.
    out.readLength = q;
    // Flag 0x10 marks a reverse-strand record, whose CIGAR runs against the read. In a read of
    // 1000, query 100-400 becomes 900-600 here; the next loop turns it into 600-900 and swaps the
    // reference ends, so refStart is then the larger one.
    if (read.flag & 0x10) {
        for (SvAlignedBlock& b : out.blocks) {
            b.queryStart = out.readLength - b.queryStart;
            b.queryEnd = out.readLength - b.queryEnd;
        }
    }
    for (SvAlignedBlock& b : out.blocks) {
        if (b.queryEnd < b.queryStart) {
            std::swap(b.queryStart, b.queryEnd);
            std::swap(b.refStart, b.refEnd);
        }
    }
    // recordSignatures joins neighbouring blocks and spanOf takes the first and last as the
    // record's ends, so both depend on this order.
    if (out.blocks.size() > 1)
        std::sort(out.blocks.begin(), out.blocks.end());
    out.name = name;
    return !out.blocks.empty();
}

// Turns the gathered alignments into signatures, one read name at a time, first within each record
// and then between records. Empties the alignment list at the end; the signatures stay in algo.
void collect(LongReadSV& algo)
{
    const LongReadSV::Param& param = algo.param;
    std::deque<SvReadAlignment>& list = algo.alignments;
    // Stable, so the records of one read keep the walk's order and the output
    // does not depend on the thread count.
    std::stable_sort(list.begin(), list.end(),
                     [](const SvReadAlignment& a, const SvReadAlignment& b) { return a.name < b.name; });
    std::vector<SvAlignedBlock> spans;
    for (size_t i = 0; i < list.size();) {
        size_t e = i + 1;
        while (e < list.size() && list[e].name == list[i].name)
            ++e;
        spans.clear();
        for (size_t a = i; a < e; ++a)
            recordSignatures(param, list[a], algo.signatures);
        // A separate loop after the signatures, because spanOf replaces the first block that
        // recordSignatures reads.
        for (size_t a = i; a < e; ++a)
            spans.push_back(spanOf(list[a]));
        std::stable_sort(spans.begin(), spans.end());
        for (size_t a = 0; a < spans.size(); ++a) {
            // Tries all pairs of the read's records, not just neighbours, so a record may be
            // joined to several others that start near its end.
            for (size_t c = a + 1; c < spans.size(); ++c) {
                const SvAlignedBlock& x = spans[a];
                const SvAlignedBlock& y = spans[c];
                // With a limit of 50, a record ending at 4000 joins one starting at 4030 (offset
                // 30) or at 3980 (offset -20), but not one at 4100.
                if (std::llabs(static_cast<int64_t>(x.queryEnd) - y.queryStart) > param.max_bnd_off_dist)
                    continue;
                emit(algo.signatures,
                     edge({x.tid, x.refEnd, !x.reverse()}, {y.tid, y.refStart, y.reverse()}, y.queryStart - x.queryEnd,
                          true),
                     list[i].name);
            }
        }
        i = e;
    }

    if (param.stage == 0 || (param.stage == -1 && param.debug != 0)) {
        SvFileOutput sigFile(algo.signature, algo.name(), "signature file");
        for (const SvEdgeSignature& sig : algo.signatures) {
            printSignature(sig, sigFile.file(), algo.contigs);
            std::fputc('\n', sigFile.file());
        }
        SvFileOutput alignFile(algo.signature + ".align", algo.name(), "alignment file");
        int index = 0;
        for (size_t a = 0; a < list.size(); ++a) {
            // Restarts at 0 when the name changes; this works because the list is still sorted by
            // name.
            index = a > 0 && list[a].name == list[a - 1].name ? index + 1 : 0;
            printAlignmentLine(list[a], index, alignFile.file());
        }
        // Both files are committed after both have been printed, so an exception on the way leaves
        // neither committed.
        sigFile.commit();
        alignFile.commit();
    }
    list.clear();
}
