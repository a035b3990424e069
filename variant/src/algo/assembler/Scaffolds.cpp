// Scaffolds and colours: which alleles of the multi-allelic features go
// together, from the alleles each read shows, merged greedily into
// candidate haplotypes.

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>

#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/ReadFeatureWalk.h"
#include "base/Assert.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

using FGA = FeatureGraphAssembler;
using Feature = FGA::Feature;
using Scaffold = FGA::Scaffold;

namespace {

// -1 (undecided) orders above every allele index.
int rankUndecidedHigh(int v) { return v < 0 ? INT_MAX : v; }

// Plain lexicographic order except that -1 counts as INT_MAX: {0, 3} comes before {0, -1}, and {0,
// -1} before {1, 0}.
bool lessUndecidedHigh(const std::vector<int>& a, const std::vector<int>& b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](int x, int y) {
        return rankUndecidedHigh(x) < rankUndecidedHigh(y);
    });
}

bool hasDecided(const Scaffold& s)
{
    return std::any_of(s.begin(), s.end(), [](int v) { return v >= 0; });
}

// Sets, from the first clip extension of the read in list, the alleles its
// features show at the multi-allelic features.
void applyExtension(const std::vector<FGA::ClipExtension>& list, Read* read, Locus hapStart,
                    const std::vector<int>& featureAt, const std::vector<Feature>& multi, Scaffold& cur)
{
    for (const FGA::ClipExtension& ext : list) {
        // The binary search needs ext.reads sorted by std::less on the pointers; in another order
        // a listed read could be passed over.
        if (!std::binary_search(ext.reads.begin(), ext.reads.end(), read, std::less<Read*>()))
            continue;
        for (const FGA::ClipFeature& f : ext.features) {
            const int m = featureAt[f.pos - hapStart];
            if (m < 0)
                continue;
            const int a = multi[static_cast<size_t>(m)].findAllele(f.sequence);
            if (a >= 0)
                cur[static_cast<size_t>(m)] = a;
        }
        return;
    }
}

} // namespace

// A scaffold decided at feature 0 precedes one undecided there, and so on, so a map in this order
// yields scaffolds by ascending first decided feature.
bool FGA::ScaffoldLess::operator()(const Scaffold& a, const Scaffold& b) const { return lessUndecidedHigh(a, b); }

void addScaffold(FGA::ScaffoldMap& scaffolds, const Scaffold& scaffold) { ++scaffolds[scaffold]; }

// The alleles a read shows become one vector of indices, and equal vectors are counted together.
// The clips of a read must be adjacent in reads, or the read would be counted in pieces. Entries
// already in scaffolds are counted on and face the same support cut at the end.
void buildScaffolds(Locus hapStart, Locus hapEnd, const std::vector<ReadClip>& reads, int minBaseQual,
                    const std::vector<Feature>& multi, const FGA::ClipExtensionTable& extensions,
                    FGA::ScaffoldMap& scaffolds, int minScaffoldSupport, bool extendSoftclip, int minReadLength,
                    int minMapQual)
{
    if (hapEnd <= hapStart)
        return;
    std::vector<int> featureAt(hapEnd - hapStart, -1);
    for (size_t m = 0; m < multi.size(); ++m)
        featureAt[multi[m].pos - hapStart] = static_cast<int>(m);
    Scaffold cur(multi.size(), -1);
    const Read* previous = nullptr;
    featurewalk::Pending pending;
    for (const ReadClip& clip : reads) {
        if (!isFeatureRead(clip, hapStart, hapEnd, minReadLength, minMapQual))
            continue;
        // Consecutive clips of one read build one scaffold.
        if (previous && previous != clip.read && hasDecided(cur)) {
            // If nothing was decided, cur is still all -1 and needs no reset. A rejected clip
            // leaves previous unchanged, so it does not split a scaffold.
            addScaffold(scaffolds, cur);
            std::fill(cur.begin(), cur.end(), -1);
        }
        previous = clip.read;
        const Read* read = clip.read;
        // With the window 100..200, clip.rstart 90 and read->pos 110, lo is 100 and start 110: ten
        // positions of the clip lie before the alignment, and the leading extensions at offset 10
        // are consulted.
        const Locus lo = std::max(hapStart, clip.rstart), hi = std::min(clip.rstop, hapEnd);
        const Locus start = std::min(read->pos, hapEnd), end = std::max(read->end, hapStart);
        // A read whose alignment starts at the window end has no clip entry.
        if (extendSoftclip && lo < start && start < hapEnd)
            applyExtension(extensions[start - hapStart].leading, clip.read, hapStart, featureAt, multi, cur);
        // The walk comes between the two extensions, so at a feature shown more than once its
        // allele replaces that of the leading extension, and the trailing extension replaces both.
        featurewalk::walk(
            clip, hapStart, hapEnd, minBaseQual, BLOCK_ALIGNED | BLOCK_INSERTION | BLOCK_DELETION,
            featurewalk::Deletions::AfterShownBase, pending,
            [&](Locus pos, const std::string& text) {
                const int m = featureAt[pos - hapStart];
                if (m < 0)
                    return;
                const int a = multi[static_cast<size_t>(m)].findAllele(text);
                if (a >= 0)
                    cur[static_cast<size_t>(m)] = a;
            },
            [](const BlockIter&) {});
        if (extendSoftclip && end < hi)
            applyExtension(extensions[end - hapStart].trailing, clip.read, hapStart, featureAt, multi, cur);
    }
    if (hasDecided(cur))
        addScaffold(scaffolds, cur);
    // Support is judged only after the last read is counted; erase returns the next iterator,
    // which keeps the loop valid.
    for (auto it = scaffolds.begin(); it != scaffolds.end();)
        it = it->second < minScaffoldSupport ? scaffolds.erase(it) : std::next(it);
}

