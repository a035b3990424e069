/*
 * Turns the text of a multiclass boosted-tree model into flat node arrays and scores rows of
 * features with them. load() runs GbtModelParser, which collects the key=value lines of one tree,
 * checks them together once the next Tree= or the end line arrives, and appends the tree to arrays
 * that all trees share. A node's link packs the slot of its left child above two flag bits.
 * predict() follows these links a fixed number of steps per tree, adds the leaf values by class
 * and ends with softmax, unless lanes_ is set and predictLanes() takes the rows. Walking does no
 * bounds checks on nodes, so it depends on the parser having refused malformed trees.
 */
#include "algo/vmodel/gbt_model.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <type_traits>

#include "algo/vmodel/gbt_model_lanes.h"
#include "base/large_pages.h"

namespace {

// Decision type bits of a split.
constexpr int kCategoricalBit = 1;
constexpr int kDefaultLeftBit = 2;
// The values missingType() can extract from a decision; the two bits could also give 3, which
// checkShape() refuses.
constexpr int kMissingNone = 0;
constexpr int kMissingZero = 1;
constexpr int kMissingNaN = 2;

int missingType(int decision)
{
    // The missing type sits in bits 2 and 3. Decision 10 is binary 1010: default left is set, and
    // 10 >> 2 gives missing type 2, NaN.
    return (decision >> 2) & 3;
}

// Rows walked together through one tree: independent chains of loads that
// the core overlaps.
constexpr size_t kGroup = 8;
// Rows scored per pass over all trees, so that a tree's nodes are read from
// memory once per block rather than once per row.
constexpr size_t kBlock = 64;

// Succeeds only when the number takes up the whole text, so "12x", " 12" and "+12" fail, as does a
// value out of T's range. from_chars ignores the locale.
template <class T>
bool parseNumber(std::string_view text, T& value)
{
    if (text.empty())
        return false;
    const char* end = text.data() + text.size();
    std::from_chars_result r;
    if constexpr (std::is_floating_point_v<T>)
        r = std::from_chars(text.data(), end, value, std::chars_format::general);
    else
        r = std::from_chars(text.data(), end, value);
    return r.ec == std::errc() && r.ptr == end;
}

// The values of a blank-separated list.
template <class T>
bool parseList(std::string_view text, std::vector<T>& values)
{
    values.clear();
    size_t pos = 0;
    // Runs of blanks are stepped over, so an empty text gives an empty list and counts as success;
    // list() compares the count afterwards.
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > pos) {
            T v;
            if (!parseNumber(text.substr(pos, end - pos), v))
                return false;
            values.push_back(v);
        }
        pos = end + 1;
    }
    return true;
}

// Lines of the text with a trailing carriage return removed.
class Lines {
public:
    // Holds a view, and next() hands out views into the same text, so the text must outlive every
    // line and every value cut from one.
    explicit Lines(std::string_view text) : text_(text) {}
    bool next(std::string_view& line)
    {
        if (pos_ >= text_.size())
            return false;
        size_t end = text_.find('\n', pos_);
        if (end == std::string_view::npos)
            end = text_.size();
        line = text_.substr(pos_, end - pos_);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Without a final newline this moves one past the end of the text, which the test at the
        // top of next() also takes as finished. A text that does end in a newline yields no extra
        // empty line.
        pos_ = end + 1;
        number_++;
        return true;
    }
    size_t number() const { return number_; }

private:
    std::string_view text_;
    size_t pos_ = 0;
    size_t number_ = 0;
};

bool startsWith(std::string_view s, std::string_view prefix)
{
    // substr() clamps to the length of s, so a line shorter than the prefix compares unequal
    // rather than throwing.
    return s.substr(0, prefix.size()) == prefix;
}

} // namespace

// Reads the text into a model. Each failure sets error and returns false.
class GbtModelParser {
public:
    GbtModelParser(GbtModel& model, std::string& error) : m_(model), error_(error) {}

