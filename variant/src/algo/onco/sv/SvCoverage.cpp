/*
 * Averages per-position read counts over windows of raw count files and uses the ratio between two
 * samples to choose breakpoint partners. Each mean goes through the caller's map, which opens a
 * contig's file once and keeps its handle and size. The samples' means form one vector,
 * coverageRatio reduces it to a number, and the two pick functions move a candidate by it. A
 * missing file reads as coverage 0, while an I/O failure throws. Seeks and reads share the kept
 * handle, so two threads must not use one map at once.
 */
#include "algo/onco/sv/SvCoverage.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "algo/onco/sv/EventCandidate.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/errmsg.h"

namespace {

const Logger& logger()
{
    static const Logger log("VAdi");
    return log;
}

[[noreturn]] void failProcess(const std::string& path, int err)
{
    throw RuntimeError(ERRMSG_FORMAT("Failed to process coverage file %s: %s\n", path.c_str(), std::strerror(err)));
}

// Contig names come from file headers: one that names another folder names
// no coverage file.
bool safeContigName(const std::string& contig)
{
    return contig.find('/') == std::string::npos && contig.find("..") == std::string::npos;
}

} // namespace

CoverageFile& openCoverageFile(CoverageFileMap& map, const std::string& prefix, const std::string& contig)
{
    auto found = map.find(contig);
    if (found != map.end())
        return found->second;
    // The entry goes in before any check, so a missing file or a refused name is remembered with
    // size 0 and not looked up on disk again. The returned reference outlives later insertions, as
    // std::map does not move its nodes.
    CoverageFile& entry = map[contig];
    if (!safeContigName(contig)) {
        logger().log(Logger::WARN, ("no coverage file for contig name " + contig).c_str());
        return entry;
    }
    const std::string path = prefix + "_" + contig + ".bpu";
    if (access(path.c_str(), F_OK) != 0)
        return entry;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        // An entry left behind would pass for a missing file on the next call and turn the failure
        // into coverage 0.
        map.erase(contig);
        failProcess(path, errno);
    }
    entry.handle.reset(f, std::fclose);
    // Every read is one bulk read of its window; a buffer would only keep
    // stale bytes.
    std::setvbuf(f, nullptr, _IONBF, 0);
    off_t size = -1;
    if (fseeko(f, 0, SEEK_END) != 0 || (size = ftello(f)) < 0) {
        // errno is saved first: erasing the entry closes the file, and that may overwrite it.
        const int err = errno;
        map.erase(contig);
        failProcess(path, err);
    }
    entry.size = size;
    return entry;
}

float meanCoverage(CoverageFileMap& map, const std::string& prefix, int64_t start, int64_t end,
                   const std::string& contig)
{
    CoverageFile& file = openCoverageFile(map, prefix, contig);
    // Positions are 1-based, and the divisor below uses the clamped start: a window from -20 to 30
    // is averaged over the 29 positions 1 to 29.
    start = std::max<int64_t>(start, 1);
    if (start >= end)
        return 0;
    // A missing file holds 0 positions, so the next test returns before its null handle is used.
    const int64_t held = file.size / 4;
    if (start > held)
        return 0;
    // At least 1 here. With 100 positions held, a window from 91 to 111 reads 10 counts but is
    // still divided by 20, which makes the absent ones count as 0.
    const int64_t count = std::min(end, held + 1) - start;
    const std::string path = prefix + "_" + contig + ".bpu";
    FILE* f = file.handle.get();
    if (fseeko(f, static_cast<off_t>((start - 1) * 4), SEEK_SET) != 0)
        failProcess(path, errno);
    // Partners can lie a whole contig away: sum in slices, never holding
    // the window. Deep windows overflow 32 bits.
    constexpr int64_t kSlice = 1 << 18;
    std::vector<uint32_t> counts(static_cast<size_t>(std::min(count, kSlice)));
    uint64_t sum = 0;
    for (int64_t left = count; left > 0;) {
        const size_t n = static_cast<size_t>(std::min(left, kSlice));
        if (std::fread(counts.data(), 4, n, f) != n)
            throw RuntimeError(ERRMSG_FORMAT("Failed to read coverage file %s, corrupted/truncated file at offset %ld\n",
                                             path.c_str(), static_cast<long>(ftello(f))));
        for (size_t i = 0; i < n; ++i) {
            // Building the value byte by byte gives the same result on hosts of either byte order:
            // 2C 01 00 00 becomes 300.
            const uint8_t* b = reinterpret_cast<const uint8_t*>(&counts[i]);
            sum += uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        }
        left -= static_cast<int64_t>(n);
    }
    return static_cast<float>(sum) / static_cast<float>(end - start);
}

