/*
 * Streams SAM alignments and improves candidate breakpoints with them. For each mapped line the
 * reader splits the read name into kind, name and index, and apply sends the position to the
 * handler of that kind. One-sided kinds and soft clips are settled from a single line. Two-sided
 * kinds collect the left half's placements and choose a partner when a right half arrives, so all
 * left-half lines of a candidate must come before its right-half lines, with no other candidate's
 * left half of that kind in between.
 */
#include "algo/onco/sv/RealignHits.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "algo/onco/sv/BreakpointRecord.h"
#include "algo/onco/sv/EventCandidate.h"
#include "algo/onco/sv/SvTables.h"
#include "base/string_parse.h"

namespace {

// The numbers must agree with the values in realignPrefixKinds, which read passes to apply as
// plain ints.
enum RealignKind { KIND_SOFT_CLIP, KIND_DELDUP_SINGLE, KIND_INV_SINGLE, KIND_DELDUP_DOUBLE, KIND_INV_DOUBLE };

// Empty fields are kept, so two delimiters in a row give an empty part and empty text gives one
// empty part; the result is never an empty list.
std::vector<std::string> splitAt(const std::string& text, char delim)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(delim, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            return parts;
        from = at + 1;
    }
}

bool integerField(const std::string& text, int64_t lo, int64_t hi, int64_t& out)
{
    return parse_integer(text.c_str(), 10, lo, hi, out) == 0;
}

// Works in 64 bits so that the difference of two 32-bit positions cannot overflow.
int64_t distance(int64_t a, int64_t b)
{
    return a > b ? a - b : b - a;
}

// Everything one call keeps between lines.
class HitReader {
public:
    HitReader(const SelectedRecords& records, std::vector<CoverageFileMap>& maps,
              const std::vector<std::string>& prefixes, RealignHitLists& hits, std::vector<EventCandidate>& invSingle,
              std::vector<EventCandidate>& invDouble, std::vector<EventCandidate>& delDupSingle,
              std::vector<EventCandidate>& delDupDouble, uint32_t maxSVSize, bool crossContig)
        : records_(records), maps_(maps), prefixes_(prefixes), hits_(hits), invSingle_(invSingle),
          invDouble_(invDouble), delDupSingle_(delDupSingle), delDupDouble_(delDupDouble), maxSVSize_(maxSVSize),
          crossContig_(crossContig)
    {
    }

    int read(const std::string& path);

private:
    // Half-hit positions of the two-sided candidate index marker, by contig
    // and strand (0 reverse, 1 forward).
    struct HalfHits {
        // Starts at a number far beyond any ordinary list index, so the first left half is seen as
        // a new candidate.
        int64_t marker = kNoRealignHit;
        PartnerPositions positions;
    };

    // With exactly two coverage prefixes, inversions are chosen by coverage ratio; otherwise by
    // distance.
    bool twoSamples() const { return prefixes_.size() == 2; }
    std::vector<float> coverageAround(int64_t p, const std::string& contig)
    {
        // The window reaches 50 to either side and its low end stops at 0: p 200 gives 150 to 250,
        // p 30 gives 0 to 80.
        return coverageAcrossSamples(maps_, prefixes_, std::max<int64_t>(p, 50) - 50, p + 50, contig, contig);
    }
    // False when the name or index names no entry.
    bool apply(int kind, const std::string& name, int64_t index, bool reverse, const std::string& rname,
               int64_t pos, int64_t mapq);
    bool softClip(const std::string& name, int64_t index, const std::string& rname, int64_t pos, int64_t mapq);
    void inversionSingle(EventCandidate& e, int64_t pos);
    void deletionDouble(EventCandidate& e, bool leftHalf, int64_t index, bool reverse, const std::string& rname,
                        int64_t pos);
    void inversionDouble(EventCandidate& e, bool leftHalf, int64_t index, bool reverse, const std::string& rname,
                         int64_t pos);

    // These references point at the caller's containers, which are changed in place and must
    // outlive the reader.
    const SelectedRecords& records_;
    std::vector<CoverageFileMap>& maps_;
    const std::vector<std::string>& prefixes_;
    RealignHitLists& hits_;
    std::vector<EventCandidate>& invSingle_;
    std::vector<EventCandidate>& invDouble_;
    std::vector<EventCandidate>& delDupSingle_;
    std::vector<EventCandidate>& delDupDouble_;
    uint32_t maxSVSize_;
    bool crossContig_;

