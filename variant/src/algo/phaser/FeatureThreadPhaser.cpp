/*
 * Untangles a graph of window features so that a stretch shared by several branches gets one copy
 * per supported path. The graph is built from adjacent feature pairs of the read threads and loses
 * its weak edges; then a queue of x shapes, chains entered and left by two or more edges, is
 * worked off. For each shape the threads running through it are counted per pair of in- and
 * out-branch, the counts decide which pairs are linked, and the chain is duplicated per link. Each
 * split changes the graph, so queued shapes are tested again when popped.
 */
#include "algo/phaser/FeatureThreadPhaser.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "algo/phaser/XShape.h"
#include "base/Assert.h"
#include "base/timer.h"

FeatureThreadPhaser::FeatureThreadPhaser(const std::vector<Feature>& features_,
                                         const std::vector<ReadFeatureThread>& threads_, int32_t pruneFactor,
                                         double pruneRatio)
    : features(features_), threads(threads_), prune_factor(pruneFactor), prune_ratio(pruneRatio)
{
}

FeatureThreadPhaser::~FeatureThreadPhaser() = default;

// ---- graph construction, index, pruning

void FeatureThreadPhaser::initFtGraph()
{
    VASSERT(graph == nullptr);
    graph = std::make_unique<FeatureThreadGraph>();
    std::map<Feature, Vertex> vertexOf;
    for (const Feature& f : features)
        if (f.allele >= 0)
            vertexOf[f] = graph->addNode(f);
    for (const ReadFeatureThread& t : threads) {
        const std::vector<Feature>& r = t.features;
        // With windows 100, 200, 300 and 400 and alleles 0, 1, -1 and 0, a thread adds just the
        // edge 100/0 to 200/1: both pairs touching 300 are skipped.
        for (size_t i = 0; i + 1 < r.size(); i++) {
            // An undecided window breaks the thread: no edge skips a locus.
            if (r[i].allele < 0 || r[i + 1].allele < 0)
                continue;
            const auto a = vertexOf.find(r[i]);
            const auto b = vertexOf.find(r[i + 1]);
            if (a == vertexOf.end() || b == vertexOf.end())
                continue;
            graph->addEdge(a->second, b->second, 1);
        }
    }
}

// Occurrences are kept by feature, not by vertex, because splitting later makes several vertices
// for one feature and they all share its list.
void FeatureThreadPhaser::indexFeatures()
{
    featureIndex.clear();
    for (size_t i = 0; i < features.size(); i++)
        featureIndex[features[i]] = i;
    occurrences.assign(features.size(), {});
    for (size_t t = 0; t < threads.size(); t++) {
        const std::vector<Feature>& r = threads[t].features;
        for (size_t j = 0; j < r.size(); j++) {
            const auto it = featureIndex.find(r[j]);
            if (it != featureIndex.end())
                occurrences[it->second].emplace_back(t, j);
        }
    }
}

// The kept edges go into a new graph with the vertices in the same order, so vertex numbers stay
// valid and the tests read totals that do not change along the way.
void FeatureThreadPhaser::pruneFtGraph()
{
    auto pruned = std::make_unique<FeatureThreadGraph>();
    for (Vertex v = 0; v < graph->vertexCount(); v++)
        pruned->addNode(graph->feature(v));
    // Both totals are the source's: a branch leaving a well-covered vertex
    // survives on its share of what enters or leaves it.
    graph->forEachEdge([&](const FeatureThreadGraph::Edge& e) {
        // With factor 10 and ratio 0.2, an edge of weight 3 whose source has out-total 20 and
        // in-total 12 misses 10 and 4 but reaches 2.4 and stays. A source that nothing enters has
        // in-total 0, so its edges pass the last test.
        const double w = e.weight;
        if (e.weight >= prune_factor || w >= prune_ratio * graph->outTotal(e.source) ||
            w >= prune_ratio * graph->inTotal(e.source))
            pruned->addEdge(e.source, e.target, e.weight);
    });
    graph = std::move(pruned);
}

