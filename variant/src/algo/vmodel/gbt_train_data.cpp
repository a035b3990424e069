// Training data: a comma-separated file read in three passes (line starts;
// a random sample of rows, from which each feature's bins are found; every
// row, parsed and binned), so that no pass holds more than a sample of the
// file as numbers. Validation data takes the training data's bins and skips
// the first two.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/vmodel/gbt_train_impl.h"
#include "base/Exception.h"
#include "base/coop.h"

// ---- Random sampling -----------------------------------------------------

std::vector<uint32_t> gbtSampleSorted(uint64_t n, uint64_t k, GbtRandom& rng)
{
    // Walks the indices once and decides on each in turn, so the result is sorted and free of
    // duplicates without a sort. The indices are 32-bit, so n must fit; CsvFile::scanLines refuses
    // files with more rows.
    std::vector<uint32_t> out;
    // When everything is wanted, no random number is drawn and rng stays as it was.
    if (k >= n) {
        out.resize(n);
        for (uint64_t i = 0; i < n; ++i)
            out[i] = static_cast<uint32_t>(i);
        return out;
    }
    out.reserve(k);
    // For n = 5 and k = 2, index 0 is taken with probability 2/5; if it is, index 1 follows with
    // 1/4, otherwise with 2/4. Once as many are needed as are left, the probability is 1, so the
    // sample fills up to k.
    for (uint64_t i = 0; i < n && out.size() < k; ++i) {
        // Take index i with probability (still needed) / (still left).
        if (rng.nextDouble() * static_cast<double>(n - i) < static_cast<double>(k - out.size()))
            out.push_back(static_cast<uint32_t>(i));
    }
    return out;
}

// ---- Feature bins --------------------------------------------------------

