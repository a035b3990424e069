/*
 * Turns variant calls into feature rows for model training and works out the label of each. A
 * call's text is parsed and encoded into a row, which can then be printed as a line of text. For
 * the label, the call's ALTs are matched against truth records and the copies of each allele
 * counted, and truthLabel or mirroredTruthLabel reduces those counts to one number. A label
 * already stored in the record is read directly instead. The functions share no state.
 */
#include "algo/vmodel/training_rows.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "algo/vcf_line_record.h"
#include "algo/vmodel/model_rows.h"
#include "base/string_parse.h"
#include "readdata/VCFRecord.h"

bool encodeTrainingRow(const DNAModelData& data, const VCFCache::Event& event, const VCFHeader& header,
                       VCFRecord& record, FeatureRecord& row)
{
    row = FeatureRecord();
    parseVCFLine(event, header, record);
    data.encodeRecord(record, header, row);
    return row.type >= 0;
}

void formatTrainingRow(const DNAModelData& data, const FeatureRecord& row, std::string& out)
{
    out.clear();
    ModelRows(data).appendText(row, false, out);
}

bool readLabel(const VCFRecord& record, int32_t& label)
{
    label = -1;
    const auto it = record.info.find("LABEL");
    if (it == record.info.end() || it->second.empty() || it->second.front().empty())
        return true;
    int64_t v = 0;
    // A value such as "4" or "x" fails here and leaves label at -1.
    if (parse_integer(it->second.front().c_str(), 10, -1, 3, v) != 0)
        return false;
    label = static_cast<int32_t>(v);
    return true;
}

bool countGenotypeAlleles(const std::string& gt, std::vector<int32_t>& counts)
{
    const char* p = gt.c_str();
    const char* end = p + gt.size();
    while (p < end) {
        if (*p == '.') {
            p += 2; // the dot and its separator
            continue;
        }
        if (*p < '0' || *p > '9')
            return false;
        char* after = nullptr;
        // strtol reports overflow only through errno and does not clear it on success, so a stale
        // ERANGE would reject a good number.
        errno = 0;
        const long k = std::strtol(p, &after, 10);
        if (errno == ERANGE || k < 0 || static_cast<size_t>(k) >= counts.size())
            return false;
        counts[static_cast<size_t>(k)]++;
        p = after + 1; // the digits and the separator after them
    }
    return true;
}

bool sameAllele(const std::string& r, const std::string& t, const std::string& s, const std::string& a)
{
    // Both sides must change the length equally, written as sums because sizes are unsigned. Truth
    // CA>C and training CAA>CA give 1 + 3 == 2 + 2; the ALTs share C, and the extra A equals the
    // third base of CAA, so they match.
    if (t.size() + s.size() != a.size() + r.size())
        return false;
    const size_t common = std::min(t.size(), a.size());
    if (t.compare(0, common, a, 0, common) != 0)
        return false;
    // The longer ALT's tail must be the reference bases the other side
    // leaves out; the equal change in length keeps both REF ranges inside.
    if (a.size() < t.size())
        return t.compare(a.size(), std::string::npos, r, s.size(), t.size() - a.size()) == 0;
    if (t.size() < a.size())
        return a.compare(t.size(), std::string::npos, s, r.size(), a.size() - t.size()) == 0;
    return true;
}

AlleleTally tallyAgainstTruth(const std::string& ref, const std::vector<std::string>& alts,
                              const std::string& genotype, const std::vector<TruthCall>& truth)
{
    AlleleTally tally;
    const size_t n = alts.size();
    tally.counts.assign(n + 1, 0);
    bool truePositive = false;
    std::vector<int32_t> truthCounts;
    for (const TruthCall& call : truth) {
        if (call.decision == "TP") {
            if (!countGenotypeAlleles(genotype, tally.counts))
                tally.invalid = true;
            tally.matched = 1;
            tally.unmatched = 0;
            // Keeps the REF count read from the genotype from being replaced by 2 - altCopies
            // below.
            truePositive = true;
            break;
        }
        if (call.decision != "FP")
            continue;
        truthCounts.assign(call.alts.size() + 1, 0);
        if (!countGenotypeAlleles(call.genotype, truthCounts))
            tally.invalid = true;
        for (size_t q = 1; q <= call.alts.size(); q++) {
            bool found = false;
            // No break on a match: the truth ALT lends its copies to each training ALT it equals.
            for (size_t j = 1; j <= n; j++) {
                if (sameAllele(call.ref, call.alts[q - 1], ref, alts[j - 1])) {
                    tally.counts[j] += truthCounts[q];
                    found = true;
                }
            }
            // A truth ALT without a match counts against the call only if the truth genotype
            // carries it.
            if (found)
                tally.matched++;
            else if (truthCounts[q] != 0)
                tally.unmatched++;
        }
    }
    int64_t altCopies = 0;
    for (size_t j = 1; j <= n; j++)
        altCopies += tally.counts[j];
    // A diploid site holds at most two ALT copies.
    if (altCopies > 2)
        tally.invalid = true;
    else if (!truePositive)
        tally.counts[0] = static_cast<int32_t>(2 - altCopies);
    return tally;
}

int32_t truthLabel(const AlleleTally& tally, int ploidy)
{
    if (tally.invalid || tally.unmatched > 0 || tally.matched == 0)
        return -1;
    const std::vector<int32_t>& c = tally.counts;
    if (c.size() == 2)
        return c[1];
    if (c.size() == 3) {
        if (c[1] == 1 && c[2] == 1)
            return 3;
        // With counts {1, 0, 1} and ploidy 2 this gives 0, and mirroredTruthLabel gives 1 from the
        // second ALT.
        return ploidy > 1 ? c[1] : c[1] + c[2];
    }
    return -1;
}

int32_t mirroredTruthLabel(const AlleleTally& tally)
{
    const std::vector<int32_t>& c = tally.counts;
    if (c.size() != 3)
        return -1;
    return c[1] == 1 && c[2] == 1 ? 3 : c[2];
}
