/*
 * Groups reads by their allele codes with a k-modes scheme that grows one centre at a time.
 * clusterReads seeds a centre from the best covered row, then keeps adding the row farthest from
 * its nearest centre and refines by alternating updateCentres and assignToCentres. Assignment and
 * distance describe the centres as they last stood, so each change to the centres has to be
 * followed by a new assignment.
 */
#include "algo/phaser/ReadClustering.h"

#include <algorithm>
#include <array>
#include <numeric>

namespace {

// Codes counted per column: the reference and up to four alternatives (a
// pile-up locus over a non-ACGT reference letter could show four).
constexpr int kCodes = 5;

// An unknown code on either side costs nothing: {0, 1, -1, 2} against {0, 2, 1, -1} gives 1. The
// centre must be at least as long as the row.
int32_t rowDistance(const std::vector<int32_t>& row, const std::vector<int32_t>& centre)
{
    int32_t d = 0;
    for (size_t k = 0; k < row.size(); ++k)
        if (row[k] != -1 && centre[k] != -1 && row[k] != centre[k])
            ++d;
    return d;
}

bool hasUnknown(const std::vector<int32_t>& centre)
{
    return std::find(centre.begin(), centre.end(), -1) != centre.end();
}

// The 64-bit start value makes the whole sum 64-bit.
int64_t total(const std::vector<int32_t>& distance)
{
    return std::accumulate(distance.begin(), distance.end(), int64_t{0});
}

// Adds a copy of row as a centre and reassigns, filling its unknown
// columns from its rows first.
void addCentre(const AlleleRows& rows, size_t row, AlleleRows& centres, std::vector<int32_t>& assignment,
               std::vector<int32_t>& distance)
{
    centres.push_back(rows[row]);
    assignToCentres(rows, centres, assignment, distance);
    if (hasUnknown(centres.back())) {
        // Needs the assignment just made, and moves all the centres, not only the new one, so the
        // rows are assigned once more afterwards.
        updateCentres(rows, centres, assignment);
        assignToCentres(rows, centres, assignment, distance);
    }
}

} // namespace

void assignToCentres(const AlleleRows& rows, const AlleleRows& centres, std::vector<int32_t>& assignment,
                     std::vector<int32_t>& distance)
{
    assignment.assign(rows.size(), -1);
    distance.assign(rows.size(), 0);
    for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t j = 0; j < centres.size(); ++j) {
            const int32_t d = rowDistance(rows[r], centres[j]);
            // The first centre is taken unconditionally because distance starts at 0. A tie lasts
            // only until a nearer centre turns up: distances 2, 2, 1 give assignment 0, then -1,
            // then 2.
            if (j == 0 || d < distance[r]) {
                assignment[r] = static_cast<int32_t>(j);
                distance[r] = d;
            } else if (d == distance[r]) {
                assignment[r] = -1;
            }
        }
    }
}

void updateCentres(const AlleleRows& rows, AlleleRows& centres, const std::vector<int32_t>& assignment)
{
    std::vector<std::array<int32_t, kCodes>> counts;
    for (size_t i = 0; i < centres.size(); ++i) {
        std::vector<int32_t>& centre = centres[i];
        counts.assign(centre.size(), {});
        for (size_t r = 0; r < rows.size(); ++r) {
            // Tied rows carry -1 and so vote for no centre.
            if (assignment[r] != static_cast<int32_t>(i))
                continue;
            for (size_t k = 0; k < centre.size() && k < rows[r].size(); ++k)
                if (rows[r][k] >= 0 && rows[r][k] < kCodes)
                    ++counts[k][rows[r][k]];
        }
        // A column without a counted code becomes 0, so no centre holds -1 after an update, and a
        // centre without rows turns into the plain reference.
        for (size_t k = 0; k < centre.size(); ++k)
            centre[k] = static_cast<int32_t>(std::max_element(counts[k].begin(), counts[k].end()) - counts[k].begin());
    }
}

void clusterReads(const ClusterLimits& limits, const AlleleRows& rows, AlleleRows& centres,
                  std::vector<int32_t>& assignment, std::vector<int32_t>& distance)
{
    centres.clear();
    size_t seed = 0;
    size_t most = 0;
    // Starts from the row with the most known columns, the first one on a tie, to leave few
    // columns to fill in.
    for (size_t r = 0; r < rows.size(); ++r) {
        const size_t known = rows[r].size() - static_cast<size_t>(std::count(rows[r].begin(), rows[r].end(), -1));
        if (r == 0 || known > most) {
            seed = r;
            most = known;
        }
    }
    addCentre(rows, seed, centres, assignment, distance);

    while (static_cast<int>(centres.size()) < limits.maxCentres) {
        const auto farthest = std::max_element(distance.begin(), distance.end());
        // At distance 0 no row contradicts its nearest centre, so another centre would explain
        // nothing more.
        if (farthest == distance.end() || *farthest <= 0)
            break;
        addCentre(rows, static_cast<size_t>(farthest - distance.begin()), centres, assignment, distance);
        const int64_t t0 = total(distance);
        for (int pass = 0; t0 > 0 && pass < limits.maxPasses; ++pass) {
            updateCentres(rows, centres, assignment);
            assignToCentres(rows, centres, assignment, distance);
            const int64_t t = total(distance);
            if (t == 0 || t >= t0)
                break;
        }
    }

    // Tied rows count neither for a centre nor in the assigned total.
    std::vector<int32_t> members(centres.size(), 0);
    int64_t assigned = 0;
    for (const int32_t a : assignment) {
        if (a >= 0) {
            ++members[a];
            ++assigned;
        }
    }
    AlleleRows kept;
    // A centre needs a tenth of the assigned rows: with 40 assigned, one with 3 rows goes and one
    // with 4 stays.
    for (size_t i = 0; i < centres.size(); ++i)
        if (members[i] >= 0.1 * static_cast<double>(assigned))
            kept.push_back(std::move(centres[i]));
    centres = std::move(kept);
    // Dropping centres shifts the indices, and rows of a dropped centre need a new one.
    assignToCentres(rows, centres, assignment, distance);
}
