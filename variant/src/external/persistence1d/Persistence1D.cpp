/*
 * Sweeps the points in ascending value, as if water were rising, and tracks the connected
 * intervals already covered. A point with no covered neighbour starts a component, one with a
 * single covered neighbour extends it, and one between two components joins them and records a
 * pair. Each run() starts from cleared state, so an object can be reused.
 */
#include "external/persistence1d/Persistence1D.h"

#include <algorithm>
#include <numeric>

#include "base/Assert.h"

bool Persistence1D::run(const std::vector<float>& values)
{
    data_ = values;
    components_.clear();
    pairs_.clear();
    const int n = static_cast<int>(data_.size());
    colors_.assign(data_.size(), -1);
    if (n == 0)
        return false;
    components_.reserve(data_.size() / 20 + 1);
    pairs_.reserve(data_.size() / 20 + 1);

    sorted_.resize(data_.size());
    std::iota(sorted_.begin(), sorted_.end(), 0);
    std::sort(sorted_.begin(), sorted_.end(), [this](int a, int b) {
        const float va = data_[static_cast<size_t>(a)], vb = data_[static_cast<size_t>(b)];
        return va < vb || (va == vb && a < b);
    });

    if (n == 1) {
        createComponent(0);
        return true;
    }
    auto color = [this](int i) { return colors_[static_cast<size_t>(i)]; };
    // For {1, 3, 0, 2} the order is 2, 0, 3, 1: points 2 and 0 start components, 3 extends the
    // first, and 1 joins both, pairing minimum 0 with maximum 1 at persistence 2. An end point has
    // one neighbour and so never merges.
    for (int i : sorted_) {
        if (i == 0 || i == n - 1) {
            const int neighbour = i == 0 ? 1 : n - 2;
            if (color(neighbour) != -1)
                extendComponent(color(neighbour), i);
            else
                createComponent(i);
            continue;
        }
        const int left = color(i - 1), right = color(i + 1);
        if (left == -1 && right == -1)
            createComponent(i);
        else if (left != -1 && right != -1)
            mergeComponents(i);
        else
            extendComponent(left != -1 ? left : right, i);
    }
    std::sort(pairs_.begin(), pairs_.end(), [](const PairedExtrema& a, const PairedExtrema& b) {
        return a.persistence < b.persistence || (a.persistence == b.persistence && a.minIndex < b.minIndex);
    });
    return true;
}

int Persistence1D::GetGlobalMinimumIndex() const
{
    if (components_.empty())
        return -1;
    // Component 0 starts at the lowest point and wins every merge, ties included, so it is still
    // alive at the end.
    VASSERT(components_.front().alive);
    return components_.front().minIndex;
}

void Persistence1D::createComponent(int index)
{
    colors_[static_cast<size_t>(index)] = static_cast<int>(components_.size());
    components_.push_back({index, index, index, data_[static_cast<size_t>(index)], true});
}

void Persistence1D::extendComponent(int component, int index)
{
    // Points arrive in ascending value, so growing never changes the minimum.
    Component& c = components_[static_cast<size_t>(component)];
    if (index + 1 == c.leftEdge)
        c.leftEdge = index;
    else if (index == c.rightEdge + 1)
        c.rightEdge = index;
    colors_[static_cast<size_t>(index)] = component;
}

void Persistence1D::mergeComponents(int index)
{
    const int left = colors_[static_cast<size_t>(index - 1)];
    const int right = colors_[static_cast<size_t>(index + 1)];
    // These references stay valid because nothing is added to components_ during a merge.
    Component& l = components_[static_cast<size_t>(left)];
    Component& r = components_[static_cast<size_t>(right)];
    // The younger (shallower) minimum dies here.
    addPair(l.minValue > r.minValue ? l.minIndex : r.minIndex, index);

    // On equal minima the lower component number wins. It is the left one, since ties are swept by
    // index, which agrees with the minimum paired above.
    const bool leftSurvives = l.minValue < r.minValue || (l.minValue == r.minValue && left < right);
    const int survivorIndex = leftSurvives ? left : right;
    Component& survivor = leftSurvives ? l : r;
    Component& other = leftSurvives ? r : l;
    other.alive = false;
    // Only the edges of a component are ever looked up again.
    colors_[static_cast<size_t>(other.leftEdge)] = survivorIndex;
    colors_[static_cast<size_t>(other.rightEdge)] = survivorIndex;
    // Components are disjoint intervals, so comparing their minima tells which side the other one
    // lies on.
    if (other.minIndex < survivor.minIndex)
        survivor.leftEdge = other.leftEdge;
    else
        survivor.rightEdge = other.rightEdge;
    // Must follow the relabelling: the left neighbour is an edge of the left component and by now
    // carries the survivor's number either way.
    colors_[static_cast<size_t>(index)] = colors_[static_cast<size_t>(index - 1)];
}

void Persistence1D::addPair(int a, int b)
{
    const float va = data_[static_cast<size_t>(a)], vb = data_[static_cast<size_t>(b)];
    // On equal values the higher index counts as the maximum: {1, 1, 0} gives the pair (0, 1) with
    // persistence 0, which is kept.
    const bool aIsMax = va > vb || (va == vb && a > b);
    const int maxIndex = aIsMax ? a : b, minIndex = aIsMax ? b : a;
    const float persistence = data_[static_cast<size_t>(maxIndex)] - data_[static_cast<size_t>(minIndex)];
    pairs_.push_back({minIndex, maxIndex, persistence});
}