void FeatureThreadPhaser::dumpGraph(const std::string& file) const
{
    std::string dir = dumpDir;
    if (dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        dir = tmp && *tmp ? tmp : "/tmp";
    }
    const std::string path = dir + "/" + file;
    // A fixed name in a shared directory: never follow a link planted there.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    FILE* out = fd < 0 ? nullptr : fdopen(fd, "w");
    if (!out) {
        // Saved first because close may overwrite errno.
        const int err = errno;
        if (fd >= 0)
            close(fd);
        fprintf(stderr, "Warning: cannot write graph dump %s: %s\n", path.c_str(), std::strerror(err));
        return;
    }
    const bool written = graph->dumpFtGraph(out);
    // fclose stands first so the stream is closed even after a failed write; it also reports
    // errors of the final flush.
    if (fclose(out) != 0 || !written)
        fprintf(stderr, "Warning: cannot write graph dump %s: %s\n", path.c_str(), std::strerror(errno));
}

// The order matters: pruning needs the built graph, and splitting finds its threads through the
// index. A second call would hit the assertion in initFtGraph.
void FeatureThreadPhaser::buildSplitGraph()
{
    initFtGraph();
    indexFeatures();
    if (debug)
        dumpGraph("split_" + name + "_init.dot");
    pruneFtGraph();
    if (debug)
        dumpGraph("split_" + name + "_prune.dot");
    splitByReadThread();
    if (debug)
        dumpGraph("split_" + name + "_done.dot");
}

// ---- x shapes

bool FeatureThreadPhaser::findXShape(Vertex v, XShape& x) const
{
    const FeatureThreadGraph& g = *graph;
    if (g.inDegree(v) < 2 || g.outDegree(v) == 0)
        return false;
    // Follows the only out-edge from v until a vertex forks. If v itself forks, it is the whole
    // chain.
    std::vector<Vertex> chain;
    Vertex c = v;
    for (;;) {
        // Another in-edge on the way means the shared stretch starts later, at c. The test also
        // ends walks round a cycle, since coming back to a chain vertex requires a second in-edge
        // there.
        if (!chain.empty() && (c == v || g.inDegree(c) != 1))
            return false;
        chain.push_back(c);
        if (g.outDegree(c) >= 2)
            break;
        c = g.outNeighbour(c, 0);
        if (g.outDegree(c) == 0)
            return false;
    }
    // x is written only on success. Loci 100, 250 and 400 give len and priority 300; a one-vertex
    // chain gives 0.
    x.chain = std::move(chain);
    x.features.clear();
    for (Vertex u : x.chain)
        x.features.push_back(g.feature(u));
    x.stage = 0;
    x.len = static_cast<uint32_t>(x.features.back().locus - x.features.front().locus);
    x.priority = static_cast<double>(x.len);
    return true;
}

bool FeatureThreadPhaser::prepareXShape(XShape& x) const
{
    const FeatureThreadGraph& g = *graph;
    const Vertex c0 = x.chain.front();
    const Vertex ck = x.chain.back();
    // Splitting a neighbouring shape can change the degrees at the chain's ends while this one
    // waits in the queue, so both are tested again and the branch lists read afresh.
    if (g.inDegree(c0) < 2 || g.outDegree(ck) < 2)
        return false;
    x.inCount = g.inDegree(c0);
    x.outCount = g.outDegree(ck);
    x.in_vs.clear();
    for (size_t i = 0; i < x.inCount; i++)
        x.in_vs.push_back(g.inNeighbour(c0, i));
    x.out_vs.clear();
    for (size_t i = 0; i < x.outCount; i++)
        x.out_vs.push_back(g.outNeighbour(ck, i));
    x.in_out_cnt.assign(x.inCount * x.outCount, XShapeCell());
    return true;
}

