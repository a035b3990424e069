#ifndef VARIANT_ALGO_EXTERNAL_PERSISTENCE1D_PERSISTENCE1D_H
#define VARIANT_ALGO_EXTERNAL_PERSISTENCE1D_PERSISTENCE1D_H

#include <vector>

// Persistence pairs of a function sampled at N points: every local minimum
// is paired with the point where its sub-level-set component runs into an
// older (deeper) one; the pair's persistence is the difference of the two
// values. Values are single precision, as the scores fed to it are.
class Persistence1D {
public:
    struct Component {
        int leftEdge;
        int rightEdge;
        int minIndex;
        float minValue;
        bool alive;
    };
    struct PairedExtrema {
        int minIndex;
        int maxIndex;
        float persistence;
    };

    // False for an empty input; else computes the pairs.
    bool run(const std::vector<float>& values);

    // The minimum of the first component created: the global minimum, the
    // leftmost one among equal values. -1 before a successful run.
    int GetGlobalMinimumIndex() const;

    // By persistence ascending, equal persistence by minimum index.
    const std::vector<PairedExtrema>& pairs() const { return pairs_; }

private:
    void createComponent(int index);
    void extendComponent(int component, int index);
    void mergeComponents(int index);
    void addPair(int a, int b);

    std::vector<float> data_;
    std::vector<int> sorted_; // point indices by value, then index
    std::vector<int> colors_;
    std::vector<Component> components_;
    std::vector<PairedExtrema> pairs_;
};

#endif