    bool parse(std::string_view text)
    {
        reserveNodes(text);
        Lines lines(text);
        std::string_view line;
        bool inTree = false;
        bool ended = false;
        while (lines.next(line)) {
            if (startsWith(line, "Tree=")) {
                // A Tree= line closes whatever came before it: the header for the first tree, the
                // previous tree for later ones. Nothing is checked as a whole until that moment.
                if (inTree ? !finishTree() : !finishHeader())
                    return false;
                size_t n = 0;
                // treeStart_ gains one entry per finished tree, so its size is the index this tree
                // must carry. A skipped, repeated or reordered tree stops the parse here.
                if (!parseNumber(line.substr(5), n) || n != m_.treeStart_.size())
                    return fail("line " + std::to_string(lines.number()) + ": \"" + std::string(line.substr(0, 80)) +
                                "\" where Tree=" + std::to_string(m_.treeStart_.size()) + " was due");
                inTree = true;
                startTree();
                continue;
            }
            if (line == "end of trees") {
                if (inTree ? !finishTree() : !finishHeader())
                    return false;
                ended = true;
                break;
            }
            if (line.empty())
                continue;
            if (!(inTree ? treeLine(line) : headerLine(line)))
                return false;
        }
        if (!ended)
            return fail("no \"end of trees\" line: the model text is incomplete");
        // Either path to the end line has passed finishHeader(), so classCount_ is at least 1 and
        // the remainder is defined. With 4 classes, 12 trees make 3 iterations and 13 are refused.
        const size_t trees = m_.treeStart_.size();
        if (trees % m_.classCount_ != 0)
            return fail(std::to_string(trees) + " trees do not make whole iterations of " +
                        std::to_string(m_.classCount_) + " classes");
        m_.iterations_ = static_cast<int>(trees / m_.classCount_);
        // Closing entries: the end of a range is read as the start of the next, so slowLeft()
        // needs one more entry after the last category set. From here treeStart_ is one longer
        // than the number of trees.
        m_.treeStart_.push_back(static_cast<uint32_t>(m_.nodes_.size()));
        m_.catBitsStart_.push_back(static_cast<uint32_t>(m_.catBits_.size()));
        return true;
    }

private:
    // The node arrays grow once, to the size the trees' leaf counts give;
    // parsing checks the counts, and a node takes more than a byte of text.
    void reserveNodes(std::string_view text)
    {
        // The leading newline makes the key match at the start of a line only.
        constexpr std::string_view key = "\nnum_leaves=";
        size_t nodes = 0;
        for (size_t at = text.find(key); at != std::string_view::npos && nodes < text.size();
             at = text.find(key, at + key.size())) {
            size_t leaves = 0;
            const char* p = text.data() + at + key.size();
            const std::from_chars_result r = std::from_chars(p, text.data() + text.size(), leaves);
            // A binary tree with n leaves has 2n - 1 nodes, 61 for 31 leaves. Each count is capped
            // by the text's size and the loop stops once the sum reaches that size, so the sum
            // cannot overflow. A count skipped here is left for finishTree() to judge.
            if (r.ec == std::errc() && leaves > 0 && leaves <= text.size())
                nodes += 2 * leaves - 1;
        }
        // A false leaf count can therefore reserve no more nodes than the text has bytes.
        nodes = std::min(nodes, text.size());
        reserveLarge(m_.nodes_, nodes);
        reserveLarge(m_.leafValue_, nodes);
        reserveLarge(m_.decision_, nodes);
    }

    // Returns false so that a caller can set the error and leave in one statement.
    bool fail(const std::string& why)
    {
        error_ = why;
        return false;
    }

    // ------------------------------------------------------------ header

    bool headerLine(std::string_view line)
    {
        const size_t eq = line.find('=');
        // A header line without '=' is accepted whatever it says, unlike one inside a tree;
        // average_output is the one that has an effect.
        if (eq == std::string_view::npos) {
            if (line == "average_output")
                m_.averageOutput_ = true;
            return true;
        }
        std::string_view key = line.substr(0, eq);
        std::string_view value = line.substr(eq + 1);
        // The first occurrence counts.
        auto take = [&](std::string_view name, std::string_view& slot, bool& seen) {
            if (key == name && !seen) {
                slot = value;
                seen = true;
            }
        };
        // Values are only noted here and judged in finishHeader(), so header lines may come in any
        // order and unknown keys pass without notice.
        take("num_class", numClass_, seenNumClass_);
        take("num_tree_per_iteration", treesPerIteration_, seenTreesPerIteration_);
        take("max_feature_idx", maxFeature_, seenMaxFeature_);
        take("objective", objective_, seenObjective_);
        return true;
    }

