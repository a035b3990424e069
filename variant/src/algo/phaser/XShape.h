#ifndef VARIANT_ALGO_PHASER_XSHAPE_H
#define VARIANT_ALGO_PHASER_XSHAPE_H

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

#include "algo/phaser/FeatureThreadGraph.h"

// One pairing of an entering and a leaving branch of an x shape. Counts are
// 32-bit: a deep stretch can carry more than 65,535 threads.
struct XShapeCell {
    uint32_t count = 0;
    bool link = false;
};

// A chain c0..ck of the feature-thread graph that two or more edges enter
// (at c0) and two or more leave (at ck); inside the chain every vertex has a
// single in-edge and, before ck, a single out-edge.
struct XShape {
    std::vector<FeatureThreadGraph::Vertex> chain;
    std::vector<Feature> features; // of the chain vertices
    uint64_t len = 0;              // locus distance from the first to the last chain feature
    int32_t stage = 0;             // 1 after one attempt found it not splittable
    double priority = 0;
    // Filled when prepared.
    uint64_t inCount = 0;
    uint64_t outCount = 0;
    std::vector<FeatureThreadGraph::Vertex> in_vs;  // sources of c0's in-edges, in edge order
    std::vector<FeatureThreadGraph::Vertex> out_vs; // targets of ck's out-edges, in edge order
    std::vector<XShapeCell> in_out_cnt;             // rows in_vs, columns out_vs

    XShapeCell& cell(size_t in, size_t out) { return in_out_cnt[in * out_vs.size() + out]; }
    const XShapeCell& cell(size_t in, size_t out) const { return in_out_cnt[in * out_vs.size() + out]; }
    // Sum of the cell counts.
    int32_t totalCount() const;
};

// Every row and every column has a link.
bool linksCoverAll(const XShape& x);
// Chain, features, len, stage and priority as one debug text.
void printXShape(FILE* out, const XShape& x);

// Pending x shapes: the top has the smallest stage, then the smallest
// priority, so short shared stretches are resolved first and a shape found
// unsplittable waits for every untried one.
class XShapeQueue {
public:
    void push(std::unique_ptr<XShape> x);
    std::unique_ptr<XShape> pop();
    size_t size() const { return heap_.size(); }
    bool empty() const { return heap_.empty(); }

private:
    std::deque<std::unique_ptr<XShape>> heap_;
};

#endif
