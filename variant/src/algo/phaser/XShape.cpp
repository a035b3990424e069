/*
 * Holds small helpers for x shapes and the queue that decides their order of handling. The queue
 * keeps a binary heap in a deque; push and pop share the laterThan order, so the stage and
 * priority of a queued shape must stay unchanged until it is popped.
 */
#include "algo/phaser/XShape.h"

#include <algorithm>

int32_t XShape::totalCount() const
{
    int32_t total = 0;
    for (const XShapeCell& c : in_out_cnt)
        total += static_cast<int32_t>(c.count);
    return total;
}

bool linksCoverAll(const XShape& x)
{
    const size_t rows = x.in_vs.size();
    const size_t cols = x.out_vs.size();
    std::vector<bool> rowLinked(rows, false);
    std::vector<bool> colLinked(cols, false);
    for (size_t i = 0; i < rows; i++)
        for (size_t o = 0; o < cols; o++)
            if (x.cell(i, o).link)
                rowLinked[i] = colLinked[o] = true;
    // With no rows and no columns nothing is left uncovered, so the result is true.
    return std::find(rowLinked.begin(), rowLinked.end(), false) == rowLinked.end() &&
           std::find(colLinked.begin(), colLinked.end(), false) == colLinked.end();
}

void printXShape(FILE* out, const XShape& x)
{
    fputc('V', out);
    for (size_t i = 0; i < x.chain.size(); i++)
        fprintf(out, i == 0 ? "%d" : ",%d", static_cast<int>(x.chain[i]));
    fputs(" P", out);
    for (size_t i = 0; i < x.features.size(); i++)
        fprintf(out, i == 0 ? "%d/%d" : ",%d/%d", x.features[i].locus, x.features[i].allele);
    fprintf(out, " len=%d stage=%d priority=%f", static_cast<int>(x.len), x.stage, x.priority);
}

namespace {

// Heap order: true when a comes out after b.
bool laterThan(const std::unique_ptr<XShape>& a, const std::unique_ptr<XShape>& b)
{
    // The standard heap puts its greatest element in front, so this reversed order puts the
    // smallest there: stage 0 with priority 9 precedes stage 1 with priority 2.
    if (a->stage != b->stage)
        return a->stage > b->stage;
    return a->priority > b->priority;
}

} // namespace

void XShapeQueue::push(std::unique_ptr<XShape> x)
{
    heap_.push_back(std::move(x));
    std::push_heap(heap_.begin(), heap_.end(), laterThan);
}

std::unique_ptr<XShape> XShapeQueue::pop()
{
    // Needs a non-empty heap. The top moves to the back, where it can be taken off.
    std::pop_heap(heap_.begin(), heap_.end(), laterThan);
    std::unique_ptr<XShape> top = std::move(heap_.back());
    heap_.pop_back();
    return top;
}
