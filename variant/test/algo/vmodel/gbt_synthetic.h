#ifndef VARIANT_TEST_ALGO_VMODEL_GBT_SYNTHETIC_H
#define VARIANT_TEST_ALGO_VMODEL_GBT_SYNTHETIC_H

// Synthetic 4-class training matrices in the trainer's file format (label,
// then the features, comma-separated), the same for a seed on every
// machine. The class is the largest of four scores made of a few
// numerical features (one of them with missing values), two categorical
// features and noise, so that trees can learn it but not perfectly. The
// other columns are noise. Shared by the trainer's tests and benchmark.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace gbtsim {

// The categorical columns and their category counts.
struct Layout {
    int features = 71;
    std::vector<int> categorical{3, 4, 20, 40, 60, 70};
    std::vector<int> cardinality{3, 12, 40, 6, 25, 9};

    std::string categoricalList() const
    {
        std::string out;
        for (int c : categorical)
            out += (out.empty() ? "" : ",") + std::to_string(c);
        return out;
    }
};

class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next()
    {
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // About normal: the sum of four uniforms, centred, unit variance.
    double normal() { return (uniform() + uniform() + uniform() + uniform() - 2.0) * std::sqrt(3.0); }

private:
    uint64_t s_;
};

// Appends the rows' text to out; label of each row into labels when given.
inline void appendRows(std::string& out, size_t rows, uint64_t seed, const Layout& layout,
                       std::vector<int>* labels = nullptr)
{
    Rng rng(seed);
    std::vector<double> x(static_cast<size_t>(layout.features));
    std::vector<char> isCat(static_cast<size_t>(layout.features), 0);
    for (size_t i = 0; i < layout.categorical.size(); ++i)
        isCat[static_cast<size_t>(layout.categorical[i])] = static_cast<char>(1 + i);
    char buf[32];
    for (size_t r = 0; r < rows; ++r) {
        for (int f = 0; f < layout.features; ++f) {
            const size_t fi = static_cast<size_t>(f);
            if (isCat[fi])
                x[fi] = static_cast<double>(rng.next() % static_cast<uint64_t>(layout.cardinality[static_cast<size_t>(isCat[fi] - 1)]));
            else
                x[fi] = std::round(rng.normal() * 1e4) / 1e4;
        }
        // Feature 10 is missing in a tenth of the rows.
        const bool missing = rng.uniform() < 0.1;
        const double f10 = missing ? 0.7 : x[10];
        const int c4 = static_cast<int>(x[4]), c20 = static_cast<int>(x[20]);
        double z[4];
        z[0] = 1.2 * x[0] - 0.8 * x[1] * x[1] + (c4 % 3 == 0 ? 0.9 : 0.0);
        z[1] = 1.0 * x[1] + 0.6 * x[2] * x[5] + (c20 < 10 ? 0.8 : -0.2);
        z[2] = -1.1 * x[0] + 0.9 * f10 + (c4 == 7 ? 1.5 : 0.0);
        z[3] = 0.7 * x[2] + 0.7 * std::fabs(x[6]) - 0.5 + 0.3 * x[8];
        int label = 0;
        for (int k = 0; k < 4; ++k) {
            z[k] += 0.6 * rng.normal();
            if (z[k] > z[label])
                label = k;
        }
        if (labels)
            labels->push_back(label);
        out += static_cast<char>('0' + label);
        for (int f = 0; f < layout.features; ++f) {
            out += ',';
            if (f == 10 && missing)
                continue;
            auto res = std::to_chars(buf, buf + sizeof buf, x[static_cast<size_t>(f)]);
            out.append(buf, res.ptr);
        }
        out += '\n';
    }
}

inline bool writeRows(const std::string& path, size_t rows, uint64_t seed, const Layout& layout = Layout())
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        return false;
    std::string text;
    const size_t step = 50000;
    for (size_t done = 0; done < rows; done += step) {
        text.clear();
        appendRows(text, std::min(step, rows - done), seed + done, layout);
        if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
            std::fclose(f);
            return false;
        }
    }
    return std::fclose(f) == 0;
}

} // namespace gbtsim

#endif
