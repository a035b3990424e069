/*
 * Picks the haplotypes that enough reads support, then groups variant sites by which of those
 * haplotypes carry the variant, and gives each group a shared phase id. add turns a site into a
 * bit pattern and a signed record number; phase compares the patterns and writes PID and PGT. Both
 * work through pointers to the caller's data, so the selection flags must be filled before add,
 * and records must keep their places in the list between add and phase.
 */
#include "algo/onco/TumorNormalPhaser.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "algo/annotator/BuggyPhaser.h"

namespace {

constexpr double kTieTolerance = 1e-6;

} // namespace

void selectPhasingHaplotypes(size_t nr, size_t nh, const double* likelihoods, std::vector<int>& selected,
                             int minReads)
{
    selected.assign(nh, 0);
    if (nh == 0)
        return;
    std::vector<std::vector<size_t>> readHaps(nr), hapReads(nh);
    std::vector<int> support(nh, 0), unique(nh, 0);
    for (size_t r = 0; r < nr; r++) {
        const double* row = likelihoods + r * nh;
        if (std::isnan(row[0]))
            continue;
        size_t b = 0;
        for (size_t h = 1; h < nh; h++)
            if (row[h] > row[b])
                b = h;
        // Every haplotype within the tolerance of the best explains the read. With -2.0,
        // -2.0000005 and -5.0 the first two both gain support, and neither gains a unique read.
        for (size_t h = 0; h < nh; h++)
            if (row[h] > row[b] - kTieTolerance) {
                readHaps[r].push_back(h);
                hapReads[h].push_back(r);
                support[h]++;
            }
        if (readHaps[r].size() == 1)
            unique[b]++;
    }

    std::vector<char> covered(nr, 0);
    // support[h] counts the reads of h that no taken haplotype covers yet. A read is subtracted
    // once, when first covered, and only from haplotypes still open.
    auto take = [&](size_t h) {
        selected[h] = 1;
        for (size_t r : hapReads[h]) {
            if (covered[r])
                continue;
            covered[r] = 1;
            for (size_t other : readHaps[r])
                if (!selected[other])
                    support[other]--;
        }
    };
    for (size_t h = 0; h < nh; h++)
        if (unique[h] >= minReads)
            take(h);
    // Equal support goes to the lowest index. Each round selects one haplotype, so the loop ends
    // even when minReads is 0.
    for (;;) {
        size_t best = nh;
        for (size_t h = 0; h < nh; h++)
            if (!selected[h] && (best == nh || support[h] > support[best]))
                best = h;
        if (best == nh || support[best] < minReads)
            break;
        take(best);
    }
}

BuggyTNPhaser::BuggyTNPhaser(size_t haplotypeCount, std::vector<VCFRecord>* records, const std::vector<int>* selected)
    : nh_(haplotypeCount), records_(records), selected_(selected), scratch_(haplotypeCount, false)
{
}

void BuggyTNPhaser::add(const std::vector<VCFRecord::Allele>& alts, const std::vector<std::vector<int>>& haplotypes,
                        bool germlineRisk)
{
    const auto nonEmpty = std::count_if(alts.begin(), alts.end(), [](const VCFRecord::Allele& a) {
        return a.length != 0;
    });
    if (nonEmpty != 1 && germlineRisk)
        return;
    auto isSelected = [&](size_t h) { return h < selected_->size() && (*selected_)[h] != 0; };
    size_t anchor = nh_;
    for (size_t h = 0; h < nh_; h++)
        if (static_cast<int32_t>(h) != referenceHaplotype && isSelected(h)) {
            anchor = h;
            break;
        }
    if (nonEmpty == 0)
        return;
    const size_t k = static_cast<size_t>(std::find_if(alts.begin(), alts.end(), [](const VCFRecord::Allele& a) {
                                             return a.length != 0;
                                         }) -
                                         alts.begin());
    if (k + 1 >= haplotypes.size())
        return;
    const std::vector<int>& carriers = haplotypes[k + 1];
    const bool inverted =
        std::find(carriers.begin(), carriers.end(), static_cast<int>(anchor)) == carriers.end();
    // The bits mark selected haplotypes on the side away from the anchor. With 1, 2 and 3 selected
    // and anchor 1, carriers {1, 2} and carriers {3} both give the pattern {3}, the first with a
    // positive record number, the second with a negative one.
    scratch_.assign(nh_, !inverted);
    for (int h : carriers)
        if (h >= 0 && static_cast<size_t>(h) < nh_)
            scratch_[static_cast<size_t>(h)] = inverted;
    for (size_t h = 0; h < nh_; h++)
        if (!isSelected(h))
            scratch_[h] = false;
    const int32_t number = static_cast<int32_t>(records_->size());
    sites_.push_back(Site{scratch_, inverted ? -number : number, germlineRisk});
}

void BuggyTNPhaser::phase(const std::string& sample)
{
    // Groups in order of their first site: germline-risk ones, then those
    // of the other sites whose pattern no germline-risk group has.
    std::vector<std::vector<size_t>> sets;
    std::vector<const std::vector<bool>*> germlinePatterns;
    for (const bool germline : {true, false}) {
        std::vector<const std::vector<bool>*> patterns;
        std::vector<std::vector<size_t>> groups;
        for (size_t i = 0; i < sites_.size(); i++) {
            const Site& s = sites_[i];
            // An empty pattern means that no selected haplotype differs from the anchor, which
            // leaves nothing to phase against.
            if (s.germlineRisk != germline || std::none_of(s.bits.begin(), s.bits.end(), [](bool b) { return b; }))
                continue;
            size_t g = 0;
            while (g < patterns.size() && *patterns[g] != s.bits)
                g++;
            if (g == patterns.size()) {
                patterns.push_back(&s.bits);
                groups.emplace_back();
            }
            groups[g].push_back(i);
        }
        // A germline-risk group claims its pattern even when it holds a single site and so writes
        // no phase id itself.
        for (size_t g = 0; g < groups.size(); g++) {
            if (germline)
                germlinePatterns.push_back(patterns[g]);
            else if (std::any_of(germlinePatterns.begin(), germlinePatterns.end(),
                                 [&](const std::vector<bool>* p) { return *p == *patterns[g]; }))
                continue;
            sets.push_back(std::move(groups[g]));
        }
    }

    for (const std::vector<size_t>& set : sets) {
        if (set.size() < 2)
            continue;
        const Site& f = sites_[set.front()];
        auto recordOf = [&](const Site& s) -> VCFRecord& {
            return (*records_)[static_cast<size_t>(std::abs(s.record)) - 1];
        };
        const std::string pid = phaseIdOf(recordOf(f));
        for (size_t i : set) {
            const Site& s = sites_[i];
            VCFRecord& rec = recordOf(s);
            rec.setFormat(sample.c_str(), "PID", "%s", pid.c_str());
            // Sides are relative to the first site of the set, which therefore gets 0|1 itself.
            rec.setFormat(sample.c_str(), "PGT", "%s", (s.record > 0) == (f.record > 0) ? "0|1" : "1|0");
        }
        if (!spanCounted_)
            phasedSpan += recordOf(sites_[set.back()]).position - recordOf(f).position;
    }
    spanCounted_ = true;
}