namespace {

// A threshold between neighbouring distinct values a < b that keeps a on the
// left and b on the right, finite when either side is.
double boundaryBetween(double a, double b)
{
    // Halving before adding keeps the sum of two huge values from overflowing. For 2 and 3 this
    // gives 2.5.
    double mid = a / 2 + b / 2;
    // Between neighbouring doubles the middle can round up to b, which would send b left as well.
    // Falling back to a is right because a value equal to a bound stays on its left. The negated
    // test also catches the NaN that comes from -inf and +inf.
    if (!(mid < b) || mid < a)
        mid = a;
    // Only a = -inf can still leave an infinite bound here. The lowest finite double separates it
    // just as well, unless b is that very number.
    if (std::isinf(mid) && a < 0 && std::numeric_limits<double>::lowest() < b)
        mid = std::numeric_limits<double>::lowest();
    return mid;
}

// Category of a value as the predictor reads it (a C cast), or -1 for
// anything that is no category: NaN, negative, too large.
int categoryOf(double v)
{
    // Written so that NaN fails the test too. The cast truncates toward zero, so -0.5 is category
    // 0 and 3.7 is category 3; the upper limit of 2^31 keeps the cast to int defined.
    if (!(v > -1.0 && v < 2147483648.0))
        return -1;
    return static_cast<int>(v);
}

std::string shortest(double v)
{
    // to_chars without a precision gives the fewest digits that read back as the same double. It
    // writes no terminator, so the string is built from the end pointer it returns.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Bins of a numerical feature from its sample: every distinct value its own
// bin while they fit (a bin closed once it holds min_data_in_bin values),
// else bins of about equal counts where values that alone hold more than an
// equal share keep a bin of their own.
GbtFeatureBins numericalBins(std::vector<double>& values, const GbtConfig& cfg)
{
    GbtFeatureBins fb;
    size_t nan = 0;
    // Missing values are counted and removed before the sort, since NaN compares false with
    // everything and would break the ordering std::sort requires.
    for (double v : values)
        nan += std::isnan(v);
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
                 values.end());
    std::sort(values.begin(), values.end());
    // Parallel lists: counts[i] is how often distinct[i] occurs in the sample, with the values
    // rising.
    std::vector<double> distinct;
    std::vector<int64_t> counts;
    for (double v : values) {
        if (distinct.empty() || v != distinct.back()) {
            distinct.push_back(v);
            counts.push_back(0);
        }
        ++counts.back();
    }
    if (distinct.empty()) {
        fb.upper = {std::numeric_limits<double>::infinity()};
        fb.search.fill(std::numeric_limits<double>::infinity());
        return fb; // all missing: one bin, never split
    }
    fb.hasNan = nan > 0;
    // Missing values need a bin of their own, taken out of max_bin: with max_bin 255 and a NaN in
    // the sample, 254 bins remain for values.
    const int maxValueBins = cfg.maxBin - (fb.hasNan ? 1 : 0);
    const size_t d = distinct.size();
    if (d <= static_cast<size_t>(maxValueBins)) {
        int64_t inBin = 0;
        // With min_data_in_bin 3 and the values 1, 2, 3, 4 occurring 2, 2, 1 and 5 times, a bin
        // closes after 2 (count 4) at bound 2.5, and 3 and 4 share the last one. The last value is
        // not visited because the infinite bound added below closes its bin, whatever its count.
        for (size_t i = 0; i + 1 < d; ++i) {
            inBin += counts[i];
            if (inBin >= cfg.minDataInBin) {
                fb.upper.push_back(boundaryBetween(distinct[i], distinct[i + 1]));
                inBin = 0;
            }
        }
    } else {
        const double total = static_cast<double>(values.size());
        // With 100 values and 4 bins the share is 25. A value occurring 40 times is big and takes
        // one bin, and the other 60 are spread over 3 bins with a new share of 20.
        double mean = total / maxValueBins;
        std::vector<char> big(d);
        int restBins = maxValueBins;
        double restCount = total;
        for (size_t i = 0; i < d; ++i) {
            big[i] = counts[i] >= mean;
            if (big[i]) {
                --restBins;
                restCount -= static_cast<double>(counts[i]);
            }
        }
        mean = restBins > 0 ? restCount / restBins : std::numeric_limits<double>::infinity();
        double inBin = 0;
        for (size_t i = 0; i + 1 < d; ++i) {
            // restCount holds the values outside big ones that are still ahead, from which the
            // share is worked out again after each bin.
            if (!big[i])
                restCount -= static_cast<double>(counts[i]);
            inBin += static_cast<double>(counts[i]);
            // A bin closes after a big value, when it has reached its share, or just before a big
            // value if it is at least half full. A smaller remainder than that joins the big value
            // instead of spending a bin.
            if (big[i] || inBin >= mean || (big[i + 1] && inBin >= std::max(1.0, mean * 0.5))) {
                fb.upper.push_back(boundaryBetween(distinct[i], distinct[i + 1]));
                // One place is kept for the infinite bound added below; all values still ahead
                // fall into that last bin.
                if (static_cast<int>(fb.upper.size()) >= maxValueBins - 1)
                    break;
                inBin = 0;
                // Bins of big values were already taken off restBins in the first loop, so only
                // the other bins are counted here. When none is left, the infinite share stops
                // further closing by count.
                if (!big[i]) {
                    --restBins;
                    mean = restBins > 0 ? restCount / restBins : std::numeric_limits<double>::infinity();
                }
            }
        }
    }
    // The last bound is infinite so that each value has a bin, including ones above the largest in
    // the sample.
    fb.upper.push_back(std::numeric_limits<double>::infinity());
    // Infinity is below no value, so the padding never adds to the count binOf makes. The copy
    // needs upper to fit into search, which limits how large max_bin may be.
    fb.search.fill(std::numeric_limits<double>::infinity());
    std::copy(fb.upper.begin(), fb.upper.end(), fb.search.begin());
    fb.numValueBins = static_cast<int>(fb.upper.size());
    // The bin for missing values comes last, at index numValueBins, where binOf expects it.
    fb.numBins = fb.numValueBins + (fb.hasNan ? 1 : 0);
    // Only value bins count: a column with one constant and some gaps has two bins and is still
    // trivial.
    fb.trivial = fb.numValueBins <= 1;
    fb.minValue = distinct.front();
    fb.maxValue = distinct.back();
    return fb;
}

// Bins of a categorical feature: its categories by falling count (ties by
// value), the first two always and then those with min_data_in_bin values,
// up to max_bin - 1, and a last bin for everything else.
GbtFeatureBins categoricalBins(const std::vector<double>& values, const GbtConfig& cfg)
{
    GbtFeatureBins fb;
    fb.categorical = true;
    std::map<int, int64_t> counts;
    for (double v : values) {
        // Values that are no category are not counted here; binOf sends them to the last bin.
        int c = categoryOf(v);
        if (c >= 0)
            ++counts[c];
    }
    // Negated counts let a plain ascending sort do both jobs: categories 1, 3 and 7 seen 5, 5 and
    // 9 times come out as 7, 1, 3.
    std::vector<std::pair<int64_t, int>> order; // (-count, category)
    for (const auto& [c, n] : counts)
        order.emplace_back(-n, c);
    std::sort(order.begin(), order.end());
    for (size_t i = 0; i < order.size(); ++i) {
        // Stops at max_bin - 1 categories, which leaves room for the bin of everything else.
        if (static_cast<int>(fb.categories.size()) >= cfg.maxBin - 1)
            break;
        // Counts only fall from here on, so the first category that is too rare ends the list.
        if (i >= 2 && -order[i].first < cfg.minDataInBin)
            break;
        fb.categories.push_back(order[i].second);
    }
    // categories maps a bin to its category, and catToBin is the way back. It is sorted by
    // category because binOf searches it by halving.
    for (size_t b = 0; b < fb.categories.size(); ++b)
        fb.catToBin.emplace_back(fb.categories[b], static_cast<int>(b));
    std::sort(fb.catToBin.begin(), fb.catToBin.end());
    fb.numValueBins = static_cast<int>(fb.categories.size());
    fb.numBins = fb.numValueBins + 1;
    fb.trivial = fb.categories.empty();
    return fb;
}

} // namespace