std::vector<FGA::Vertex> makeVertices(const FGA::ScaffoldMap& scaffolds)
{
    std::vector<FGA::Vertex> vertices;
    vertices.reserve(scaffolds.size());
    for (const auto& [scaffold, count] : scaffolds) {
        FGA::Vertex v;
        v.vertexInfo.scaffold = scaffold;
        v.support = count;
        const int n = static_cast<int>(scaffold.size());
        // The range starts inverted, n to 0, so the first decided index sets both ends. {-1, 2,
        // -1, 0} gives firstFeature 1 and endFeature 4, with the undecided index 2 inside. An
        // all-undecided scaffold keeps the inverted range, and loops over it do nothing.
        v.firstFeature = n;
        v.endFeature = 0;
        for (int i = 0; i < n; ++i) {
            if (scaffold[static_cast<size_t>(i)] >= 0) {
                v.firstFeature = std::min(v.firstFeature, i);
                v.endFeature = i + 1;
            }
        }
        vertices.push_back(std::move(v));
    }
    return vertices;
}

namespace {

// Only two different decided alleles clash: {0, -1, 1} fits a colour {0, 2, -1} but not {0, 2, 0}.
// Outside the vertex's range its scaffold holds only -1, so those indices need no test.
bool compatible(const FGA::Vertex& v, const FGA::Color& c)
{
    for (int i = v.firstFeature; i < v.endFeature; ++i) {
        const int a = v.vertexInfo.scaffold[static_cast<size_t>(i)], b = c.choice[static_cast<size_t>(i)];
        if (a >= 0 && b >= 0 && a != b)
            return false;
    }
    return true;
}

// Per allele of each feature, the support of the vertices whose first
// compatible colour exists, on standard error.
void printColorCoverage(const std::vector<FGA::Vertex>& vertices, const std::vector<FGA::Color>& colors,
                        const std::vector<Feature>& multi, const char* contigName)
{
    std::vector<std::vector<int>> cover(multi.size());
    for (size_t i = 0; i < multi.size(); ++i)
        cover[i].assign(multi[i].alleles.size(), 0);
    for (const FGA::Vertex& v : vertices) {
        if (std::none_of(colors.begin(), colors.end(), [&](const FGA::Color& c) { return compatible(v, c); }))
            continue;
        for (size_t i = 0; i < multi.size(); ++i) {
            const int a = v.vertexInfo.scaffold[i];
            if (a >= 0)
                cover[i][static_cast<size_t>(a)] += v.support;
        }
    }
    std::string out = "Features covered by color:\n";
    char buf[64];
    for (size_t i = 0; i < multi.size(); ++i) {
        // The coverage counts go into a copy, because colorScaffolds still reads the real allele
        // counts after this call.
        Feature shown = multi[i];
        for (size_t a = 0; a < shown.alleles.size(); ++a)
            shown.alleles[a].count = cover[i][a];
        std::snprintf(buf, sizeof buf, ":%u(%c,%d) ", shown.pos, shown.refBase, shown.depth);
        out += std::string("Features at ") + contigName + buf + featureAllelesToString(shown);
    }
    std::fputs(out.c_str(), stderr);
}

} // namespace