    bool finishHeader()
    {
        if (headerDone_)
            return true;
        headerDone_ = true;
        int classes = 0;
        if (!seenNumClass_)
            return fail("no num_class line");
        if (!parseNumber(numClass_, classes) || classes < 1)
            return fail("num_class=" + std::string(numClass_) + " is not a class count");
        // This line may be absent, but when present it must equal the class count, because
        // predict() deals the trees out to the classes in turn.
        if (seenTreesPerIteration_) {
            int perIteration = 0;
            if (!parseNumber(treesPerIteration_, perIteration) || perIteration != classes)
                return fail("num_tree_per_iteration=" + std::string(treesPerIteration_) +
                            " where a multiclass model of " + std::to_string(classes) +
                            " classes has as many");
        }
        int maxFeature = -1;
        if (!seenMaxFeature_)
            return fail("no max_feature_idx line");
        // The largest int is refused because featureCount_ is one more than this index and would
        // overflow.
        if (!parseNumber(maxFeature_, maxFeature) || maxFeature < 0 ||
            maxFeature == std::numeric_limits<int>::max())
            return fail("max_feature_idx=" + std::string(maxFeature_) + " is not a feature index");
        if (!seenObjective_)
            return fail("no objective line: only multiclass models are supported");
        // "multiclass num_class:4"
        std::string_view name = objective_.substr(0, objective_.find(' '));
        // The whole first word has to match, so an objective that merely begins with "multiclass"
        // is refused.
        if (name != "multiclass")
            return fail("objective " + std::string(objective_) +
                        " is not supported: only multiclass models are");
        // pos stands on the blank before each word after the name and becomes npos after the last.
        // Words other than num_class: are passed over; "num_class:4" must agree with a num_class
        // line of 4.
        for (size_t pos = objective_.find(' '); pos != std::string_view::npos;) {
            size_t end = objective_.find(' ', pos + 1);
            std::string_view word = objective_.substr(pos + 1, end == std::string_view::npos
                                                                   ? std::string_view::npos
                                                                   : end - pos - 1);
            int n = 0;
            if (startsWith(word, "num_class:") &&
                (!parseNumber(word.substr(10), n) || n != classes))
                return fail("objective " + std::string(objective_) + " where num_class=" +
                            std::to_string(classes));
            pos = end;
        }
        m_.classCount_ = classes;
        m_.featureCount_ = maxFeature + 1;
        return true;
    }

    // ------------------------------------------------------------ trees

    enum Key {
        kNumLeaves,
        kNumCat,
        kSplitFeature,
        kThreshold,
        kDecisionType,
        kLeftChild,
        kRightChild,
        kLeafValue,
        kCatBoundaries,
        kCatThreshold,
        kIsLinear,
        kShrinkage,
        kKeyCount
    };
    // Indexed by Key, so the names must stay in the order of the enum.
    static constexpr const char* kKeyNames[kKeyCount] = {
        "num_leaves", "num_cat",   "split_feature",  "threshold",     "decision_type", "left_child",
        "right_child", "leaf_value", "cat_boundaries", "cat_threshold", "is_linear",     "shrinkage"};

    // layOut() appends to treeStart_ as its last step, so until then the size is the index of the
    // tree being read.
    std::string treeName() const { return "Tree=" + std::to_string(m_.treeStart_.size()); }

    void startTree()
    {
        // value_ keeps the previous tree's views, so seen_ must be tested before any value is
        // read.
        for (int k = 0; k < kKeyCount; k++)
            seen_[k] = false;
    }

    bool treeLine(std::string_view line)
    {
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return fail(treeName() + ": line \"" + std::string(line.substr(0, 80)) +
                        "\" is not key=value");
        std::string_view key = line.substr(0, eq);
        // A key that matches none of the names is ignored, so extra per-tree lines do not stop the
        // parse. A known key may appear once per tree.
        for (int k = 0; k < kKeyCount; k++) {
            if (key != kKeyNames[k])
                continue;
            if (seen_[k])
                return fail(treeName() + ": " + kKeyNames[k] + " given twice");
            seen_[k] = true;
            value_[k] = line.substr(eq + 1);
        }
        return true;
    }