void FeatureThreadPhaser::match(Vertex v, const std::vector<Feature>& r, int pos, bool forward,
                                std::vector<Branch>& branches) const
{
    const FeatureThreadGraph& g = *graph;
    branches.clear();
    VASSERT((pos >= 0) && (pos < (int)r.size()));
    const auto degree = [&](Vertex u) { return forward ? g.outDegree(u) : g.inDegree(u); };
    const auto neighbour = [&](Vertex u, size_t i) { return forward ? g.outNeighbour(u, i) : g.inNeighbour(u, i); };
    // Copies of a stretch carry equal features, so several neighbours can fit r[pos]. Each starts
    // a branch that later loci must tell apart.
    for (size_t i = 0; i < degree(v); i++) {
        const Vertex u = neighbour(v, i);
        if (g.feature(u) == r[pos])
            branches.push_back({i, {u}});
    }
    const int step = forward ? 1 : -1;
    std::vector<Vertex> next;
    // If both out-neighbours are 300/1 but lead to 400/0 and 400/1, a thread going on with 400/1
    // leaves only the second, id 1. An undecided window fits no vertex, so a tie still open there
    // ends with no branch.
    for (int h = pos + step; h >= 0 && h < (int)r.size() && branches.size() >= 2; h += step) {
        size_t kept = 0;
        for (Branch& b : branches) {
            next.clear();
            for (Vertex u : b.frontier)
                for (size_t i = 0; i < degree(u); i++) {
                    const Vertex w = neighbour(u, i);
                    if (g.feature(w) == r[h])
                        next.push_back(w);
                }
            if (next.empty())
                continue;
            // Paths within a branch can meet again; without this the frontier would hold a vertex
            // once per path and could grow with every locus.
            std::sort(next.begin(), next.end());
            next.erase(std::unique(next.begin(), next.end()), next.end());
            // Survivors are packed to the front in place; kept never passes the branch being read,
            // so no unread one is overwritten.
            branches[kept].id = b.id;
            branches[kept].frontier.swap(next);
            kept++;
        }
        branches.resize(kept);
    }
}

void FeatureThreadPhaser::countXShapeThreads(XShape& x) const
{
    const auto it = featureIndex.find(x.features.front());
    if (debug)
        fputc('\n', stderr);
    if (it == featureIndex.end())
        return;
    const size_t L = x.chain.size();
    std::vector<Branch> out, in;
    for (const auto& [t, c] : occurrences[it->second]) {
        const std::vector<Feature>& r = threads[t].features;
        // The thread must reach past both ends of the chain.
        if (c == 0 || c + L >= r.size())
            continue;
        // Reads L features from c, which the length test above makes sure exist. With L 3 and c 2
        // the thread needs at least 6 features.
        if (!std::equal(x.features.begin(), x.features.end(), r.begin() + c))
            continue;
        match(x.chain.back(), r, static_cast<int>(c + L), true, out);
        // No branch or several left means the thread does not settle on one, so it is not counted.
        if (out.size() != 1)
            continue;
        match(x.chain.front(), r, static_cast<int>(c - 1), false, in);
        if (in.size() != 1)
            continue;
        if (debug) {
            fprintf(stderr, "rid_pos (%d,%d), thread :", static_cast<int>(t), static_cast<int>(c));
            for (const Feature& f : r)
                fprintf(stderr, " %d/%d", f.locus, f.allele);
            fprintf(stderr, " in %d out %d\n", static_cast<int>(in[0].id), static_cast<int>(out[0].id));
        }
        x.cell(in[0].id, out[0].id).count++;
    }
}

bool FeatureThreadPhaser::decideLinks(XShape& x) const
{
    const int32_t total = x.totalCount();
    if (total > 9) {
        // With factor 10, ratio 0.2 and counts 12, 0, 3 and 5 the total is 20 and the share needed
        // 4, so 12 and 5 are linked. Coverage is not tested here: a branch without a link is cut
        // off the chain by the rewiring.
        for (XShapeCell& c : x.in_out_cnt)
            c.link = static_cast<int64_t>(c.count) >= prune_factor || c.count >= prune_ratio * total;
        return true;
    }
    // Few threads: trust any, but only when they account for every branch.
    for (XShapeCell& c : x.in_out_cnt)
        c.link = c.count != 0;
    return linksCoverAll(x);
}

