/*
 * Counts optical duplicates by linking reads whose read names place them close together. Each
 * present read's name is parsed into a point, the points are sorted so that a read group and tile
 * form one run, and each run is clustered with a union-find. Names that cannot be parsed are left
 * out and do not count.
 */
#include "algo/demo/OpticalDuplicates.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <numeric>
#include <vector>

#include "readdata/BamHeader.h"

namespace {

// One number as "%d" reads it; false on no digits or a value out of range.
bool readInt(const char*& p, int32_t& out)
{
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    int64_t v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        v = v * 10 + (*p - '0');
        // The limit is one above INT32_MAX so that -2147483648 can still be read; the positive
        // value is turned away after the sign is applied. Stopping here also keeps v from
        // overflowing on long digit strings.
        if (v > 2147483648LL)
            return false;
    }
    v = negative ? -v : v;
    if (v > INT32_MAX)
        return false;
    out = static_cast<int32_t>(v);
    return true;
}

struct Point {
    int32_t group; // read group index
    int16_t tile;
    int32_t x;
    int32_t y;
};

int32_t find(std::vector<int32_t>& parent, int32_t i)
{
    while (parent[static_cast<size_t>(i)] != i) {
        // Points each visited node at its grandparent, which shortens the path for later searches.
        parent[static_cast<size_t>(i)] = parent[static_cast<size_t>(parent[static_cast<size_t>(i)])];
        i = parent[static_cast<size_t>(i)];
    }
    return i;
}

// Points minus clusters of one bucket, points sorted by x then y.
int countBucket(const Point* pts, size_t n, int32_t distance, std::vector<int32_t>& parent)
{
    parent.resize(n);
    std::iota(parent.begin(), parent.end(), 0);
    int clusters = static_cast<int>(n);
    for (size_t i = 0; i < n; ++i) {
        // Sorted by x, so the first point too far right ends the search. The sum is taken in 64
        // bits, as x + distance may exceed int32_t.
        for (size_t j = i + 1; j < n && static_cast<int64_t>(pts[j].x) <= static_cast<int64_t>(pts[i].x) + distance;
             ++j) {
            const int64_t dy = static_cast<int64_t>(pts[j].y) - pts[i].y;
            if (dy > distance || dy < -static_cast<int64_t>(distance))
                continue;
            const int32_t a = find(parent, static_cast<int32_t>(i));
            const int32_t b = find(parent, static_cast<int32_t>(j));
            if (a != b) {
                parent[static_cast<size_t>(std::max(a, b))] = std::min(a, b);
                --clusters;
            }
        }
    }
    // Each merge removed one cluster. With distance 100 and equal y, points at x 100, 180 and 260
    // form one cluster through the middle one and count 2, though the outer two are 160 apart.
    return static_cast<int>(n) - clusters;
}

} // namespace

bool parseOpticalLocation(const char* name, int32_t& tile, int32_t& x, int32_t& y)
{
    if (!name || !*name)
        return false;
    int colons = 0;
    for (const char* p = name + 1; *p; ++p)
        colons += *p == ':';
    // At least four colons after the first character are needed, which also means the backward
    // search below finds its three.
    if (colons <= 3)
        return false;
    const char* p = name + std::strlen(name);
    for (int seen = 0; seen < 3;)
        if (*--p == ':')
            ++seen;
    ++p;
    // For a name ending in ":1:1101:200:300" this gives tile 1101, x 200 and y 300. Text after the
    // digits of y is not looked at.
    return readInt(p, tile) && *p++ == ':' && readInt(p, x) && *p++ == ':' && readInt(p, y);
}

int countOpticalDuplicates(const PairEnds* first, int n, const MarkingWindow& window, int32_t distance)
{
    const Read* owner = first->present();
    if (!owner || !window.contains(*owner))
        return 0;
    std::vector<Point> points;
    points.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const Read* r = first[i].present();
        int32_t tile = 0, x = 0, y = 0;
        if (!r || !parseOpticalLocation(r->name, tile, x, y))
            continue;
        const auto* b = dynamic_cast<const BAMRead*>(r);
        // Reads without a read group share the index -1 and so are compared with each other.
        const int32_t group = b && b->rg ? b->rg->index : -1;
        points.push_back({group, static_cast<int16_t>(tile), x, y});
    }
    std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
        if (a.group != b.group)
            return a.group < b.group;
        if (a.tile != b.tile)
            return a.tile < b.tile;
        if (a.x != b.x)
            return a.x < b.x;
        return a.y < b.y;
    });
    int count = 0;
    std::vector<int32_t> parent;
    for (size_t i = 0; i < points.size();) {
        size_t j = i;
        while (j < points.size() && points[j].group == points[i].group && points[j].tile == points[i].tile)
            ++j;
        if (points[i].tile >= 0)
            count += countBucket(points.data() + i, j - i, distance, parent);
        i = j;
    }
    return count;
}