// Must give training and validation rows the same bin for the same value, so it depends on nothing
// but the stored bins. The result is one byte, so a feature can have no more than 256 bins.
uint8_t GbtFeatureBins::binOf(double v) const
{
    if (categorical) {
        int c = categoryOf(v);
        if (c < 0)
            return static_cast<uint8_t>(otherBin());
        // Bins are never negative, so the pair (c, -1) sorts just before the entry of c, and the
        // search lands on that entry if there is one. A category not kept from the sample goes to
        // the last bin.
        auto it = std::lower_bound(catToBin.begin(), catToBin.end(), std::make_pair(c, -1));
        if (it == catToBin.end() || it->first != c)
            return static_cast<uint8_t>(otherBin());
        return static_cast<uint8_t>(it->second);
    }
    // NaN has to be handled before the search: it compares false with each bound and would end up
    // in bin 0. A NaN that the sample did not show has no bin of its own and is binned as 0.
    if (std::isnan(v)) {
        if (hasNan)
            return static_cast<uint8_t>(numValueBins);
        v = 0.0; // as the predictor reads a missing value of such a feature
    }
    // The number of bounds below v, by halving over the padded bounds.
    unsigned pos = 0;
    // The steps 128 to 1 add up to 255, so eight tests cover positions 0 to 255 and read search up
    // to index 254. With bounds 2.5 and infinity, 3 passes only the test of step 1 and gets bin 1,
    // while 2.5 itself is not above its bound and gets bin 0.
    for (unsigned step = 128; step; step >>= 1)
        pos += search[pos + step - 1] < v ? step : 0;
    return static_cast<uint8_t>(pos);
}

// Gives "none" for a feature that cannot be split, categories in bin order such as "7:1:3", or the
// range of the sample such as "[0.5:12]".
std::string GbtFeatureBins::info() const
{
    if (trivial)
        return "none";
    if (categorical) {
        std::string out;
        for (int c : categories)
            out += (out.empty() ? "" : ":") + std::to_string(c);
        return out;
    }
    return "[" + shortest(minValue) + ":" + shortest(maxValue) + "]";
}

// ---- The file ------------------------------------------------------------