std::vector<float> coverageAcrossSamples(std::vector<CoverageFileMap>& maps, const std::vector<std::string>& prefixes,
                                         int64_t p1, int64_t p2, const std::string& contig1,
                                         const std::string& contig2)
{
    std::vector<float> coverage(prefixes.size(), -1.0f);
    if (contig2 != contig1 && contig2 != "=")
        return coverage;
    // maps must have at least as many elements as prefixes, with the same sample at the same
    // index.
    for (size_t i = 0; i < prefixes.size(); ++i)
        coverage[i] = meanCoverage(maps[i], prefixes[i], std::min(p1, p2), std::max(p1, p2), contig1);
    return coverage;
}

std::vector<float> coverageAroundPosition(std::vector<CoverageFileMap>& maps, const std::vector<std::string>& prefixes,
                                          int64_t p, const std::string& contig)
{
    // Position 1000 gives 950 to 1049; position 20 is cut at the contig's start and gives 1 to 69.
    return coverageAcrossSamples(maps, prefixes, std::max<int64_t>(p - 50, 1), p + 50, contig, contig);
}

float coverageRatio(const std::vector<float>& coverage)
{
    // Element 0 is the divisor and must be above 0, a test that NaN fails too. A 0 in element 1 is
    // a real result, ratio 0, and stays apart from the -1 for no ratio.
    if (coverage.size() != 2 || !(coverage[0] > 0) || coverage[1] < 0)
        return -1;
    return coverage[1] / coverage[0];
}

namespace {

// A tumor gain cannot have its first breakpoint before its second, nor a
// loss after it; no ratio rules nothing out.
bool directionAllows(float ratio, int64_t pos1, int64_t pos2)
{
    if (ratio < 0)
        return true;
    if (ratio > 1 && pos1 < pos2)
        return false;
    if (ratio < 1 && pos1 > pos2)
        return false;
    return true;
}

uint32_t distance(int64_t a, int64_t b)
{
    return static_cast<uint32_t>(a > b ? a - b : b - a);
}

} // namespace

void pickClosestConsistentPartner(EventCandidate& candidate, const PartnerPositions& positions, int32_t p,
                                  bool useSecondList, std::vector<CoverageFileMap>& maps,
                                  const std::vector<std::string>& prefixes, const std::string& contig)
{
    auto found = positions.find(contig);
    if (found == positions.end())
        return;
    const std::vector<int32_t>& list = found->second[useSecondList ? 1 : 0];
    // The candidate's present span is the bar to beat, so pos1 and pos2 must be set before the
    // call: 1000 and 5000 let in partners less than 4000 from p.
    uint32_t best = distance(candidate.pos2, candidate.pos1);
    for (int32_t d : list) {
        // Only a closer partner can be taken: the coverage between is read
        // for those alone (a far one may span the contig).
        if (distance(d, p) >= best)
            continue;
        const float ratio = coverageRatio(coverageAcrossSamples(maps, prefixes, d, p, contig, contig));
        // The list decides which end the partner becomes. With p 5000, partner 4000 and ratio 1.5,
        // the first list gives 5000 and 4000, which passes; the second gives 4000 and 5000, which
        // a gain rules out.
        const int32_t pos1 = useSecondList ? d : p;
        const int32_t pos2 = useSecondList ? p : d;
        if (!directionAllows(ratio, pos1, pos2))
            continue;
        candidate.pos1 = pos1;
        candidate.pos2 = pos2;
        candidate.contig = contig;
        best = distance(d, p);
    }
}

void pickLowestRatioPartner(EventCandidate& candidate, const PartnerCoverage& entries, float& bestScore,
                            const std::vector<float>& ratioVector, int32_t p, int direction,
                            const std::string& contig)
{
    const float r0 = coverageRatio(ratioVector);
    if (candidate.ratio2 <= r0)
        return;
    auto found = entries.find(contig);
    if (found == entries.end())
        return;
    const CoverageEntry& entry = found->second[direction == 0 ? 0 : 1];
    if (entry.pos == 2147483647)
        return;
    const int32_t c = entry.pos;
    // Direction 0 takes a partner after p, the other direction one before it; a partner at p
    // itself fits neither.
    if (direction == 0 ? !(c > p) : !(c < p))
        return;
    const float other = coverageRatio(entry.coverage);
    const float score = r0 + (other < 0 ? -1.0f : other);
    // Lower is better and a tie keeps the earlier choice: ratios 0.4 and 0.5 score 0.9 and replace
    // a best of 1.2. The new best goes back to the caller, so calls sharing bestScore compete with
    // each other.
    if (!(score < bestScore))
        return;
    bestScore = score;
    candidate.pos1 = c;
    candidate.pos2 = p;
    candidate.kind = direction;
    candidate.contig = contig;
    candidate.cov1 = entry.coverage;
    candidate.cov2 = ratioVector;
}