    HalfHits delDupHalves_;
    HalfHits invHalves_;
    // With two samples this replaces invHalves_.positions, while invHalves_.marker still tells
    // whose data it holds.
    PartnerCoverage invCoverage_;
    float invBestScore_ = 0;
};

int HitReader::read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "Unable to open realignment file %s\n", path.c_str());
        return -1;
    }
    std::string line;
    while (std::getline(in, line)) {
        // Files with CRLF line ends would otherwise leave the carriage return in the last field.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '@')
            continue;
        const std::vector<std::string> fields = splitAt(line, '\t');
        int64_t flag = 0, pos = 0, mapq = 0;
        // SAM has 11 mandatory fields. The count is tested first because the later terms index
        // into the list.
        const bool numbersOk = fields.size() >= 11 && integerField(fields[1], 0, 65535, flag) &&
                               integerField(fields[3], 0, INT32_MAX, pos) && integerField(fields[4], 0, 255, mapq);
        if (!numbersOk) {
            std::fprintf(stderr, "Wrong line from: %s:", path.c_str());
            for (const std::string& f : fields)
                std::fprintf(stderr, " %s", f.c_str());
            std::fprintf(stderr, "\n");
            return -1;
        }
        // Unmapped reads are dropped before their name is looked at, so a malformed name on one is
        // no error.
        if (flag & 0x4)
            continue;
        // Prefix before the first '_', index after the last: contig names
        // may hold '_' themselves.
        const std::string& qname = fields[0];
        // For x_chrUn_g1_7 the prefix is x, the name chrUn_g1 and the index 7. A name with a
        // single '_', such as x_7, has no middle part and ends the read with an error.
        const size_t first = qname.find('_'), last = qname.rfind('_');
        if (first == std::string::npos || first == last) {
            std::fprintf(stderr, "Wrong Qname:");
            for (const std::string& field : splitAt(qname, '_'))
                std::fprintf(stderr, " %s", field.c_str());
            std::fprintf(stderr, "\n");
            return -1;
        }
        const std::string prefix = qname.substr(0, first);
        auto kind = realignPrefixKinds.find(prefix);
        if (kind == realignPrefixKinds.end()) {
            std::fprintf(stderr, "Unrecognized SV prefix: %s\n", prefix.c_str());
            continue;
        }
        // A known prefix of a higher kind is not handled here and is passed over silently, unlike
        // an unknown one, which is reported.
        if (kind->second > KIND_INV_DOUBLE)
            continue;
        const bool reverse = flag & 0x10;
        const std::string& rname = fields[2];
        const std::string name = qname.substr(first + 1, last - first - 1);
        int64_t index = 0;
        const bool known = integerField(qname.substr(last + 1), 0, INT32_MAX, index) &&
                           apply(kind->second, name, index, reverse, rname, pos, mapq);
        if (!known) {
            std::fprintf(stderr, "No realignment candidate for read %s in %s\n", qname.c_str(), path.c_str());
            return -1;
        }
    }
    // getline ends the loop both at the end of the file and on a read error; bad() tells the
    // second case apart.
    if (in.bad()) {
        std::fprintf(stderr, "Error reading realignment file %s\n", path.c_str());
        return -1;
    }
    return 0;
}

template <class T>
T* entryAt(std::vector<T>& list, int64_t index)
{
    // Only the upper end is tested, since read accepts no negative index. The pointer holds until
    // the list is resized.
    return index < static_cast<int64_t>(list.size()) ? &list[static_cast<size_t>(index)] : nullptr;
}