namespace {

// The unit of parallel reading. Each task keeps about this much text in memory at a time, or more
// if a single line is longer.
constexpr size_t kChunkBytes = size_t(4) << 20;

// scanLines must run first, as the other methods rely on the line starts and column count it
// finds. After that the const methods can run on several threads at once: pread uses no shared
// file position, and the buffers belong to the callers.
class CsvFile {
public:
    explicit CsvFile(const std::string& path) : path_(path)
    {
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            throw RuntimeError("Cannot open " + path + ": " + std::strerror(errno));
    }
    ~CsvFile()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // The object owns the descriptor; a copy would close it a second time.
    CsvFile(const CsvFile&) = delete;
    CsvFile& operator=(const CsvFile&) = delete;

    // Pass one: the start of every line (and the end of the last), the
    // number of columns of the first line. Empty lines are refused.
    void scanLines()
    {
        constexpr size_t kBuf = size_t(1) << 20;
        std::unique_ptr<char[]> buf(new char[kBuf]);
        uint64_t pos = 0;
        // Kept across reads, because a line end may be the last byte of a buffer. A start is
        // recorded only when another byte follows, so a final line end adds no row: "1,2\n3,4\n"
        // gives the starts 0 and 4, then the end 8, which makes two rows.
        bool atLineStart = true;
        for (;;) {
            ssize_t n = read(fd_, buf.get(), kBuf);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw RuntimeError("Cannot read " + path_ + ": " + std::strerror(errno));
            }
            if (n == 0)
                break;
            const char* b = buf.get();
            const char* e = b + n;
            const char* p = b;
            while (p < e) {
                if (atLineStart) {
                    starts_.push_back(pos + static_cast<uint64_t>(p - b));
                    atLineStart = false;
                }
                const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(e - p)));
                // The line goes on in the next buffer, so no new start is due yet.
                if (!nl)
                    break;
                p = nl + 1;
                atLineStart = true;
            }
            pos += static_cast<uint64_t>(n);
        }
        size_ = pos;
        // The extra entry closes the last row, so row r spans starts_[r] to starts_[r + 1] with no
        // special case.
        starts_.push_back(size_);
        if (rows() == 0)
            throw RuntimeError(path_ + " holds no data rows");
        // Sampled row numbers are stored in 32 bits.
        if (rows() >= std::numeric_limits<uint32_t>::max())
            throw RuntimeError(path_ + " holds more rows than the trainer takes");
        std::unique_ptr<char[]> firstLine;
        size_t firstCap = 0;
        // The first line sets the number of columns that parse then demands of each row it reads.
        std::string_view line = lineAt(readRange(0, 1, firstLine, firstCap), 0, 0);
        columns_ = 1 + static_cast<int>(std::count(line.begin(), line.end(), ','));
    }

    // Valid only after scanLines: before it starts_ is empty, and the subtraction would wrap
    // around.
    size_t rows() const { return starts_.size() - 1; }
    int columns() const { return columns_; }

    // Chunks of whole lines of about kChunkBytes: their first rows, then rows().
    std::vector<size_t> chunks() const
    {
        std::vector<size_t> out{0};
        uint64_t from = 0;
        for (size_t r = 1; r < rows(); ++r) {
            // A chunk ends at the first line start that lies at least kChunkBytes past its own.
            // With lines of 3 MiB, row 2 starts 6 MiB in and opens the second chunk, so the first
            // holds two rows.
            if (starts_[r] - from >= kChunkBytes) {
                out.push_back(r);
                from = starts_[r];
            }
        }
        out.push_back(rows());
        return out;
    }

    // The bytes of rows [r0, r1).
    std::string_view readRange(size_t r0, size_t r1, std::unique_ptr<char[]>& buf, size_t& cap) const
    {
        const size_t size = starts_[r1] - starts_[r0];
        // The buffer only grows, so a task reuses it from chunk to chunk. The returned view points
        // into it and is valid until the next call with the same buffer.
        if (cap < size) {
            buf.reset(new char[size]);
            cap = size;
        }
        size_t got = 0;
        // pread may deliver less than asked for, so it is repeated from where it stopped. Getting
        // 0 bytes before the range is full means the file is now shorter than scanLines measured.
        while (got < size) {
            ssize_t n = pread(fd_, buf.get() + got, size - got, static_cast<off_t>(starts_[r0] + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw RuntimeError("Cannot read " + path_ + ": " +
                                   (n < 0 ? std::strerror(errno) : "file shrank while read"));
            got += static_cast<size_t>(n);
        }
        return std::string_view(buf.get(), size);
    }

    // Row r inside text read from row r0, without its line end.
    std::string_view lineAt(std::string_view text, size_t r0, size_t r) const
    {
        // starts_ counts from the beginning of the file while text begins at row r0, so both ends
        // are shifted by that row's start.
        size_t b = starts_[r] - starts_[r0], e = starts_[r + 1] - starts_[r0];
        // The last line may have no line end. Taking off the "\n" first and then a "\r" accepts
        // files with either kind of line end.
        if (e > b && text[e - 1] == '\n')
            --e;
        if (e > b && text[e - 1] == '\r')
            --e;
        if (e == b)
            throw RuntimeError(path_ + ": line " + std::to_string(r + 1) + " is empty");
        return text.substr(b, e - b);
    }

    // Parses one line into columns() numbers; an empty field is NaN.
    void parse(std::string_view line, size_t r, double* out) const
    {
        const char* p = line.data();
        const char* end = p + line.size();
        int col = 0;
        for (;;) {
            const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
            const char* fe = comma ? comma : end;
            // Checked before the write, since out has room for columns_ numbers only.
            if (col >= columns_)
                fieldCount(r);
            out[col] = number(p, fe, r, col + 1);
            ++col;
            // The loop ends at a field with no comma after it, so a trailing comma counts as one
            // more, empty field: "1,2," has three, the last one NaN.
            if (!comma)
                break;
            p = comma + 1;
        }
        if (col != columns_)
            fieldCount(r);
    }

private:
    [[noreturn]] void fieldCount(size_t r) const
    {
        throw RuntimeError(path_ + ": line " + std::to_string(r + 1) + " does not have " +
                           std::to_string(columns_) + " fields like the first line");
    }

    double number(const char* b, const char* e, size_t r, int col) const
    {
        if (b == e)
            return std::numeric_limits<double>::quiet_NaN();
        double v = 0;
        // from_chars ignores the locale and skips neither blanks nor a leading plus sign, so " 1"
        // and "+1" are refused below.
        auto res = std::from_chars(b, e, v);
        // from_chars leaves v unchanged when the number is out of range, so strtod decides: 1e999
        // becomes infinity. It needs a terminated copy, and the limit of 64 leaves room for that;
        // longer fields are reported as errors.
        if (res.ec == std::errc::result_out_of_range && e - b < 64) {
            // Beyond double's range: what strtod makes of it (inf or 0).
            char tmp[64];
            std::memcpy(tmp, b, static_cast<size_t>(e - b));
            tmp[e - b] = '\0';
            char* te = nullptr;
            v = std::strtod(tmp, &te);
            if (te == tmp + (e - b))
                return v;
        }
        // The number must fill the whole field, so "1.5x" fails although 1.5 was read.
        if (res.ec != std::errc() || res.ptr != e)
            throw RuntimeError(path_ + ": line " + std::to_string(r + 1) + ", field " +
                               std::to_string(col) + ": '" + std::string(b, e) + "' is not a number");
        return v;
    }

    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
    // One byte offset per row, rising, plus the file size as the last entry.
    std::vector<uint64_t> starts_;
    int columns_ = 0;
};

} // namespace

