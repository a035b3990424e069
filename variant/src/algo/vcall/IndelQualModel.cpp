#include "algo/vcall/IndelQualModel.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/Exception.h"

IndelQualModel::~IndelQualModel() = default;

OriginalIndelQualModel::OriginalIndelQualModel(int32_t level)
{
    // The cap falls off exponentially with the repeat count, the slower
    // the higher the level.
    const double factor = level;
    for (size_t i = 0; i < caps.size(); ++i) {
        const double v = std::round(40 - std::exp(static_cast<double>(i) / (factor * 3.141592653589793)) + 1);
        caps[i] = static_cast<uint8_t>(std::max(10.0, v));
    }
}

void OriginalIndelQualModel::adjust(const uint8_t*, int32_t, int32_t repeatCount, uint8_t& insQual,
                                    uint8_t& delQual) const
{
    const uint8_t cap = caps[static_cast<size_t>(std::clamp(repeatCount, 0, 20))];
    insQual = std::min(insQual, cap);
    delQual = std::min(delQual, cap);
}

IndelQualCalTable::IndelQualCalTable(const std::string& path)
{
    auto fail = [&path](int err) {
        return RuntimeError("PairHMM failed to load PCR indel model file " + path + ": " +
                            std::strerror(err));
    };
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "r"), std::fclose);
    if (!f)
        throw fail(errno);
    char line[1024];
    unsigned number = 0;
    while (std::fgets(line, sizeof line, f.get())) {
        ++number;
        int end = 0;
        unsigned rl, ins, del;
        bool ok = std::sscanf(line, "%*s%n%u%u%u", &end, &rl, &ins, &del) == 3;
        if (ok) {
            // The key is the text up to the end of the unit, leading white
            // space included. A line must extend its unit's counts: with rl 0,
            // or one not above the unit's last, it would add nothing (and a
            // unit without caps would have nothing to look up).
            const std::string unit(line, static_cast<size_t>(end));
            auto it = steps_.find(unit);
            ok = rl > (it == steps_.end() ? 0 : it->second.back().upTo);
            if (ok) {
                if (it == steps_.end())
                    it = steps_.emplace(unit, std::vector<Step>()).first;
                it->second.push_back({rl, static_cast<uint8_t>(ins), static_cast<uint8_t>(del)});
            }
        }
        if (!ok)
            std::fprintf(stderr, "Invalid data format at line %u of PCR indel model file %s\n",
                         number, path.c_str());
    }
    if (std::ferror(f.get()))
        throw fail(errno ? errno : EIO);
}

void IndelQualCalTable::adjust(const uint8_t* unitBases, int32_t unitLength, int32_t repeatCount,
                               uint8_t& insQual, uint8_t& delQual) const
{
    if (repeatCount < 1)
        return;
    const auto it = steps_.find(
        std::string_view(reinterpret_cast<const char*>(unitBases), static_cast<size_t>(unitLength)));
    if (it == steps_.end())
        return;
    const std::vector<Step>& steps = it->second;
    const uint32_t count = static_cast<uint32_t>(repeatCount);
    // The first line that reaches the count; beyond the last, the last.
    auto s = std::lower_bound(steps.begin(), steps.end(), count,
                              [](const Step& step, uint32_t c) { return step.upTo < c; });
    if (s == steps.end())
        --s;
    insQual = std::min(insQual, s->ins);
    delQual = std::min(delQual, s->del);
}
