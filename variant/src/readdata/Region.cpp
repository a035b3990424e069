/*
 * Turns interval text into zero-based half-open regions and back, and tidies lists of them per
 * contig. parse_region_list cuts a list at its commas, gives each piece to Region::parse and files
 * the result under its contig; merge_region_map then sorts and joins each contig's vector. Parsing
 * writes into the caller's buffer and copies nothing, so a region from Region::parse alone is good
 * only as long as that text.
 */
#include "readdata/Region.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/errmsg.h"

const char* const NO_COOR_CONTIG = "NO_COOR";

bool isNoCoor(const char* contig)
{
    return contig && std::strcmp(contig, NO_COOR_CONTIG) == 0;
}

namespace {

// NUM_NONE means no digits were found, which open forms such as "chr1:" and "chr1:100-" allow;
// NUM_BAD always refuses the text.
enum NumberResult { NUM_NONE, NUM_OK, NUM_BAD };

// An unsigned decimal position after optional blanks. A sign or a value past
// 32 bits is bad rather than wrapped into some other position.
NumberResult readPosition(const char*& p, uint32_t& value)
{
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '-' || *p == '+')
        return std::isdigit(static_cast<unsigned char>(p[1])) ? NUM_BAD : NUM_NONE;
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return NUM_NONE;
    uint64_t v = 0;
    // Testing after each digit keeps v below 4.3e10 before it is refused, so the 64-bit value
    // cannot overflow however long the number is.
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > Region::END_OF_CONTIG)
            return NUM_BAD;
    }
    value = static_cast<uint32_t>(v);
    return NUM_OK;
}

} // namespace

bool Region::parse(Region& region, char* text)
{
    region.contig = text;
    region.start = 1;
    region.end = END_OF_CONTIG;
    char* colon = std::strrchr(text, ':');
    if (!colon) {
        region.start = 0;
        return true;
    }
    const size_t name_len = static_cast<size_t>(colon - text);
    // For NO_COOR whatever follows the colon is dropped unread, as unmapped reads have no
    // positions.
    if (name_len == std::strlen(NO_COOR_CONTIG) && std::strncmp(text, NO_COOR_CONTIG, name_len) == 0) {
        *colon = '\0';
        region.start = 0;
        return true;
    }

    const char* p = colon + 1;
    // Starts as 1, so "chr1:" without a number passes through the same subtraction below and
    // begins at 0.
    uint32_t first = region.start;
    NumberResult r = readPosition(p, first);
    if (r == NUM_BAD)
        return false;
    if (r == NUM_NONE && *p != '\0')
        return false; // text follows but is no position
    // Text positions count from 1; refusing 0 also keeps first - 1 from wrapping.
    if (first == 0)
        return false;
    region.start = first - 1;
    if (r == NUM_OK) {
        const char op = *p;
        if (op == '\0') {
            region.end = first;
        } else {
            if (op != '-' && op != '+')
                return false;
            ++p;
            uint32_t second = 0;
            r = readPosition(p, second);
            if (r == NUM_BAD)
                return false;
            if (r == NUM_OK) {
                // "chr1:100+50" has start 99 and end 149, which is the fifty bases 100 to 149;
                // "chr1:100-200" gives 99 and 200. The sum is taken in 64 bits so that a too large
                // length is refused, not wrapped.
                const uint64_t end = op == '+' ? uint64_t(second) + region.start : second;
                if (end > END_OF_CONTIG)
                    return false;
                region.end = static_cast<uint32_t>(end);
            }
        }
    }
    // Refuses "chr1:200-100" and a length of 0. The colon is cut only after this last check, so
    // the caller can still print a refused text whole.
    if (region.end <= region.start)
        return false;
    *colon = '\0';
    return true;
}

std::string Region::toString(const Region& region)
{
    if (isNoCoor(region.contig))
        return NO_COOR_CONTIG;
    char buf[256];
    std::snprintf(buf, sizeof(buf), "%s:%u-%u", region.contig ? region.contig : "",
                  region.start + 1, region.end);
    return buf;
}

bool parse_region_list(char* text, RegionMap& regions)
{
    char* piece = text;
    while (piece) {
        char* comma = std::strchr(piece, ',');
        if (comma)
            *comma = '\0';
        Region r;
        if (!Region::parse(r, piece)) {
            std::fputs(ERRMSG_FORMAT("Failed to parse interval string %s\n", piece), stderr);
            return false;
        }
        // Empty pieces, as in "chr1,,chr2" or after a trailing comma, parse to an empty contig and
        // are skipped.
        if (*r.contig) {
            auto it = regions.try_emplace(r.contig).first;
            r.contig = it->first.c_str();
            it->second.push_back(r);
        }
        piece = comma ? comma + 1 : nullptr;
    }
    return true;
}

size_t merge_region_map(RegionMap& regions)
{
    size_t kept = 0;
    for (auto it = regions.begin(); it != regions.end();) {
        std::vector<Region>& v = it->second;
        if (v.empty()) {
            it = regions.erase(it);
            continue;
        }
        // With starts ascending, a region can only join the last one kept, so one pass is enough.
        std::sort(v.begin(), v.end(), [](const Region& a, const Region& b) {
            return a.start != b.start ? a.start < b.start : a.end < b.end;
        });
        size_t n = 0;
        // Compacts in place: n never passes the region being read, so no unread one is
        // overwritten.
        for (const Region& r : v) {
            if (r.end <= r.start)
                continue;
            // [0, 100) and [100, 200) become [0, 200). The max below keeps a region lying inside
            // the last one from shortening it.
            if (n == 0 || r.start > v[n - 1].end)
                v[n++] = r;
            else
                v[n - 1].end = std::max(v[n - 1].end, r.end);
        }
        v.resize(n);
        if (n == 0) {
            it = regions.erase(it);
            continue;
        }
        kept += n;
        ++it;
    }
    return kept;
}