    template <class T>
    bool list(Key key, size_t expected, std::vector<T>& out)
    {
        // A missing line is accepted only where no values are due, as for the split lists of a
        // tree with a single leaf. A line that is present must hold exactly the expected number.
        if (!seen_[key]) {
            if (expected == 0) {
                out.clear();
                return true;
            }
            return fail(treeName() + ": no " + kKeyNames[key] + " line");
        }
        if (!parseList(value_[key], out))
            return fail(treeName() + ": " + kKeyNames[key] + " holds a value that is not a number");
        if (out.size() != expected)
            return fail(treeName() + ": " + kKeyNames[key] + " has " + std::to_string(out.size()) +
                        " values where " + std::to_string(expected) + " are due");
        return true;
    }

    bool scalar(Key key, int& value, int absent)
    {
        // A key that was not given yields the caller's default and counts as success; finishTree()
        // tests num_leaves separately because that one is required.
        value = absent;
        if (seen_[key] && !parseNumber(value_[key], value))
            return fail(treeName() + ": " + kKeyNames[key] + "=" + std::string(value_[key]) +
                        " is not a number");
        return true;
    }

    bool finishTree()
    {
        int leaves = 0;
        int cats = 0;
        int linear = 0;
        if (!seen_[kNumLeaves])
            return fail(treeName() + ": no num_leaves line");
        if (!scalar(kNumLeaves, leaves, 0) || !scalar(kNumCat, cats, 0) ||
            !scalar(kIsLinear, linear, 0))
            return false;
        if (leaves < 1)
            return fail(treeName() + ": num_leaves=" + std::to_string(leaves));
        if (cats < 0)
            return fail(treeName() + ": num_cat=" + std::to_string(cats));
        if (linear != 0)
            return fail(treeName() + ": linear trees are not supported");
        // The value is checked to be a number and then dropped; the leaf values are used as
        // written.
        if (seen_[kShrinkage]) {
            double shrinkage = 0;
            if (!parseNumber(value_[kShrinkage], shrinkage))
                return fail(treeName() + ": shrinkage=" + std::string(value_[kShrinkage]) +
                            " is not a number");
        }
        // A tree of n leaves has n - 1 splits, so a single leaf gives 0 and the split lists may
        // all be empty.
        const size_t splits = static_cast<size_t>(leaves) - 1;
        if (!list(kSplitFeature, splits, feature_) || !list(kThreshold, splits, threshold_) ||
            !list(kDecisionType, splits, decision_) || !list(kLeftChild, splits, left_) ||
            !list(kRightChild, splits, right_) || !list(kLeafValue, leaves, leafValue_))
            return false;
        // Set c owns the words from boundary c up to boundary c + 1. With boundaries 0 1 3, set 0
        // has word 0 and set 1 has words 1 and 2, and cat_threshold must hold 3 words.
        if (cats > 0) {
            if (!list(kCatBoundaries, static_cast<size_t>(cats) + 1, catBoundaries_))
                return false;
            if (!seen_[kCatThreshold] || !parseList(value_[kCatThreshold], catThreshold_))
                return fail(treeName() + ": cat_threshold is missing or holds a value that is not a number");
            // Starting at 0, ending at the word count and never decreasing keeps every set's range
            // inside cat_threshold; slowLeft() relies on that when it indexes catBits_.
            if (catBoundaries_[0] != 0 || catBoundaries_.back() != static_cast<int>(catThreshold_.size()))
                return fail(treeName() + ": cat_boundaries do not span cat_threshold");
            for (int c = 0; c < cats; c++)
                if (catBoundaries_[c + 1] < catBoundaries_[c])
                    return fail(treeName() + ": cat_boundaries decrease");
        }
        // Must come before layOut(), which indexes the lists by child code and writes two slots
        // per split without checking either.
        if (!checkShape(splits, static_cast<size_t>(leaves)))
            return false;
        // Node counts stay far below this for any text that fits in memory;
        // the links keep 30 bits.
        const size_t nodes = 2 * splits + 1;
        if (m_.nodes_.size() + nodes > (size_t(1) << 30))
            return fail(treeName() + ": too many nodes");
        return layOut(splits, static_cast<size_t>(cats));
    }