bool HitReader::apply(int kind, const std::string& name, int64_t index, bool reverse, const std::string& rname,
                      int64_t pos, int64_t mapq)
{
    // Strict kinds use only forward alignments on the contig given in the read name. A skipped
    // alignment still counts as handled, so it does not stop the read.
    const bool strict = kind == KIND_DELDUP_SINGLE || kind == KIND_INV_SINGLE || (kind == KIND_SOFT_CLIP && !crossContig_);
    const bool skip = strict && (reverse || rname != name);
    switch (kind) {
    case KIND_SOFT_CLIP:
        // A skipped soft clip returns before its index is looked up, whereas the other kinds check
        // the index even when skipping.
        return skip || softClip(name, index, rname, pos, mapq);
    case KIND_DELDUP_SINGLE: {
        EventCandidate* e = entryAt(delDupSingle_, index);
        // pos2 only ever moves closer to pos1. With pos1 1000 and pos2 5000, a hit at 1800 is
        // taken, and a later one at 2500 is not, because 1500 is more than 800.
        if (e && !skip && distance(pos, e->pos1) < distance(e->pos2, e->pos1))
            e->pos2 = static_cast<int32_t>(pos);
        return e != nullptr;
    }
    case KIND_INV_SINGLE: {
        EventCandidate* e = entryAt(invSingle_, index);
        if (e && !skip)
            inversionSingle(*e, pos);
        return e != nullptr;
    }
    case KIND_DELDUP_DOUBLE: {
        EventCandidate* e = entryAt(delDupDouble_, index);
        // Any name other than L is handled as the right half.
        if (e)
            deletionDouble(*e, name == "L", index, reverse, rname, pos);
        return e != nullptr;
    }
    // read lets nothing above KIND_INV_DOUBLE through, so this branch serves that kind.
    default: {
        EventCandidate* e = entryAt(invDouble_, index);
        if (e)
            inversionDouble(*e, name == "L", index, reverse, rname, pos);
        return e != nullptr;
    }
    }
}

bool HitReader::softClip(const std::string& name, int64_t index, const std::string& rname, int64_t pos,
                         int64_t mapq)
{
    auto records = records_.find(name);
    auto hits = hits_.find(name);
    if (records == records_.end() || hits == hits_.end())
        return false;
    // records_ and hits_ run in parallel under the same contig and index; a null record counts as
    // no candidate.
    if (index >= static_cast<int64_t>(records->second.size()) || !records->second[static_cast<size_t>(index)])
        return false;
    RealignHit* h = entryAt(hits->second, index);
    if (!h)
        return false;
    const int64_t c = records->second[static_cast<size_t>(index)]->pos;
    const bool sameHere = rname == name;
    const bool sameKept = h->hitContig == name;
    // The first hit is taken whatever its contig. A hit on the record's own contig then replaces a
    // foreign one, and among own-contig hits the nearest to the record wins. For a record at 1000
    // with a foreign hit kept, an own hit at 9000 replaces it, one at 1200 replaces that, and
    // further foreign hits are ignored.
    if (h->hitPos == kNoRealignHit || (sameHere && !sameKept) ||
        (sameHere && sameKept && distance(pos, c) < distance(h->hitPos, c))) {
        h->hitPos = static_cast<int32_t>(pos);
        h->hitMapq = static_cast<int32_t>(mapq);
        h->hitContig = rname;
    }
    return true;
}

void HitReader::inversionSingle(EventCandidate& e, int64_t pos)
{
    // kind gives the direction in which p may lie from pos2. With kind -1, pos 900, len1 50 and
    // pos2 2000, p is 950 and v is 1050; a p beyond pos2 would make v negative and be refused.
    const int64_t p = pos + e.len1;
    const int64_t v = (p - e.pos2) * e.kind;
    if (v < 0 || v > maxSVSize_)
        return;
    if (twoSamples()) {
        std::vector<float> w = coverageAround(p, e.contig);
        const float r = coverageRatio(w);
        // The lower ratio wins. It is computed before w is moved into the candidate, and ratio1,
        // pos1 and the coverage change together so that they describe the same placement.
        if (r < e.ratio1) {
            e.ratio1 = r;
            e.pos1 = static_cast<int32_t>(p);
            (e.kind == -1 ? e.cov1 : e.cov2) = std::move(w);
        }
    } else if (v < int64_t(e.len1) - e.pos2 + e.pos1) {
        e.pos1 = static_cast<int32_t>(p);
    }
}