// ---- The dataset ---------------------------------------------------------

GbtDataset::GbtDataset() : d_(std::make_unique<GbtDatasetData>()) {}

// Defined here because unique_ptr can destroy GbtDatasetData only where the type is complete, and
// the public header merely declares it.
GbtDataset::~GbtDataset() = default;

size_t GbtDataset::numRows() const
{
    return d_->numRows;
}

int GbtDataset::numFeatures() const
{
    return d_->numFeatures;
}

void GbtDataset::setWeights(const float* weights, size_t count)
{
    if (count != d_->numRows)
        throw RuntimeError("Weights: " + std::to_string(count) + " given for the " +
                           std::to_string(d_->numRows) + " rows of " + d_->path);
    // All weights are checked before any is stored, so a refused call leaves the earlier weights
    // in place.
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(weights[i]))
            throw RuntimeError("Weights: weight " + std::to_string(i + 1) + " of " + d_->path +
                               " is not a finite number");
    d_->weights.assign(weights, weights + count);
}

std::unique_ptr<GbtDataset> GbtDataset::fromFile(const std::string& path, const std::string& params,
                                                 const GbtDataset* reference, thread_coop* pool)
{
    // The constructor is private, which rules out make_unique. The pointer also frees the
    // half-built dataset when a later step throws.
    std::unique_ptr<GbtDataset> ds(new GbtDataset());
    GbtDatasetData& d = *ds->d_;
    d.path = path;
    d.config = parseGbtConfig(params);
    const GbtWork work(pool, 0);

    CsvFile file(path);
    file.scanLines();
    const int columns = file.columns();
    // Column 0 is the label, so feature f is column f + 1 throughout this method.
    d.numFeatures = columns - 1;
    d.numRows = file.rows();
    const size_t n = d.numRows;
    const std::vector<size_t> chunks = file.chunks();
    const size_t numChunks = chunks.size() - 1;

    if (reference) {
        if (reference->d_->numFeatures != d.numFeatures)
            throw RuntimeError(path + " has " + std::to_string(d.numFeatures) +
                               " features, its reference " + reference->d_->path + " " +
                               std::to_string(reference->d_->numFeatures));
        // The bins are shared, not rebuilt: a bin number then means the same in both datasets, and
        // the bins stay alive even if the reference goes first. The binning parameters in params
        // are parsed but have no effect here.
        d.binning = reference->d_->binning;
    } else {
        for (int f : d.config.categoricalFeatures)
            if (f >= d.numFeatures)
                throw InvalidArgument("categorical_feature " + std::to_string(f) + " is not a feature of " +
                                      path + ", which has " + std::to_string(d.numFeatures));
        // Pass two: the sample, feature by feature.
        GbtRandom rng(d.config.dataSeed());
        const std::vector<uint32_t> sample =
            gbtSampleSorted(n, static_cast<uint64_t>(d.config.binConstructSampleCnt), rng);
        const size_t m = sample.size();
        // Laid out column by column with m sampled values each, the label being column 0. The
        // memory starts uninitialised and is filled completely, as each sampled row lies in
        // exactly one chunk.
        std::unique_ptr<double[]> values(new double[m * static_cast<size_t>(columns)]);
        work.forRanges(numChunks, [&](size_t c0, size_t c1) {
            std::unique_ptr<char[]> buf;
            size_t cap = 0;
            std::vector<double> rows;
            for (size_t c = c0; c < c1; ++c) {
                const size_t r0 = chunks[c], r1 = chunks[c + 1];
                // The sample is sorted, so the sampled rows of this chunk are one run from s0 to
                // s.
                size_t s = static_cast<size_t>(std::lower_bound(sample.begin(), sample.end(), r0) - sample.begin());
                const size_t s0 = s;
                while (s < m && sample[s] < r1)
                    ++s;
                // A chunk without sampled rows is not read at all.
                if (s == s0)
                    continue;
                const std::string_view text = file.readRange(r0, r1, buf, cap);
                // Row by row into a local block, then column by column into
                // place: writes to far-apart columns would miss cache and TLB.
                rows.resize((s - s0) * static_cast<size_t>(columns));
                for (size_t j = s0; j < s; ++j)
                    file.parse(file.lineAt(text, r0, sample[j]), sample[j],
                               rows.data() + (j - s0) * static_cast<size_t>(columns));
                // Each task writes only positions s0 to s of each column, so no lock is needed and
                // the layout does not depend on which task ran first.
                for (size_t f = 0; f < static_cast<size_t>(columns); ++f)
                    for (size_t j = 0; j < s - s0; ++j)
                        values[f * m + s0 + j] = rows[j * static_cast<size_t>(columns) + f];
            }
        });
        auto binning = std::make_shared<GbtBinning>();
        binning->features.resize(static_cast<size_t>(d.numFeatures));
        std::vector<char> categorical(static_cast<size_t>(d.numFeatures), 0);
        for (int f : d.config.categoricalFeatures)
            categorical[static_cast<size_t>(f)] = 1;
        work.forEach(static_cast<size_t>(d.numFeatures), [&](size_t f) {
            // A copy of the feature's column, past the label's. numericalBins removes and sorts
            // values in its argument, so it must not work on the shared block.
            std::vector<double> col(values.get() + (f + 1) * m, values.get() + (f + 2) * m);
            binning->features[f] = categorical[f] ? categoricalBins(col, d.config) : numericalBins(col, d.config);
        });
        for (const GbtFeatureBins& fb : binning->features) {
            // The offset is where the feature's bins begin when all features are laid end to end:
            // with 3, 5 and 2 bins the offsets are 0, 3 and 8, and totalBins is 10.
            binning->offset.push_back(binning->totalBins);
            binning->totalBins += static_cast<uint32_t>(fb.numBins);
        }
        d.binning = std::move(binning);
    }

    // Pass three: every row, binned.
    d.label.resize(n);
    // One byte per cell, column by column: row r of feature f is at f * n + r.
    d.bins.reset(new uint8_t[n * static_cast<size_t>(d.numFeatures)]);
    const GbtBinning& binning = *d.binning;
    work.forRanges(numChunks, [&](size_t c0, size_t c1) {
        const size_t nf = static_cast<size_t>(d.numFeatures);
        std::unique_ptr<char[]> buf;
        size_t cap = 0;
        std::vector<double> row(static_cast<size_t>(columns));
        std::vector<uint8_t> block;
        for (size_t c = c0; c < c1; ++c) {
            const size_t r0 = chunks[c], r1 = chunks[c + 1];
            const std::string_view text = file.readRange(r0, r1, buf, cap);
            block.resize((r1 - r0) * nf);
            for (size_t r = r0; r < r1; ++r) {
                file.parse(file.lineAt(text, r0, r), r, row.data());
                // The label is kept as read; whether it is a valid class is not decided here.
                d.label[r] = row[0];
                uint8_t* out = block.data() + (r - r0) * nf;
                for (size_t f = 0; f < nf; ++f)
                    out[f] = binning.features[f].binOf(row[f + 1]);
            }
            // Column by column into place, as for the sample.
            for (size_t f = 0; f < nf; ++f) {
                // Chunks hold separate rows, so tasks write to separate parts of each column.
                uint8_t* col = d.bins.get() + f * n;
                for (size_t r = r0; r < r1; ++r)
                    col[r] = block[(r - r0) * nf + f];
            }
        }
    });
    return ds;
}