void FeatureThreadPhaser::rewireXShape(const XShape& x)
{
    FeatureThreadGraph& g = *graph;
    const Vertex c0 = x.chain.front();
    const Vertex ck = x.chain.back();
    // Linked branches are cut as well: they are joined again below with the counted threads as
    // weight instead of their old weight.
    for (Vertex p : x.in_vs)
        g.removeEdges(p, c0);
    for (Vertex q : x.out_vs)
        g.removeEdges(ck, q);
    size_t copies = 0;
    for (size_t in = 0; in < x.in_vs.size(); in++) {
        for (size_t out = 0; out < x.out_vs.size(); out++) {
            const XShapeCell& cell = x.cell(in, out);
            if (!cell.link)
                continue;
            const int32_t w = static_cast<int32_t>(cell.count);
            Vertex s = c0;
            Vertex t = ck;
            // The first linked pair keeps the chain itself.
            if (copies++ > 0) {
                // The copy's edges all get this pair's count, while the edges inside the original
                // chain keep the weight they had. Two links through a chain of 3 add 3 vertices.
                s = g.addNode(x.features[0]);
                t = s;
                for (size_t k = 1; k < x.chain.size(); k++) {
                    const Vertex next = g.addNode(x.features[k]);
                    g.addEdge(t, next, w);
                    t = next;
                }
            }
            g.addEdge(x.in_vs[in], s, w);
            VASSERT((x.in_vs[in] != t) && (s != x.out_vs[out]));
            g.addEdge(t, x.out_vs[out], w);
            if (debug)
                fprintf(stderr, " V%d=>(V%d..V%d)=>V%d", static_cast<int>(x.in_vs[in]), static_cast<int>(s),
                        static_cast<int>(t), static_cast<int>(x.out_vs[out]));
        }
    }
}

void FeatureThreadPhaser::printBranchLists(const XShape& x) const
{
    const auto list = [&](const char* what, const std::vector<Vertex>& vs) {
        fprintf(stderr, " %s %d :", what, static_cast<int>(vs.size()));
        for (Vertex v : vs)
            fprintf(stderr, " V%d_P%d/%d", static_cast<int>(v), graph->feature(v).locus, graph->feature(v).allele);
    };
    list("in", x.in_vs);
    list("out", x.out_vs);
}

