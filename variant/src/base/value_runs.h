#ifndef VARIANT_BASE_VALUE_RUNS_H
#define VARIANT_BASE_VALUE_RUNS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <vector>

// A sequence of values that stores a long stretch of one value (an uncovered
// span of a genome) as a single run and everything else as plain values: it
// never takes much more room than a vector, and a megabase of zeros takes
// a few bytes.
template <class T>
class ValueRuns {
public:
    ValueRuns() = default;
    ValueRuns(std::initializer_list<T> values) : ValueRuns(values.begin(), values.end()) {}
    template <class It>
    ValueRuns(It first, It last)
    {
        for (; first != last; ++first)
            push_back(*first);
    }
    bool operator==(const ValueRuns& o) const { return size_ == o.size_ && values() == o.values(); }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void clear()
    {
        segs_.clear();
        plain_.clear();
        size_ = 0;
        tailSame_ = 0;
    }
    void swap(ValueRuns& o) noexcept
    {
        segs_.swap(o.segs_);
        plain_.swap(o.plain_);
        std::swap(size_, o.size_);
        std::swap(tailSame_, o.tailSame_);
    }

    void push_back(T v)
    {
        // The common cases inline: a plain stretch goes on, a run grows.
        if (!segs_.empty()) {
            Seg& s = segs_.back();
            if (s.plain && (plain_.back() != v || tailSame_ + 1 < kMinRun)) {
                tailSame_ = plain_.back() == v ? tailSame_ + 1 : 1;
                plain_.push_back(v);
                s.count++;
                size_++;
                return;
            }
            if (!s.plain && s.value == v && s.count < kMaxCount) {
                s.count++;
                size_++;
                return;
            }
        }
        append(v, 1);
    }
    // n copies of v at the end.
    void append(T v, size_t n)
    {
        if (n == 0)
            return;
        size_ += n;
        if (!segs_.empty() && !segs_.back().plain && segs_.back().value == v) {
            n = growRun(n);
        } else if (n < kMinRun && !(tailSame_ && plain_.back() == v && tailSame_ + n >= kMinRun)) {
            if (segs_.empty() || !segs_.back().plain)
                segs_.push_back(Seg{0, true, v});
            tailSame_ = tailSame_ && plain_.back() == v ? tailSame_ + n : n;
            plain_.insert(plain_.end(), n, v);
            segs_.back().count += static_cast<uint32_t>(n);
            return;
        } else if (tailSame_ && plain_.back() == v) {
            // The plain tail repeats v: it joins the run.
            const uint32_t same = tailSame_;
            plain_.erase(plain_.end() - same, plain_.end());
            if ((segs_.back().count -= same) == 0)
                segs_.pop_back();
            n += same;
        }
        tailSame_ = 0;
        while (n) {
            segs_.push_back(Seg{0, false, v});
            n = growRun(n);
        }
    }
    // o's values from position `from` on, at the end.
    void appendFrom(const ValueRuns& o, size_t from)
    {
        const T* p = o.plain_.data();
        for (const Seg& s : o.segs_) {
            const size_t skip = std::min<size_t>(from, s.count);
            from -= skip;
            if (!s.plain) {
                append(s.value, s.count - skip);
                continue;
            }
            appendPlain(p + skip, s.count - skip);
            p += s.count;
        }
    }
    // Drops the first n values (all of them when there are fewer).
    void eraseFront(size_t n)
    {
        if (n >= size_) {
            clear();
            return;
        }
        size_ -= n;
        size_t i = 0, dropPlain = 0;
        while (n >= segs_[i].count) {
            n -= segs_[i].count;
            if (segs_[i].plain)
                dropPlain += segs_[i].count;
            i++;
        }
        segs_[i].count -= static_cast<uint32_t>(n);
        if (segs_[i].plain)
            dropPlain += n;
        segs_.erase(segs_.begin(), segs_.begin() + static_cast<std::ptrdiff_t>(i));
        plain_.erase(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(dropPlain));
        countTailSame();
    }
    // Keeps the first n values.
    void truncate(size_t n)
    {
        if (n >= size_)
            return;
        size_ = n;
        size_t i = 0, keepPlain = 0;
        for (; n > 0 && n >= segs_[i].count; i++) {
            n -= segs_[i].count;
            if (segs_[i].plain)
                keepPlain += segs_[i].count;
        }
        if (n > 0) {
            segs_[i].count = static_cast<uint32_t>(n);
            if (segs_[i].plain)
                keepPlain += n;
            i++;
        }
        segs_.resize(i);
        plain_.resize(keepPlain);
        countTailSame();
    }