void HitReader::deletionDouble(EventCandidate& e, bool leftHalf, int64_t index, bool reverse,
                               const std::string& rname, int64_t pos)
{
    if (leftHalf) {
        // The junction is at the right end of a forward left half and at the left end of a reverse
        // one: 60 bases at 1000 give 1060 forward and 1000 reverse. The whole sequence length is
        // used, not the aligned part.
        const int64_t p = reverse ? pos : pos + static_cast<int64_t>(e.seq1.size());
        // The first left half of a new candidate throws away the previous one's placements;
        // further alignments of the same half add to them.
        if (index != delDupHalves_.marker) {
            delDupHalves_.positions.clear();
            delDupHalves_.marker = index;
        }
        delDupHalves_.positions[rname][reverse ? 0 : 1].push_back(static_cast<int32_t>(p));
        return;
    }
    // The halves kept belong to another candidate when this one's left
    // half was not mapped.
    if (index != delDupHalves_.marker)
        return;
    // Mirror image of the left half: the junction is at the start of a forward alignment and at
    // the end of a reverse one.
    const int64_t p = reverse ? pos + static_cast<int64_t>(e.seq2.size()) : pos;
    pickClosestConsistentPartner(e, delDupHalves_.positions, static_cast<int32_t>(p), !reverse, maps_, prefixes_,
                                 rname);
}

void HitReader::inversionDouble(EventCandidate& e, bool leftHalf, int64_t index, bool reverse,
                                const std::string& rname, int64_t pos)
{
    const int64_t n = static_cast<int64_t>(leftHalf ? e.seq1.size() : e.seq2.size());
    const int64_t o = leftHalf ? e.len1 : e.len2;
    // o is the junction's offset within the half as written, so a reverse alignment counts it from
    // the other end. With n 100, o 30 and pos 1000, forward gives 1030 and reverse 1070.
    const int64_t p = reverse ? pos + (n - o) : pos + o;
    const int strand = reverse ? 0 : 1;
    if (leftHalf) {
        if (index != invHalves_.marker) {
            if (twoSamples()) {
                invCoverage_.clear();
                // The score to beat begins at the candidate's present ratios and is set once per
                // candidate, at its first left half.
                invBestScore_ = e.ratio1 + e.ratio2;
            } else {
                invHalves_.positions.clear();
            }
            invHalves_.marker = index;
        }
        if (twoSamples()) {
            auto found = invCoverage_.find(rname);
            if (found == invCoverage_.end()) {
                // Both strands start from the candidate's own coverage, so a placement is recorded
                // only if its ratio is lower than the one already held.
                std::array<CoverageEntry, 2> fresh;
                fresh[0].coverage = e.cov1;
                fresh[1].coverage = e.cov1;
                found = invCoverage_.emplace(rname, std::move(fresh)).first;
            }
            CoverageEntry& entry = found->second[static_cast<size_t>(strand)];
            std::vector<float> w = coverageAround(p, rname);
            if (coverageRatio(entry.coverage) > coverageRatio(w)) {
                entry.coverage = std::move(w);
                entry.pos = static_cast<int32_t>(p);
            }
        } else {
            // Without two samples every placement is kept, and the choice waits for the right
            // half.
            invHalves_.positions[rname][static_cast<size_t>(strand)].push_back(static_cast<int32_t>(p));
        }
        return;
    }
    // No left half of this candidate was mapped, so there is nothing to pair with.
    if (index != invHalves_.marker)
        return;
    if (twoSamples())
        pickLowestRatioPartner(e, invCoverage_, invBestScore_, coverageAround(p, rname), static_cast<int32_t>(p),
                               strand, rname);
    else
        pickClosestConsistentPartner(e, invHalves_.positions, static_cast<int32_t>(p), !reverse, maps_, prefixes_,
                                     rname);
}

} // namespace

int readRealignmentHits(const std::string& samPath, const SelectedRecords& records,
                        std::vector<CoverageFileMap>& coverageMaps, const std::vector<std::string>& coveragePrefixes,
                        RealignHitLists& hits, std::vector<EventCandidate>& invSingle,
                        std::vector<EventCandidate>& invDouble, std::vector<EventCandidate>& delDupSingle,
                        std::vector<EventCandidate>& delDupDouble, uint32_t maxSVSize, bool crossContig)
{
    // A new reader for each call keeps half hits of one file from pairing with those of another.
    HitReader reader(records, coverageMaps, coveragePrefixes, hits, invSingle, invDouble, delDupSingle,
                     delDupDouble, maxSVSize, crossContig);
    return reader.read(samPath);
}