// ---- Parallel work -------------------------------------------------------

GbtWork::GbtWork(thread_coop* pool, int threads) : pool_(pool)
{
    // The result lies between 1 and the number of workers. With 8 workers, 0 gives 8, 4 gives 4
    // and 20 gives 8; without a pool it is 1.
    const int workers = pool ? static_cast<int>(pool->numThreads()) : 0;
    threads_ = threads <= 0 ? workers : std::min(threads, workers);
    if (threads_ < 1)
        threads_ = 1;
}

// Needs a pool, since pool_ is used without a test. The ranges cover 0 to n without gap or
// overlap.
void GbtWork::run(size_t n, const std::function<void(size_t, size_t)>& range) const
{
    // No more tasks than items, so no range is empty. With n = 0 the loop does not run and nothing
    // is divided by zero.
    const size_t tasks = std::min(n, static_cast<size_t>(threads_));
    std::vector<std::future<void>> futures;
    futures.reserve(tasks);
    for (size_t t = 0; t < tasks; ++t) {
        // For 10 items and 3 tasks the ranges are 0 to 3, 3 to 6 and 6 to 10, with sizes differing
        // by at most one.
        const size_t b = n * t / tasks, e = n * (t + 1) / tasks;
        // The task holds range by reference, so this method must not return while a task may still
        // call it; hence the wait below.
        futures.push_back(pool_->submit([&range, b, e] { range(b, e); }));
    }
    pool_->wait(futures);
}
