/*
 * Packs repeat units and copy counts into integer keys, unpacks them, and merges the histograms
 * stored under such keys. Separately, it lists the equivalent spellings of a unit on both strands.
 */
#include "algo/vcall/hifihp/RepeatKey.h"

#include <algorithm>

#include "base/Assert.h"

RepeatKey makeRepeatKey(const char* unit, int length, int count)
{
    // "CA" with count 5 gives 5 + (2 << 8) + (1 << 12) = 0x1205. As A is coded 0, only the length
    // bits tell A from AA.
    RepeatKey key = static_cast<RepeatKey>(count) | static_cast<RepeatKey>(length) << 8;
    for (int i = 0; i < length; ++i) {
        RepeatKey code;
        switch (unit[i]) {
        case 'A': code = 0; break;
        case 'C': code = 1; break;
        case 'G': code = 2; break;
        case 'T': code = 3; break;
        default: return 0;
        }
        key |= code << (12 + 2 * i);
    }
    return key;
}

std::string repeatKeyUnit(RepeatKey key)
{
    if (key == 0)
        return std::string();
    const int length = repeatKeyUnitLength(key);
    std::string unit(static_cast<size_t>(length), 'A');
    for (int i = 0; i < length; ++i)
        unit[static_cast<size_t>(i)] = "ACGT"[(key >> (12 + 2 * i)) & 3];
    return unit;
}

void mergeRepeatHistograms(RepeatHistograms& dst, RepeatHistograms& src)
{
    for (auto& [key, hist] : src) {
        std::vector<uint32_t>& to = dst[key].counters;
        std::vector<uint32_t>& from = hist.counters;
        if (to.empty()) {
            // The swap empties src's histogram for this key, while added ones stay filled, so src
            // should not be merged twice.
            to.swap(from);
            continue;
        }
        if (key == 0 && to.size() < from.size())
            to.resize(from.size(), 0);
        // Unequal lengths under a non-zero key would make the loop below run past the end of the
        // shorter dst histogram.
        VASSERT(key == 0 || to.size() == from.size());
        for (size_t i = 0; i < from.size(); ++i)
            to[i] += from[i];
    }
}

std::vector<std::string> repeatUnitClass(const std::string& unit)
{
    std::string rc(unit.rbegin(), unit.rend());
    for (char& c : rc) {
        switch (c) {
        case 'A': c = 'T'; break;
        case 'C': c = 'G'; break;
        case 'G': c = 'C'; break;
        case 'T': c = 'A'; break;
        default: break;
        }
    }
    std::vector<std::string> members;
    // AC gives AC and CA, and its reverse complement GT gives GT and TG.
    for (const std::string& s : {unit, rc}) {
        members.push_back(s);
        for (size_t i = 1; i < s.size(); ++i)
            members.push_back(s.substr(i) + s.substr(0, i));
    }
    std::sort(members.begin(), members.end());
    // unique drops only neighbouring duplicates, so the sort must come first. AT is its own
    // reverse complement and ends with just AT and TA.
    members.erase(std::unique(members.begin(), members.end()), members.end());
    return members;
}