    // Every split names a column of the row and a valid decision, and the
    // children make one tree rooted at split 0: a child split comes after
    // its parent, and every split but the root and every leaf is a child
    // exactly once.
    bool checkShape(size_t splits, size_t leaves)
    {
        // Counts the parents of each node, splits first and leaves after them. A negative child c
        // names leaf ~c: with 3 splits, -3 is leaf 2 and counts in slot 5.
        childCount_.assign(splits + leaves, 0);
        for (size_t i = 0; i < splits; i++) {
            if (feature_[i] < 0 || feature_[i] >= m_.featureCount_)
                return fail(treeName() + ": split " + std::to_string(i) + " names feature " +
                            std::to_string(feature_[i]) + " beyond max_feature_idx");
            const int d = decision_[i];
            // The limit of 15 leaves just the four known bits, so the decision also fits the
            // uint8_t that layOut() stores it in.
            if (d < 0 || d > 15 || missingType(d) == 3)
                return fail(treeName() + ": decision_type " + std::to_string(d) + " of split " +
                            std::to_string(i) + " is not a decision");
            for (int c : {left_[i], right_[i]}) {
                size_t slot;
                if (c >= 0) {
                    // Demanding a child index above the parent's rules out cycles and keeps split
                    // 0 from being a child.
                    if (static_cast<size_t>(c) <= i || static_cast<size_t>(c) >= splits)
                        return fail(treeName() + ": split " + std::to_string(i) + " has child split " +
                                    std::to_string(c));
                    slot = static_cast<size_t>(c);
                } else {
                    const size_t leaf = static_cast<size_t>(~c);
                    if (leaf >= leaves)
                        return fail(treeName() + ": split " + std::to_string(i) + " has child leaf " +
                                    std::to_string(leaf));
                    slot = splits + leaf;
                }
                if (++childCount_[slot] > 1)
                    return fail(treeName() + ": " +
                                (c >= 0 ? "split " + std::to_string(c) : "leaf " + std::to_string(~c)) +
                                " has two parents");
            }
        }
        // Slot 0 is the root, which has no parent, so the count starts at 1. For a single-leaf
        // tree the loop has nothing to do.
        for (size_t s = 1; s < splits + leaves; s++)
            if (childCount_[s] != 1)
                return fail(treeName() + ": " +
                            (s < splits ? "split " + std::to_string(s) : "leaf " + std::to_string(s - splits)) +
                            " is not in the tree");
        return true;
    }

