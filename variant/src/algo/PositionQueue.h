#ifndef VARIANT_ALGO_POSITIONQUEUE_H
#define VARIANT_ALGO_POSITIONQUEUE_H

#include <algorithm>
#include <cstdint>
#include <deque>
#include <type_traits>
#include <vector>

// One value per position, sliding forward with the walk. With a width the
// queue keeps width/2 positions behind the walk position, so that windows of
// that width centred on it stay answerable.
template <class T>
class PositionQueue {
public:
    void reset(uint32_t position, int w = 0)
    {
        width = w;
        start = behind(position);
        values.clear();
    }

    void slide(uint32_t position)
    {
        const uint32_t s = behind(position);
        if (s <= start)
            return;
        const size_t drop = std::min<size_t>(s - start, values.size());
        values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(drop));
        start = s;
    }

    // Makes the queue end at end and stores source[0 .. end - first) at
    // positions [first, end); positions before start are not held.
    void assign(uint32_t first, uint32_t end, const T* source)
    {
        values.resize(end > start ? end - start : 0, T());
        for (uint32_t p = std::max(first, start); p < end; ++p)
            values[p - start] = source[p - first];
    }

    // Smallest mean (rounded up) of width consecutive values over the
    // windows centred on first .. last that the queue holds; 0 when none.
    int minWindowMean(uint32_t first, uint32_t last) const
    {
        static_assert(std::is_integral_v<T>, "window means are over counts");
        const int64_t w = width;
        const int64_t n = static_cast<int64_t>(values.size());
        if (w <= 0 || w >= n)
            return 0;
        const int64_t lo = std::max<int64_t>(first, static_cast<int64_t>(start) + w / 2);
        const int64_t hi = std::min<int64_t>(last, static_cast<int64_t>(start) + n - w + w / 2);
        if (hi <= lo)
            return 0;
        size_t i = static_cast<size_t>(lo - w / 2 - start);
        int64_t sum = 0;
        for (int64_t k = 0; k < w; ++k)
            sum += values[i + static_cast<size_t>(k)];
        int64_t m = sum;
        for (int64_t c = lo + 1; c <= hi; ++c, ++i) {
            sum += static_cast<int64_t>(values[i + static_cast<size_t>(w)]) - values[i];
            m = std::min(m, sum);
        }
        return static_cast<int>((w + m - 1) / w);
    }

    // out becomes end - first values: the queue's value where it holds the
    // position, else 0.
    void copyRange(uint32_t first, uint32_t end, std::vector<T>& out) const
    {
        out.assign(first < end ? end - first : 0, T());
        const uint32_t held = start + static_cast<uint32_t>(values.size());
        for (uint32_t p = std::max(first, start); p < std::min(end, held); ++p)
            out[p - first] = values[p - start];
    }

    std::deque<T> values; // position start + i at index i
    uint32_t start = 0;
    int width = 0;

private:
    uint32_t behind(uint32_t position) const
    {
        const uint32_t half = width > 0 ? static_cast<uint32_t>(width / 2) : 0;
        return position < half ? 0 : position - half;
    }
};

#endif