    // The first and last values; the sequence must not be empty. front()
    // stays put until the sequence changes.
    const T& front() const { return segs_.front().plain ? plain_.front() : segs_.front().value; }
    const T& back() const { return segs_.back().plain ? plain_.back() : segs_.back().value; }

    T minimum() const
    {
        T m = front();
        for (const Seg& s : segs_)
            if (!s.plain && s.value < m)
                m = s.value;
        for (const T& v : plain_)
            if (v < m)
                m = v;
        return m;
    }
    // The k-th smallest value, from 0; k < size().
    T nthSmallest(size_t k) const
    {
        std::vector<T> sorted(plain_);
        std::sort(sorted.begin(), sorted.end());
        std::vector<Seg> runs;
        for (const Seg& s : segs_)
            if (!s.plain)
                runs.push_back(s);
        std::sort(runs.begin(), runs.end(), [](const Seg& a, const Seg& b) { return a.value < b.value; });
        // Walk both in value order.
        size_t i = 0, j = 0;
        for (;;) {
            if (j < runs.size() && (i == sorted.size() || runs[j].value < sorted[i])) {
                if (k < runs[j].count)
                    return runs[j].value;
                k -= runs[j++].count;
            } else {
                if (k == 0)
                    return sorted[i];
                k--;
                i++;
            }
        }
    }

    // Calls f(value, count) for each stretch of equal values, longest first:
    // neighbouring calls have different values.
    template <class F>
    void forEachRun(F f) const
    {
        const T* p = plain_.data();
        bool open = false;
        T value{};
        uint64_t count = 0;
        auto add = [&](const T& v, uint64_t c) {
            if (open && value == v) {
                count += c;
                return;
            }
            if (open)
                f(value, count);
            open = true;
            value = v;
            count = c;
        };
        for (const Seg& s : segs_) {
            if (!s.plain) {
                add(s.value, s.count);
                continue;
            }
            for (uint32_t i = 0; i < s.count; i++)
                add(p[i], 1);
            p += s.count;
        }
        if (open)
            f(value, count);
    }

    // Bytes held, for checks on how it grows.
    size_t footprint() const { return segs_.capacity() * sizeof(Seg) + plain_.capacity() * sizeof(T); }

    // One entry per value.
    std::vector<T> values() const
    {
        std::vector<T> v;
        v.reserve(size_);
        forEachRun([&v](const T& x, uint64_t c) { v.insert(v.end(), c, x); });
        return v;
    }

private:
    // Shorter stretches stay plain values.
    static constexpr uint32_t kMinRun = 16;
    static constexpr uint32_t kMaxCount = std::numeric_limits<uint32_t>::max();

    // A run of `count` copies of `value`, or `count` plain values: the next
    // ones of plain_.
    struct Seg {
        uint32_t count;
        bool plain;
        T value;
    };

    // Values of another sequence's plain stretch: only its first values can
    // join a stretch of ours into a run, the rest go on in one copy.
    void appendPlain(const T* p, size_t n)
    {
        size_t i = 0;
        for (; i < n && (i == 0 || p[i] == p[i - 1]); i++)
            push_back(p[i]);
        if (i == n)
            return;
        if (segs_.empty() || !segs_.back().plain)
            segs_.push_back(Seg{0, true, p[i]});
        plain_.insert(plain_.end(), p + i, p + n);
        segs_.back().count += static_cast<uint32_t>(n - i);
        size_ += n - i;
        countTailSame();
    }
    // Adds up to n to the last run; gives what did not fit.
    size_t growRun(size_t n)
    {
        const uint32_t take = static_cast<uint32_t>(std::min<size_t>(n, kMaxCount - segs_.back().count));
        segs_.back().count += take;
        return n - take;
    }
    void countTailSame()
    {
        tailSame_ = 0;
        if (segs_.empty() || !segs_.back().plain)
            return;
        const uint32_t n = segs_.back().count;
        while (tailSame_ < n && plain_[plain_.size() - 1 - tailSame_] == plain_.back())
            tailSame_++;
    }

    std::vector<Seg> segs_;
    std::vector<T> plain_;
    size_t size_ = 0;
    // How many of the last plain values equal the last one: 0 unless the
    // last segment is plain.
    uint32_t tailSame_ = 0;
};

#endif