    // Places the tree breadth first with each pair of children side by side.
    bool layOut(size_t splits, size_t cats)
    {
        // Nodes are addressed as base + slot, while links hold the slot alone and so count from
        // the tree's own first node.
        const uint32_t base = static_cast<uint32_t>(m_.nodes_.size());
        const uint32_t catBase = static_cast<uint32_t>(m_.catBitsStart_.size());
        const size_t total = 2 * splits + 1;
        m_.nodes_.resize(base + total);
        m_.leafValue_.resize(base + total, 0.0);
        m_.decision_.resize(base + total, 0);
        // slot -> its node's code (LightGBM's: split index, or ~leaf); depth.
        order_.assign(total, 0);
        depth_.assign(total, 0);
        // order_ doubles as the queue of the breadth-first pass. If split 0 has children split 1
        // and leaf 0, and split 1 has leaves 1 and 2, the slots become split 0, split 1, leaf 0,
        // leaf 1, leaf 2 with depths 0, 1, 1, 2, 2. A tree without splits starts directly with
        // leaf 0.
        order_[0] = splits > 0 ? 0 : ~0;
        uint32_t deepest = 0;
        size_t next = 1;
        for (size_t slot = 0; slot < total; slot++) {
            const int code = order_[slot];
            GbtModel::Node& node = m_.nodes_[base + slot];
            // A leaf links to itself: any value is <= infinity and NaN goes left by the flag, so
            // each further step stays in this slot. That lets rows that reach a shallow leaf idle
            // until the deepest one is done. Feature 0 always exists, since featureCount_ is at
            // least 1.
            if (code < 0) {
                node.threshold = std::numeric_limits<double>::infinity();
                node.feature = 0;
                node.link = static_cast<uint32_t>(slot) << 2 | GbtModel::kNanLeft;
                m_.leafValue_[base + slot] = leafValue_[static_cast<size_t>(~code)];
                deepest = std::max(deepest, depth_[slot]);
                continue;
            }
            const size_t i = static_cast<size_t>(code);
            order_[next] = left_[i];
            order_[next + 1] = right_[i];
            depth_[next] = depth_[next + 1] = depth_[slot] + 1;
            if (!placeSplit(node, i, cats, catBase, static_cast<uint32_t>(next)))
                return false;
            m_.decision_[base + slot] = static_cast<uint8_t>(decision_[i]);
            next += 2;
        }
        // Boundaries count from the tree's own words, so they are shifted by the words already
        // stored, and the new words must be added after the loop. With 5 words stored and
        // boundaries 0 1 3, the starts are 5 and 6, and the next set will start at 8.
        if (cats > 0) {
            for (size_t c = 0; c < cats; c++)
                m_.catBitsStart_.push_back(static_cast<uint32_t>(m_.catBits_.size()) +
                                           static_cast<uint32_t>(catBoundaries_[c]));
            m_.catBits_.insert(m_.catBits_.end(), catThreshold_.begin(), catThreshold_.end());
        }
        m_.treeStart_.push_back(base);
        m_.treeDepth_.push_back(deepest);
        return true;
    }

    bool placeSplit(GbtModel::Node& node, size_t i, size_t cats, uint32_t catBase, uint32_t children)
    {
        const int d = decision_[i];
        const double t = threshold_[i];
        node.feature = feature_[i];
        node.link = children << 2;
        if (d & kCategoricalBit) {
            // For a categorical split the threshold is the index of a set within the tree and must
            // be a whole number from 0 to cats - 1. Written as a negated range test, the condition
            // refuses NaN as well.
            if (!(t >= 0 && t < static_cast<double>(cats)) || t != std::floor(t))
                return fail(treeName() + ": categorical split " + std::to_string(i) +
                            " names category set " + std::to_string(t) + " of " + std::to_string(cats));
            // Stores the set's index across the whole model, which slowLeft() uses directly: set 2
            // of a tree whose catBase is 7 becomes 9. A double holds every uint32_t exactly.
            node.threshold = static_cast<double>(catBase + static_cast<uint32_t>(t));
            node.link |= GbtModel::kSlow;
            return true;
        }
        const int missing = missingType(d);
        // Here both NaN and values near zero take the default direction, which one comparison with
        // the threshold cannot express, so the split goes through slowLeft() with its threshold
        // unchanged.
        if (missing == kMissingZero) {
            node.threshold = t;
            node.link |= GbtModel::kSlow;
            return true;
        }
        // NaN reads as zero unless NaN is the missing value.
        const bool nanLeft = missing == kMissingNaN ? (d & kDefaultLeftBit) != 0 : 0.0 <= t;
        if (nanLeft)
            node.link |= GbtModel::kNanLeft;
        // A value within the zero threshold counts as zero: move a threshold
        // inside that band to its edge, so that comparing the value itself
        // decides as comparing zero would.
        const double z = kGbtZeroThreshold;
        // With t = 0, a value of z/2 counts as zero and must go left, and z/2 <= z does so. With t
        // = -z/2, zero must go right, and so must the whole band; the next double below -z sends
        // even -z right while smaller values still go left.
        if (t >= 0 && t < z)
            node.threshold = z;
        else if (t < 0 && t >= -z)
            node.threshold = std::nextafter(-z, -std::numeric_limits<double>::infinity());
        else
            node.threshold = t;
        static_assert(kMissingNone == 0, "None is the plain comparison");
        return true;
    }

    GbtModel& m_;
    std::string& error_;

    bool headerDone_ = false;
    // Views into the text given to parse(), usable only while that text lives.
    std::string_view numClass_, treesPerIteration_, maxFeature_, objective_;
    bool seenNumClass_ = false, seenTreesPerIteration_ = false, seenMaxFeature_ = false,
         seenObjective_ = false;