void FeatureThreadPhaser::splitByReadThread()
{
    const FeatureThreadGraph& g = *graph;
    XShapeQueue queue;
    // Start vertices of the queued shapes and of the one being worked on; keeps a shape from being
    // queued twice.
    std::set<Vertex> xshape_vs;
    auto spare = std::make_unique<XShape>();
    int dumpCount = 0;

    const auto enqueue = [&](const char* found) {
        if (debug) {
            fprintf(stderr, "%s in %d out %d : ", found, static_cast<int>(g.inDegree(spare->chain.front())),
                    static_cast<int>(g.outDegree(spare->chain.back())));
            printXShape(stderr, *spare);
            fputc('\n', stderr);
        }
        xshape_vs.insert(spare->chain.front());
        queue.push(std::move(spare));
        spare = std::make_unique<XShape>();
    };

    for (Vertex v = 0; v < g.vertexCount(); v++)
        if (findXShape(v, *spare))
            enqueue("Find a x shape");

    while (!queue.empty()) {
        std::unique_ptr<XShape> x = queue.pop();
        const Vertex c0 = x->chain.front();
        if (!prepareXShape(*x)) {
            if (debug) {
                fputs("Remove a invalid x shape : ", stderr);
                printXShape(stderr, *x);
                printBranchLists(*x);
                fputc('\n', stderr);
            }
            xshape_vs.erase(c0);
            continue;
        }
        if (debug) {
            fputs("Split a x shape : ", stderr);
            printXShape(stderr, *x);
            printBranchLists(*x);
            fputc(' ', stderr);
        }
        // This shape was counted once without success and put back, so it is dropped without
        // another count. A later split next to it can still find it again, at stage 0.
        if (x->stage == 1) {
            xshape_vs.erase(c0);
            if (debug)
                fputs("can't split for stage 1\n", stderr);
            continue;
        }
        countXShapeThreads(*x);
        const bool splittable = decideLinks(*x);
        if (debug) {
            fputs(" in_out_cnt:", stderr);
            for (const XShapeCell& c : x->in_out_cnt)
                fprintf(stderr, " %d", static_cast<int>(c.count));
            fprintf(stderr, " tot_cnt:%d spliited:%c ", x->totalCount(), splittable ? 't' : 'f');
            fputs(" in_out_link:", stderr);
            for (const XShapeCell& c : x->in_out_cnt)
                fprintf(stderr, " %d", c.link ? 1 : 0);
            fputc('\n', stderr);
        }
        if (!splittable) {
            if (debug)
                fputs("Can't be splitted.\n", stderr);
            x->stage++;
            queue.push(std::move(x));
            continue;
        }
        if (debug) {
            fputs("Split result : ", stderr);
            for (const XShapeCell& c : x->in_out_cnt)
                fprintf(stderr, " %d", c.link ? 1 : 0);
            fputc(' ', stderr);
        }
        rewireXShape(*x);
        xshape_vs.erase(c0);
        if (debug)
            fputc('\n', stderr);

        // New x shapes can only start behind the split's neighbours.
        std::set<Vertex> around(x->in_vs.begin(), x->in_vs.end());
        around.insert(x->out_vs.begin(), x->out_vs.end());
        // Walks back along single in-edges to the vertex where a shape through u would start. The
        // walk gives up at a fork, because a chain from further back would stop there before
        // reaching u, and on a return to u.
        for (Vertex u : around) {
            Vertex w = u;
            bool found = true;
            if (g.inDegree(u) == 1) {
                w = g.inNeighbour(u, 0);
                while (g.inDegree(w) == 1) {
                    if (w == u || g.outDegree(w) != 1) {
                        found = false;
                        break;
                    }
                    w = g.inNeighbour(w, 0);
                }
            }
            if (!found || g.inDegree(w) == 0 || xshape_vs.count(w))
                continue;
            if (findXShape(w, *spare))
                enqueue("Find a new x shape");
        }

        if (debug) {
            fprintf(stderr, "Double check %d xshapes : ", static_cast<int>(queue.size()));
            XShape probe;
            size_t real = 0;
            // Shapes given up at stage 1 are still found by this scan, so the counts can differ
            // without a shape having been overlooked.
            for (Vertex v = 0; v < g.vertexCount(); v++) {
                if (findXShape(v, probe)) {
                    printXShape(stderr, probe);
                    fputc(' ', stderr);
                    real++;
                }
            }
            fprintf(stderr, " peakmem=%d\n", static_cast<int>(get_peak_rss() >> 20));
            if (real != queue.size() || real != xshape_vs.size()) {
                fprintf(stderr, "Mismatch exp %d real %d xshape_vs %d :", static_cast<int>(real),
                        static_cast<int>(queue.size()), static_cast<int>(xshape_vs.size()));
                for (Vertex v : xshape_vs)
                    fprintf(stderr, " V%d_P%d/%d", static_cast<int>(v), g.feature(v).locus, g.feature(v).allele);
                fputc('\n', stderr);
                // This walk passes forks that stop the one above, and a shape it finds is queued
                // for splitting, not just reported.
                for (Vertex u : around) {
                    Vertex w = u;
                    // Edges run forward by locus; the bound only guards
                    // against a cycle.
                    for (size_t steps = 0; g.inDegree(w) == 1 && steps < g.vertexCount(); steps++)
                        w = g.inNeighbour(w, 0);
                    if (g.inDegree(w) >= 2 && !xshape_vs.count(w) && findXShape(w, *spare))
                        enqueue("Find a new x shape");
                }
            }
            dumpGraph("split_" + name + "_" + std::to_string(dumpCount++) + ".dot");
        }
    }
}
