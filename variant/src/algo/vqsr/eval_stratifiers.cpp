/*
 * Places an eval and comp pair in report strata: each stratifier fills a mask with one flag per
 * state, in the order of its states() list. The two track stratifiers read a track number off one
 * side of the pair, the expression one has a single state, and novelty tests the comp track
 * against a set. makeEvalStratifiers builds them around references to the caller's lists, so those
 * must outlive the returned objects.
 */
#include "algo/vqsr/eval_stratifiers.h"

namespace {

using Stratifier = VariantEvaluator::Stratifier;

const std::vector<std::string> kJexlStates = {"none"};
// The order is tied to Novelty::stratify, which sets its three flags by position.
const std::vector<std::string> kNoveltyStates = {"all", "known", "novel"};

// The state of a track: the index a side's track carries, also for an
// empty side, which stands for the track being evaluated.
class TrackStratifier : public Stratifier {
public:
    TrackStratifier(const char* name, const std::vector<std::string>& names, Site SitePair::*side)
        : name_(name), names_(names), side_(side)
    {
    }
    const char* name() const override { return name_; }
    const std::vector<std::string>& states() const override { return names_; }
    void stratify(const SitePair& pair, std::vector<uint8_t>& mask) const override
    {
        mask.assign(names_.size(), 0);
        const int track = (pair.*side_).track;
        // A track of -1 or one past the names leaves the mask all zero, so the pair enables no
        // state here.
        if (track >= 0 && static_cast<size_t>(track) < mask.size())
            mask[static_cast<size_t>(track)] = 1;
    }

private:
    const char* name_;
    const std::vector<std::string>& names_;
    Site SitePair::*side_;
};

class CompRod : public TrackStratifier {
public:
    explicit CompRod(const std::vector<std::string>& names) : TrackStratifier("CompRod", names, &SitePair::comp) {}
};

class EvalRod : public TrackStratifier {
public:
    explicit EvalRod(const std::vector<std::string>& names) : TrackStratifier("EvalRod", names, &SitePair::eval) {}
};

// Expressions are not supported: every pair is in "none".
class JexlExpression : public Stratifier {
public:
    const char* name() const override { return "JexlExpression"; }
    const std::vector<std::string>& states() const override { return kJexlStates; }
    void stratify(const SitePair&, std::vector<uint8_t>& mask) const override { mask.assign(1, 1); }
};

class Novelty : public Stratifier {
public:
    explicit Novelty(const std::set<int>& known) : known_(known) {}
    const char* name() const override { return "Novelty"; }
    const std::vector<std::string>& states() const override { return kNoveltyStates; }
    void stratify(const SitePair& pair, std::vector<uint8_t>& mask) const override
    {
        // A pair is known only with both lines present and the comp track in the set, giving {1,
        // 1, 0}; an eval line without a comp line, or a comp line alone, gives {1, 0, 1}.
        const bool known = pair.eval.event && pair.comp.event && known_.count(pair.comp.track);
        mask.assign({1, static_cast<uint8_t>(known), static_cast<uint8_t>(!known)});
    }

private:
    const std::set<int>& known_;
};

} // namespace

std::vector<std::unique_ptr<Stratifier>> makeEvalStratifiers(const std::vector<std::string>& compNames,
                                                              const std::vector<std::string>& evalNames,
                                                              const std::set<int>& knownCompTracks)
{
    std::vector<std::unique_ptr<Stratifier>> out;
    out.push_back(std::make_unique<CompRod>(compNames));
    out.push_back(std::make_unique<EvalRod>(evalNames));
    out.push_back(std::make_unique<JexlExpression>());
    out.push_back(std::make_unique<Novelty>(knownCompTracks));
    return out;
}