    bool seen_[kKeyCount] = {};
    std::string_view value_[kKeyCount];
    // Working lists for the tree being finished, refilled for each one so that their memory is
    // reused. The two category lists keep old contents when a tree has no category sets.
    std::vector<int> feature_;
    std::vector<double> threshold_;
    std::vector<int> decision_;
    std::vector<int> left_;
    std::vector<int> right_;
    std::vector<double> leafValue_;
    std::vector<int> catBoundaries_;
    std::vector<uint32_t> catThreshold_;
    std::vector<int> childCount_;
    std::vector<int> order_;
    std::vector<uint32_t> depth_;
};

GbtModel::GbtModel() = default;
GbtModel::~GbtModel() = default;

std::unique_ptr<GbtModel> GbtModel::load(std::string_view text, std::string& error)
{
    std::unique_ptr<GbtModel> model(new GbtModel());
    GbtModelParser parser(*model, error);
    // Exceptions from parsing or from buildLanes(), such as a failed allocation, turn into an
    // error text and a null result, and the partly filled model is freed.
    try {
        if (!parser.parse(text))
            return nullptr;
        model->buildLanes();
    } catch (const std::exception& e) {
        error = std::string("cannot read the model text: ") + e.what();
        return nullptr;
    }
    return model;
}

// Decides the splits marked kSlow: categorical ones and those with missing type Zero. The decision
// byte tells the two apart, as the node itself does not.
bool GbtModel::slowLeft(const Node& node, uint8_t decision, double value) const
{
    if (decision & kCategoricalBit) {
        // NaN and negative values go right; the rest by their integer part
        // (values past the int range convert to a negative one).
        if (!(value > -1.0 && value < 2147483648.0))
            return false;
        // The cast drops the fraction, so 3.7 is category 3 and -0.5 is category 0.
        const uint32_t category = static_cast<uint32_t>(static_cast<int>(value));
        const uint32_t set = static_cast<uint32_t>(node.threshold);
        const uint32_t first = catBitsStart_[set];
        const uint32_t words = catBitsStart_[set + 1] - first;
        const uint32_t word = category / 32;
        // Each word covers 32 categories: category 37 is bit 5 of word 1. A category past the
        // set's last word is not in the set and goes right.
        return word < words && ((catBits_[first + word] >> (category % 32)) & 1) != 0;
    }
    // Missing type Zero: NaN reads as zero, and zero goes the default way.
    if (std::isnan(value) || (value >= -kGbtZeroThreshold && value <= kGbtZeroThreshold))
        return (decision & kDefaultLeftBit) != 0;
    return value <= node.threshold;
}

// Walks N rows through one tree in lockstep; at receives the leaf of each.
template <size_t N>
inline void GbtModel::walk(uint32_t first, uint32_t depth, const double* rows, size_t ncol,
                           uint32_t* at) const
{
    // Links count from the tree's first node, so the walk starts at 0 and the caller adds first to
    // the leaf slots it gets back.
    const Node* tree = nodes_.data() + first;
    const double* row[N];
    uint32_t node[N];
    for (size_t j = 0; j < N; j++) {
        row[j] = rows + j * ncol;
        node[j] = 0;
    }
    // Every row takes depth steps, with no test for having arrived, because leaves lead back to
    // themselves.
    for (uint32_t step = 0; step < depth; step++) {
#pragma GCC unroll 8
        for (size_t j = 0; j < N; j++) {
            const Node& x = tree[node[j]];
            const double v = row[j][x.feature];
            uint32_t right;
            if (__builtin_expect((x.link & kSlow) != 0, 0)) {
                right = !slowLeft(x, decision_[first + node[j]], v);
            } else {
                // v <= threshold, or NaN where NaN goes left; without
                // branches, as the way is a coin toss.
                static_assert(kNanLeft == 1);
                // nan is 0 or 1, so the mask picks the kNanLeft bit out of the link. A NaN fails
                // the comparison, and then that bit alone decides: set gives right = 0, clear
                // gives right = 1.
                const uint32_t le = v <= x.threshold;
                const uint32_t nan = std::isnan(v);
                right = (le | (nan & x.link)) ^ 1;
            }
            // The link holds the left child's slot and the right child is next to it: with
            // children in slots 5 and 6, right = 1 leads to 6.
            node[j] = (x.link >> 2) + right;
        }
    }
    for (size_t j = 0; j < N; j++)
        at[j] = node[j];
}

