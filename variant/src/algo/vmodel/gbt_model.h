#ifndef VARIANT_ALGO_VMODEL_GBT_MODEL_H
#define VARIANT_ALGO_VMODEL_GBT_MODEL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/large_pages.h"

struct GbtLanes;

// A multiclass gradient-boosted tree model in LightGBM's text model format
// (as LightGBM 2.x to 4.x write it), so that models trained by LightGBM
// load unchanged. It predicts the softmax of the summed trees of every
// iteration, following LightGBM's numeric rules: a value within
// kGbtZeroThreshold of zero counts as zero; NaN goes the default way when
// the split's missing type is NaN and reads as zero otherwise; a missing
// type of Zero sends zero the default way; "<=" the threshold goes left; a
// categorical split sends NaN and negative values right and the others left
// when their integer value is in the split's set.
//
// A loaded model is never changed: predict is const, allocates nothing and
// may run on many threads at once. With AVX-512 it scores eight rows at a
// time from leaf masks instead of walking; each row still adds its trees in
// the model's order, so the probabilities are the same to the bit.
class GbtModel {
public:
    // The model, or null with the reason in error when the text is
    // malformed or holds a model this layer does not predict (an objective
    // other than multiclass, linear trees).
    static std::unique_ptr<GbtModel> load(std::string_view text, std::string& error);

    int classCount() const { return classCount_; }
    // The row length the model was trained on (max_feature_idx + 1).
    int featureCount() const { return featureCount_; }
    int iterationCount() const { return iterations_; }

    // The class probabilities of nrow rows of ncol doubles (row-major) into
    // out, classCount() per row. False with the reason in error when ncol is
    // not featureCount(); out is then untouched.
    [[nodiscard]] bool predict(const double* rows, size_t nrow, size_t ncol, double* out,
                               std::string& error) const;

    GbtModel(const GbtModel&) = delete;
    GbtModel& operator=(const GbtModel&) = delete;
    ~GbtModel();

private:
    // One tree node, 16 bytes. The children of a split are adjacent: left at
    // link >> 2, right after it. A leaf is a split that always goes left to
    // itself, so that rows can walk a tree in lockstep for its whole depth.
    struct Node {
        double threshold; // categorical split: the index of its category set
        int32_t feature;
        uint32_t link; // first child << 2 | kSlow | kNanLeft
    };
    static constexpr uint32_t kNanLeft = 1; // NaN goes left
    static constexpr uint32_t kSlow = 2;    // categorical or missing type Zero: see decision_

    GbtModel();
    void buildLanes();
    void predictLanes(const double* rows, size_t nrow, size_t ncol, double* out) const;
    template <class Mask>
    void scoreLanes(uint32_t block, const double* rows, size_t ncol, size_t live, double* score) const;
    void softmax(double* score, size_t nrow) const;
    // Where a split sends value, as walk decides it.
    bool goesLeft(uint32_t node, double value) const;
    bool slowLeft(const Node& node, uint8_t decision, double value) const;
    template <size_t N>
    void walk(uint32_t first, uint32_t depth, const double* rows, size_t ncol, uint32_t* at) const;

    int classCount_ = 0;
    int featureCount_ = 0;
    int iterations_ = 0;
    bool averageOutput_ = false;
    LargeVector<Node> nodes_;
    LargeVector<double> leafValue_;     // by node, for leaves
    LargeVector<uint8_t> decision_;     // by node: LightGBM's decision type of a split
    std::vector<uint32_t> treeStart_;   // first node of each tree, then the node count
    std::vector<uint32_t> treeDepth_;   // splits on the longest path of each tree
    std::vector<uint32_t> catBitsStart_; // per categorical set, then the word count
    std::vector<uint32_t> catBits_;
    // The trees again for scoring eight rows at once with AVX-512; built at
    // load when the processor has it and every tree has at most 64 leaves.
    std::unique_ptr<const GbtLanes> lanes_;

    friend class GbtModelParser;
};

// |value| <= this counts as zero (LightGBM's kZeroThreshold, a float constant).
constexpr double kGbtZeroThreshold = static_cast<double>(1e-35f);

#endif