// Greedy merge: a vertex joins the heaviest colour it fits or founds a new one, so the processing
// order shapes the result. The colours are then ranked, cut to maxHaplotypes and their gaps
// filled.
std::vector<FGA::Color> colorScaffolds(const std::vector<FGA::Vertex>& vertices, const std::vector<Feature>& multi,
                                       int maxHaplotypes, uint32_t traceFlags, const char* contigName)
{
    // Vertices come grouped by first feature; within a group the best
    // supported, then the larger scaffold, go first.
    std::vector<const FGA::Vertex*> order;
    order.reserve(vertices.size());
    for (const FGA::Vertex& v : vertices)
        order.push_back(&v);
    std::stable_sort(order.begin(), order.end(), [](const FGA::Vertex* a, const FGA::Vertex* b) {
        if (a->firstFeature != b->firstFeature)
            return a->firstFeature < b->firstFeature;
        if (a->support != b->support)
            return a->support > b->support;
        return b->vertexInfo.scaffold < a->vertexInfo.scaffold;
    });

    std::vector<FGA::Color> colors;
    for (const FGA::Vertex* vp : order) {
        const FGA::Vertex& s = *vp;
        FGA::Color* best = nullptr;
        // The strict comparison leaves a tie in weight with the colour founded earlier.
        for (FGA::Color& c : colors)
            if ((!best || c.weight > best->weight) && compatible(s, c))
                best = &c;
        if (!best) {
            colors.push_back(FGA::Color{s.vertexInfo.scaffold, static_cast<double>(s.support)});
            continue;
        }
        // Merging fills choices the colour had left open: {0, -1} with weight 5 and a vertex {0,
        // 1} with support 3 become {0, 1} with weight 8. The assertion holds because compatible
        // has tested these same indices.
        for (int iF = s.firstFeature; iF < s.endFeature; ++iF) {
            if (s.vertexInfo.scaffold[iF] < 0)
                continue;
            int& f_dst = best->choice[iF];
            VASSERT(f_dst < 0 || f_dst == s.vertexInfo.scaffold[iF]);
            f_dst = s.vertexInfo.scaffold[iF];
        }
        best->weight += s.support;
    }

    std::sort(colors.begin(), colors.end(), [](const FGA::Color& a, const FGA::Color& b) {
        if (a.weight != b.weight)
            return a.weight > b.weight;
        return lessUndecidedHigh(b.choice, a.choice);
    });
    // A negative maxHaplotypes counts as 0 and leaves no colour.
    if (colors.size() > static_cast<size_t>(std::max(maxHaplotypes, 0)))
        colors.resize(static_cast<size_t>(std::max(maxHaplotypes, 0)));

    // Coverage is printed after the cut but before the gaps are filled, since a filled-in choice
    // could make a colour clash with scaffolds it fits now.
    if (traceFlags)
        printColorCoverage(vertices, colors, multi, contigName);

    for (size_t i = 0; i < multi.size(); ++i) {
        const std::vector<FGA::FeatureAllele>& alleles = multi[i].alleles;
        // The filler is the highest allele index with a positive count: counts {7, 0, 3} give 2.
        // With no positive count it is 0, and with no alleles the choice stays -1.
        int d = alleles.empty() ? -1 : 0;
        for (size_t a = 0; a < alleles.size(); ++a)
            if (alleles[a].count > 0)
                d = static_cast<int>(a);
        for (FGA::Color& c : colors)
            if (c.choice[i] < 0)
                c.choice[i] = d;
    }
    return colors;
}

// {-1, 1} with feature 1 at position 105 and sequence T gives 1:105_T+, the plus sign closing each
// entry; an empty sequence is written as a minus sign.
std::string scaffoldToString(const Scaffold& scaffold, const std::vector<Feature>& multi)
{
    std::string out;
    char buf[64];
    for (size_t i = 0; i < scaffold.size(); ++i) {
        if (scaffold[i] < 0)
            continue;
        std::snprintf(buf, sizeof buf, "%lu:%d_", static_cast<unsigned long>(i), static_cast<int>(multi[i].pos));
        out += buf;
        const std::string& seq = multi[i].alleles[static_cast<size_t>(scaffold[i])].sequence;
        out += seq.empty() ? "-" : seq;
        out += '+';
    }
    return out;
}
