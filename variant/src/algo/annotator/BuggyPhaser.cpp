/*
 * Decides from shared haplotypes which calls of a region are phased together, and writes PID, PGT
 * and optionally PS into their records. add turns a call into a haplotype set and a signed record
 * index; phase then compares the calls in pairs, builds groups and writes them. Call add after the
 * call's record is appended to records, and phase after the last add. Neither clears the stored
 * calls.
 */
#include "algo/annotator/BuggyPhaser.h"

#include <cstdlib>

std::string phaseIdOf(const VCFRecord& rec)
{
    std::string pid = std::to_string(static_cast<unsigned>(rec.position) + 1) + "_" +
                      std::string(rec.ref, static_cast<size_t>(rec.refLength)) + "_";
    // Without an ALT the id ends in "_"; position 99, REF A and ALT G give 100_A_G.
    if (!rec.alts.empty())
        pid += alleleToString(rec.alts[0]);
    return pid;
}

BuggyPhaser::BuggyPhaser(int haplotypeCount, int refHaplotype, std::vector<VCFRecord>* records)
    : haplotypeCount(haplotypeCount), refHaplotype(refHaplotype), records(records),
      scratch(static_cast<size_t>(haplotypeCount > 0 ? haplotypeCount : 0), false)
{
}

void BuggyPhaser::add(const std::vector<VCFRecord::Allele>& alts,
                      const std::vector<std::vector<int>>& haplotypes)
{
    int chosen = -1;
    for (size_t i = 0; i < alts.size(); i++) {
        const VCFRecord::Allele& a = alts[i];
        if (a.length == 0 || (a.length == 1 && static_cast<unsigned char>(a.bases[0]) ==
                                                   VCFRecord::SYMBOLIC_NON_REF))
            continue;
        if (chosen >= 0)
            return; // more than one allele: not phased
        chosen = static_cast<int>(i);
    }
    if (chosen < 0 || static_cast<size_t>(chosen) + 1 >= haplotypes.size())
        return;
    // Entry 0 is passed over, so ALT i has its carriers at i + 1.
    const std::vector<int>& carriers = haplotypes[chosen + 1];
    // The first haplotype that is not the reference decides the call's sign.
    const int decider = refHaplotype == 0 ? 1 : 0;
    bool carriesDecider = false;
    for (int h : carriers)
        carriesDecider = carriesDecider || h == decider;
    // The haplotypes without the allele when the decider carries it, those
    // with it otherwise; so calls on complementary sets get equal sets.
    scratch.assign(scratch.size(), carriesDecider);
    // With 4 haplotypes, reference 0 and decider 1, carriers {1, 2} store {3} with a positive id,
    // and carriers {3} store {3} with a negative one. Clearing the reference bit below is what
    // makes the two sets equal.
    for (int h : carriers)
        if (h >= 0 && static_cast<size_t>(h) < scratch.size())
            scratch[h] = !carriesDecider;
    if (refHaplotype >= 0 && static_cast<size_t>(refHaplotype) < scratch.size())
        scratch[refHaplotype] = false;
    callHaplotypes.push_back(scratch);
    // The call's record must already be the last in records. Counting from 1 keeps 0 out, so each
    // id can carry a sign.
    const int id = static_cast<int>(records->size());
    callIds.push_back(carriesDecider ? id : -id);
}

void BuggyPhaser::phase(const std::string& sample)
{
    const size_t n = callHaplotypes.size();
    std::vector<int> group(n, 0);
    int counter = 0;
    auto empty = [&](size_t k) {
        for (bool b : callHaplotypes[k])
            if (b)
                return false;
        return true;
    };
    // Joins j to i's group, with sign +1 (in phase) or -1; false abandons.
    auto link = [&](size_t i, size_t j, int sign) {
        // The new member's sign is multiplied by i's: a link of -1 to a call in group -2 gives +2.
        // A j that already has a group keeps it.
        if (group[i] != 0) {
            if (group[j] == 0)
                group[j] = sign * group[i];
            return true;
        }
        // With sets {1}, {2} and empty, call 0 takes call 2 into group 1; then call 1 is ungrouped
        // while call 2 is not, and phase returns. No record has been written by then.
        if (group[j] != 0)
            return false;
        counter++;
        group[i] = counter;
        group[j] = sign * counter;
        return true;
    };
    for (size_t i = 0; i + 1 < n; i++) {
        for (size_t j = i + 1; j < n; j++) {
            const bool eitherEmpty = empty(i) || empty(j);
            int sign = 0;
            if (callHaplotypes[i] == callHaplotypes[j]) {
                const bool sameSign = (callIds[i] > 0) == (callIds[j] > 0);
                sign = eitherEmpty || sameSign ? 1 : -1;
            } else if (eitherEmpty) {
                sign = 1;
            }
            if (sign != 0 && !link(i, j, sign))
                return;
        }
    }
    // A group has at least two calls, and its first holds the positive number, so it gets 0|1.
    // Ungrouped calls get no phase fields.
    for (int g = 1; g <= counter; g++) {
        std::string pid;
        int first = 0, last = 0;
        bool started = false;
        for (size_t k = 0; k < n; k++) {
            if (std::abs(group[k]) != g)
                continue;
            VCFRecord& rec = (*records)[static_cast<size_t>(std::abs(callIds[k])) - 1];
            if (!started) {
                pid = phaseIdOf(rec);
                first = last = rec.position;
                started = true;
            } else {
                last = rec.position;
            }
            rec.setFormat(sample.c_str(), "PID", "%s", pid.c_str());
            rec.setFormat(sample.c_str(), "PGT", "%s", group[k] > 0 ? "0|1" : "1|0");
            if (writePhaseSet)
                rec.setFormat(sample.c_str(), "PS", "%u", static_cast<unsigned>(first) + 1);
        }
        phasedSpan += last - first;
    }
}
