/*
 * Gives edges and their ends one total order, and joins or widens what candidates hold.
 * compareEdges builds on compareEnds, and sameEdge on compareEdges, so a changed order also
 * changes which edges count as equal. Ends have to be put in order with orderEnds first, or one
 * edge stored both ways round compares as two.
 */
#include "algo/sv/SvEdge.h"

#include <algorithm>
#include <tuple>
#include <utility>

bool operator<(const SvAlignedBlock& a, const SvAlignedBlock& b)
{
    return std::tie(a.queryStart, a.queryEnd, a.tid, a.refStart, a.refEnd) <
           std::tie(b.queryStart, b.queryEnd, b.tid, b.refStart, b.refEnd);
}

int compareEnds(const SvEdgeEnd& a, const SvEdgeEnd& b)
{
    if (a.tid != b.tid)
        return a.tid < b.tid ? -1 : 1;
    if (a.pos != b.pos)
        return a.pos < b.pos ? -1 : 1;
    if (a.plus != b.plus)
        return a.plus ? -1 : 1;
    return 0;
}

void SvEdge::orderEnds()
{
    if (compareEnds(end2, end1) < 0)
        std::swap(end1, end2);
}

bool SvEdge::sameEdge(const SvEdge& o) const
{
    return compareEdges(*this, o) == 0;
}

int compareEdges(const SvEdge& a, const SvEdge& b)
{
    if (int c = compareEnds(a.end1, b.end1))
        return c;
    if (int c = compareEnds(a.end2, b.end2))
        return c;
    if (a.dist_off != b.dist_off)
        return a.dist_off < b.dist_off ? -1 : 1;
    // False sorts first here, the reverse of the plus test in compareEnds.
    if (a.junction != b.junction)
        return a.junction ? 1 : -1;
    return 0;
}

std::string joinReadNames(const std::set<std::string>& reads)
{
    std::string out;
    for (const std::string& name : reads) {
        if (!out.empty())
            out += ',';
        out += name;
    }
    return out;
}

// Ends, reads and support stay as they are; generate_sv updates those itself.
void SvCandidate::widen(const SvCandidate& o)
{
    pos1Min = std::min(pos1Min, o.pos1Min);
    pos1Max = std::max(pos1Max, o.pos1Max);
    pos2Min = std::min(pos2Min, o.pos2Min);
    pos2Max = std::max(pos2Max, o.pos2Max);
}