bool GbtModel::predict(const double* rows, size_t nrow, size_t ncol, double* out,
                       std::string& error) const
{
    // The parser checked each split's feature against featureCount_, so this one comparison keeps
    // every row access within its row. Rows lie one after another, ncol values each, and out takes
    // classCount_ values per row.
    if (ncol != static_cast<size_t>(featureCount_)) {
        error = "the rows have " + std::to_string(ncol) + " features where the model takes " +
                std::to_string(featureCount_);
        return false;
    }
    if (lanes_) {
        predictLanes(rows, nrow, ncol, out);
        return true;
    }
    const size_t classes = static_cast<size_t>(classCount_);
    // Taken from treeDepth_, which has exactly one entry per tree, while treeStart_ carries a
    // closing one.
    const size_t trees = treeDepth_.size();
    for (size_t b = 0; b < nrow; b += kBlock) {
        const size_t nb = std::min(kBlock, nrow - b);
        double* score = out + b * classes;
        std::fill(score, score + nb * classes, 0.0);
        // Tree by tree, so each row sums its trees in the model's order.
        size_t k = 0;
        // k runs through the classes along with the trees, so tree t adds to class t % classes:
        // with 4 classes, tree 5 adds to class 1.
        for (size_t t = 0; t < trees; t++) {
            const uint32_t first = treeStart_[t];
            const uint32_t depth = treeDepth_[t];
            uint32_t at[kGroup];
            size_t g = 0;
            // Adds the leaves that the last walk left in at, then advances g, so each walk must be
            // followed by its add() with the same count.
            auto add = [&](size_t n) {
                for (size_t j = 0; j < n; j++)
                    score[(g + j) * classes + k] += leafValue_[first + at[j]];
                g += n;
            };
            static_assert(kGroup == 8);
            // A last block of 13 rows is walked as 8, 4 and 1. After this loop at most 7 rows
            // remain, so each smaller group is needed at most once.
            while (nb - g >= 8) {
                walk<8>(first, depth, rows + (b + g) * ncol, ncol, at);
                add(8);
            }
            // The rest in groups of 4, 2 and 1.
            if (nb - g >= 4) {
                walk<4>(first, depth, rows + (b + g) * ncol, ncol, at);
                add(4);
            }
            if (nb - g >= 2) {
                walk<2>(first, depth, rows + (b + g) * ncol, ncol, at);
                add(2);
            }
            if (nb - g >= 1) {
                walk<1>(first, depth, rows + (b + g) * ncol, ncol, at);
                add(1);
            }
            if (++k == classes)
                k = 0;
        }
        // Runs once the block has its sums from all trees, as it overwrites them with
        // probabilities.
        softmax(score, nb);
    }
    return true;
}

void GbtModel::softmax(double* score, size_t nrow) const
{
    const size_t classes = static_cast<size_t>(classCount_);
    for (size_t r = 0; r < nrow; r++) {
        double* s = score + r * classes;
        // The sums become means over the iterations; the second test avoids dividing by zero for a
        // model without trees.
        if (averageOutput_ && iterations_ > 0)
            for (size_t k = 0; k < classes; k++)
                s[k] /= iterations_;
        // Subtracting the largest score leaves the ratios unchanged and makes the largest exponent
        // 0, so for finite scores exp() cannot overflow and the sum is at least 1. Scores 1000 and
        // 999 become 1 and 0.368, then 0.731 and 0.269. Equal scores share evenly, 0.25 each for 4
        // classes.
        double top = s[0];
        for (size_t k = 1; k < classes; k++)
            top = std::max(s[k], top);
        double sum = 0.0;
        for (size_t k = 0; k < classes; k++) {
            s[k] = std::exp(s[k] - top);
            sum += s[k];
        }
        for (size_t k = 0; k < classes; k++)
            s[k] /= sum;
    }
}
