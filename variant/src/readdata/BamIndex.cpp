/*
 * Keeps a BAI index in memory: loads or builds it, answers region queries with file chunks,
 * compares two indexes and writes one out. Each contig has bins with chunk lists and a linear
 * table of one offset per window. BamIndexHelper fills them from records added in sorted order
 * through bi_add, and its finish closes the last chunk, joins chunks and fills gaps. Parts built
 * separately are combined by mergeContig and mergeIndex, which shift their offsets. The metadata
 * bin BAI_PSEUDO_BIN sits among the bins but holds one pair of offsets and one of counts, so it
 * needs its own handling.
 */
#include "readdata/BamIndex.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/Assert.h"
#include "base/Exception.h"
#include "base/env_knobs.h"
#include "base/errmsg.h"
#include "readdata/BAMImpl.h"
#include "readdata/bam_record.h"
#include "readdata/IOHandle.h"

namespace {

// Evaluated during static initialisation, whereas the functions below evaluate their switches at
// the first call and remember them. In each case a non-null result turns the switch on.
const bool g_noPseudoBins = envKnob(EnvKnob::DisableBamMaxBin) != nullptr;

bool dumpAdds()
{
    static const bool v = envKnob(EnvKnob::BamIndexDump) != nullptr;
    return v;
}

bool cramStylePrint()
{
    static const bool v = envKnob(EnvKnob::CramIndexPrint) != nullptr;
    return v;
}

bool compareReportsAll()
{
    static const bool v = envKnob(EnvKnob::BamIndexCmpPrintAll) != nullptr;
    return v;
}

// Four bytes without a closing NUL, hence the explicit lengths where load and save use it.
const char kMagic[4] = {'B', 'A', 'I', 1};

// Sequential little-endian reader of an index file that refuses counts the
// file cannot hold.
class IndexReader {
public:
    // The path is kept by reference, so the string must outlive the reader. With a negative size
    // count skips its check against the bytes left.
    IndexReader(IOHandle* h, const std::string& path) : h_(h), path_(path), size_(h->size()) {}

    template <typename T>
    T get()
    {
        T v;
        // A short read ends in a throw, so callers get a whole value or none.
        if (h_->read(&v, sizeof v) != static_cast<int64_t>(sizeof v))
            truncated();
        return v;
    }
    // For the trailing field that may be absent: a short read is a result here, not an error.
    bool tryGet(uint64_t& v) { return h_->read(&v, sizeof v) == static_cast<int64_t>(sizeof v); }

    // A count read from the file, checked against the bytes left.
    size_t count(int32_t n, size_t unit)
    {
        if (n < 0)
            truncated();
        // Refusing here keeps a corrupt count from causing a huge allocation. At offset 60 of a
        // 100-byte file, 3 chunks of 16 bytes need 48 but 40 are left, so the file is rejected.
        // The product is formed in 64 bits, so it does not wrap.
        if (size_ >= 0) {
            int64_t pos = h_->seek(0, SEEK_CUR);
            if (pos >= 0 && static_cast<uint64_t>(n) * unit > static_cast<uint64_t>(size_ - pos))
                truncated();
        }
        return static_cast<size_t>(n);
    }

    // Reads the pairs straight into the vector's memory, which needs Chunk to be exactly 16 bytes,
    // as asserted below. n should have passed count first, because the resize trusts it.
    void readChunks(std::vector<Chunk>& out, size_t n)
    {
        out.resize(n);
        if (n && h_->read(out.data(), n * sizeof(Chunk)) != static_cast<int64_t>(n * sizeof(Chunk)))
            truncated();
    }
    void readOffsets(BaiLinear& out, size_t n)
    {
        out.resize(n);
        if (n && h_->read(out.data(), n * 8) != static_cast<int64_t>(n * 8))
            truncated();
    }

    [[noreturn]] void truncated()
    {
        // A read that failed is not a short file: say why it failed.
        if (h_->error())
            throw RuntimeError(ERRMSG_FORMAT("Failed to read index file %s: %s\n", path_.c_str(),
                                             h_->strerror()));
        long pos = static_cast<long>(h_->seek(0, SEEK_CUR));
        throw RuntimeError(ERRMSG_FORMAT(
            "Failed to read index file %s, corrupted/truncated file at offset %ld\n", path_.c_str(),
            pos));
    }

private:
    IOHandle* h_;
    const std::string& path_;
    int64_t size_;
};

static_assert(sizeof(Chunk) == 16);

// The length must exceed 4, so a path that is just ".bam" does not match.
bool endsWithBam(const std::string& p)
{
    return p.size() > 4 && strcasecmp(p.c_str() + p.size() - 4, ".bam") == 0;
}

void appendChunk(std::vector<Chunk>& v, uint64_t begin, uint64_t end) { v.push_back({begin, end}); }

} // namespace

// end is exclusive. bi_add files records by this function, and queryChunks visits bins with the
// same two constants; if they differed, queries would miss reads.
int bai_reg2bin(int64_t beg, int64_t end)
{
    return static_cast<int>(reg2bin(beg, end, kIndexMinShift, kIndexLevels));
}

bool baiPseudoBinsDisabled() { return g_noPseudoBins; }

// ---------------------------------------------------------------- BamIndex

BamIndex::BamIndex(const char* bamPath, const char* modeText)
    : BamIndexBase(bamPath, std::atoi(modeText))
{
    load(bamPath);
    print(stderr);
}

// Starts with empty slots for nRef contigs, to be filled through a BamIndexHelper; built makes
// finish() write the result.
BamIndex::BamIndex(const char* indexPath, int32_t nRef)
    : BamIndexBase(indexPath, 0), built(true), n_ref(nRef), bins(nRef), linear(nRef)
{
}

BamIndex::~BamIndex() { clear(); }

// shrink_to_fit asks for the memory to be given back, which clear() alone does not do for a
// vector.
void BamIndex::clear()
{
    bins.clear();
    bins.shrink_to_fit();
    linear.clear();
    linear.shrink_to_fit();
    n_ref = 0;
    n_no_coor = 0;
}

// A state of -2 equals the out-of-range result of bi_add. An index lacking those reads would
// mislead queries, so no file is written.
void BamIndex::finish()
{
    if (state_ == -2) {
        std::fprintf(stderr,
                     "Read alignments are out of range for bam index. Skip generating %s\n",
                     path_.c_str());
        return;
    }
    if (built)
        save(path_.c_str());
}

int BamIndex::query(int32_t tid, int32_t beg, int32_t end, BAMHandle::FetchState& out)
{
    return queryChunks(tid, beg, end, out.chunks);
}

int BamIndex::query2(int32_t tid, int32_t beg, int32_t end, std::vector<Chunk>& out)
{
    return queryChunks(tid, beg, end, out);
}

// Appends chunks that may hold reads overlapping [beg, end) and leaves entries already in out
// alone. Returns 1 for an unknown contig or a reversed range and 0 otherwise, even if nothing was
// found. Chunks can also contain reads outside the region, so positions still have to be tested
// after reading.
int BamIndex::queryChunks(int32_t tid, int32_t beg, int32_t end, std::vector<Chunk>& out) const
{
    if (tid < 0 || end < beg || tid >= n_ref)
        return 1;
    if (beg == end)
        return 0;
    const BaiBins& b = bins[tid];
    const BaiLinear& lin = linear[tid];
    int64_t bg = std::max<int64_t>(beg, 0);
    // e is the last wanted position, inclusive, so the clamp keeps it within the range that has
    // bins.
    int64_t e = std::min<int64_t>(static_cast<int64_t>(end) - 1, BAI_MAX_POS - 1);

    uint64_t floor = 0;
    if (!lin.empty()) {
        // A start beyond the table uses its last window. Zero entries hold no offset, so the
        // search steps back to the nearest earlier one: with {0, 500, 0} and window 2, floor
        // becomes 500.
        int64_t w = std::min<int64_t>(bg >> kIndexMinShift, static_cast<int64_t>(lin.size()) - 1);
        for (; w >= 0; --w)
            if (lin[w]) {
                floor = lin[w];
                break;
            }
    }

    size_t first = out.size();
    auto take = [&](int64_t bin) {
        auto it = b.find(static_cast<uint32_t>(bin));
        if (it == b.end())
            return;
        // Data ending before floor precedes the first read that reaches the starting window, so
        // such chunks cannot contribute.
        for (const Chunk& c : it->second)
            if (c.end >= floor)
                out.push_back(c);
    };
    // The callback gets an inclusive run of bins, and its first hides the outer one. The 64-bit k
    // lets the loop end even if last is the largest uint32_t.
    forEachBinRange(bg, e + 1, kIndexMinShift, kIndexLevels, [&](uint32_t first, uint32_t last) {
        for (int64_t k = first; k <= last; ++k)
            take(k);
    });

    // Leaving here guarantees at least one new chunk below, which the final resize to j + 1 relies
    // on.
    if (out.size() == first)
        return 0;
    // Both passes look just at the last kept chunk and so need ascending begins. From (10,50),
    // (20,30), (40,70), (90,95) the first pass drops (20,30); the second joins (10,50) and (40,70)
    // to (10,70) and leaves (90,95).
    std::sort(out.begin() + first, out.end(), chunkLess);
    // Drop chunks inside an earlier one, then join overlapping neighbours.
    size_t kept = first;
    for (size_t i = first; i < out.size(); ++i)
        if (kept == first || out[i].end > out[kept - 1].end)
            out[kept++] = out[i];
    out.resize(kept);
    size_t j = first;
    for (size_t i = first + 1; i < out.size(); ++i) {
        // Ends rise strictly after the first pass, so the later end can be taken without
        // comparing.
        if (out[j].end >= out[i].begin)
            out[j].end = out[i].end;
        else
            out[++j] = out[i];
    }
    out.resize(j + 1);
    return 0;
}

// mode_ 2 or more rebuilds without looking for an existing index, 1 builds if none can be opened,
// and lower values throw in that case. The two building paths return before indexFile and
// indexTime are set.
void BamIndex::load(const char* bamPath)
{
    if (mode_ >= 2) {
        build(bamPath);
        save((std::string(bamPath) + ".bai").c_str());
        return;
    }
    std::string bam = bamPath;
    std::string candidate = bam + ".bai";
    std::string tried = candidate;
    std::unique_ptr<IOHandle> h(openIOHandle(candidate.c_str(), "r"));
    // Saved at once, because later calls may overwrite errno.
    int e = errno;
    // Only a missing first index sends the search on: one that is there but
    // cannot be read is the index meant, and its error is the one to report.
    if (!h && e == ENOENT && endsWithBam(bam)) {
        // For sample.bam the names tried are sample.bam.bai and then sample.bai. candidate now
        // holds the second, so in mode 1 a newly built index is saved as sample.bai.
        candidate = bam.substr(0, bam.size() - 4) + ".bai";
        tried += " or " + candidate;
        h.reset(openIOHandle(candidate.c_str(), "r"));
        e = errno;
    }
    if (!h) {
        if (mode_ == 1) {
            std::fprintf(stderr, "Fail to load index file %s. Build the index file automatically\n",
                         candidate.c_str());
            build(bamPath);
            save(candidate.c_str());
            return;
        }
        // When neither name exists, both are named: the user may look for
        // either. Otherwise the one that exists but did not open is meant.
        throw InvalidArgument(ERRMSG_FORMAT("Failed to load index file %s, %s",
                                            (e == ENOENT ? tried : candidate).c_str(),
                                            std::strerror(e)));
    }

    indexFile = candidate;
    indexTime = h->mtime();
    IndexReader in(h.get(), candidate);
    char magic[4];
    if (h->read(magic, 4) != 4)
        in.truncated();
    if (std::memcmp(magic, kMagic, 4) != 0)
        throw InvalidArgument(
            ERRMSG_FORMAT("Incorrect bam index file format for file %s\n", candidate.c_str()));

    clear();
    // Each contig takes at least its two counts.
    size_t nRef = in.count(in.get<int32_t>(), 8);
    bins.resize(nRef);
    linear.resize(nRef);
    n_ref = static_cast<int32_t>(nRef);
    std::vector<Chunk> chunks;
    for (size_t i = 0; i < nRef; ++i) {
        // A bin takes at least 8 bytes: its number and its chunk count.
        size_t nBin = in.count(in.get<int32_t>(), 8);
        for (size_t k = 0; k < nBin; ++k) {
            uint32_t bin = in.get<uint32_t>();
            size_t nChunk = in.count(in.get<int32_t>(), sizeof(Chunk));
            in.readChunks(chunks, nChunk);
            // swap hands the buffer to the map without copying; whatever comes back is overwritten
            // by the next readChunks. If a bin number occurs twice, the later list stays.
            bins[i][bin].swap(chunks);
        }
        in.readOffsets(linear[i], in.count(in.get<int32_t>(), 8));
    }
    uint64_t noCoor = 0;
    // The count of reads without a contig may be absent at the end of an index; zero then stands
    // in for it.
    n_no_coor = in.tryGet(noCoor) ? noCoor : 0;
    // Read to the end already: a failing close loses nothing.
    (void)h->close();
}

// Reads the BAM once in two phases: records on contigs go through a BamIndexHelper, then the tail
// of records without one is merely counted. Unsorted input ends in a throw from checkOrder.
void BamIndex::build(const char* bamPath)
{
    BAMImpl bam(bamPath);
    bam.open("r");
    if (bam.readHeader() < 0)
        throw RuntimeError(
            ERRMSG_FORMAT("Failed to read %s: %s\n", bamPath, bam.errorMessage()));
    const bam_hdr_t* hdr = bam.header();
    if (!hdr)
        return;
    if (!checkContigLengths(hdr))
        throw RuntimeError(ERRMSG_FORMAT("Failed to create bam index, contig length out of range\n"));

    clear();
    n_ref = hdr->n_targets;
    // Must precede the helper, which keeps raw pointers to the arrays; resizing them while it
    // lives would leave those dangling.
    bins.resize(n_ref);
    linear.resize(n_ref);

    struct RecordFree {
        void operator()(bam1_t* b) const { bam1_destroy(b); }
    };
    std::unique_ptr<bam1_t, RecordFree> rec(bam1_init());
    bam1_t* r = rec.get();
    uint64_t noCoor = 0;
    {
        BamIndexHelper helper(this, static_cast<uint64_t>(bam.tell()));
        int64_t noCoorStart = -1;
        for (;;) {
            // Taken before the read, because the index must point at the start of the record.
            int64_t off = bam.tell();
            int n = bam.readRecord(r);
            if (n <= 0)
                break;
            int a = helper.bi_add(r->core.tid, r->core.pos, r->end, r->core.flag,
                                  static_cast<uint64_t>(off), bam1_qname(r));
            if (a == -2)
                throw RuntimeError(ERRMSG_FORMAT("Failed to add read to bam index\n"));
            // The first record without a contig ends this phase. The helper has already counted
            // it, and its offset becomes the end of the last contig's data.
            if (a == -1) {
                noCoorStart = off;
                break;
            }
        }
        // The loop stops on any non-positive result, so an error has to be told from the normal
        // end here.
        if (bam.errorCode())
            throw RuntimeError(
                ERRMSG_FORMAT("Failed to read %s: %s\n", bamPath, bam.errorMessage()));
        helper.finish(noCoorStart >= 0 ? noCoorStart : bam.tell(), false);
        noCoor = helper.n_no_coor;
        // Stops the helper's destructor from writing the count; the full one is stored after the
        // tail has been read.
        helper.noCoorOut = nullptr;
    }
    for (;;) {
        int n = bam.readRecord(r);
        if (n <= 0)
            break;
        // In a sorted BAM the records without a contig come last, so a placed one here means
        // broken order.
        if (r->core.tid >= 0)
            throw RuntimeError(ERRMSG_FORMAT("Corrupted bam file %s\n", bamPath));
        ++noCoor;
    }
    if (bam.errorCode())
        throw RuntimeError(ERRMSG_FORMAT("Failed to read %s: %s\n", bamPath, bam.errorMessage()));
    n_no_coor = noCoor;
    // Read to its end and checked above: closing loses nothing.
    (void)bam.close();
}

// Writes fields in the order load reads them: magic, contig count, per contig the bins with their
// chunks and the linear table, then the count of reads without a contig. Single writes go
// unchecked because the stream's error flag stays set; it is tested after each contig and at the
// end.
void BamIndex::save(const char* indexPath) const
{
    FILE* f = std::fopen(indexPath, "w");
    if (!f)
        throw InvalidArgument(
            ERRMSG_FORMAT("Failed to create index file %s, %s", indexPath, std::strerror(errno)));
    auto failed = [&]() {
        // Kept before fclose can change it.
        int e = errno;
        std::fclose(f);
        throw RuntimeError(
            ERRMSG_FORMAT("Failed to write to index file %s, %s", indexPath, std::strerror(e)));
    };
    std::fwrite(kMagic, 1, 4, f);
    std::fwrite(&n_ref, 4, 1, f);
    for (int32_t i = 0; i < n_ref; ++i) {
        int32_t nBin = static_cast<int32_t>(bins[i].size());
        std::fwrite(&nBin, 4, 1, f);
        for (const auto& [bin, chunks] : bins[i]) {
            int32_t nChunk = static_cast<int32_t>(chunks.size());
            std::fwrite(&bin, 4, 1, f);
            std::fwrite(&nChunk, 4, 1, f);
            if (nChunk)
                std::fwrite(chunks.data(), sizeof(Chunk), chunks.size(), f);
        }
        int32_t nIntv = static_cast<int32_t>(linear[i].size());
        std::fwrite(&nIntv, 4, 1, f);
        if (nIntv)
            std::fwrite(linear[i].data(), 8, linear[i].size(), f);
        if (std::ferror(f))
            failed();
    }
    std::fwrite(&n_no_coor, 8, 1, f);
    if (std::ferror(f))
        failed();
    // Buffered data may reach the disk only now, so a full disk can first show up here.
    if (std::fclose(f) != 0)
        throw RuntimeError(
            ERRMSG_FORMAT("Failed to write to index file %s, %s", indexPath, std::strerror(errno)));
}

// Uses the last contig that has bins, since its data come last in a sorted file. The flag is true
// if the offset is the end recorded in the metadata bin, or if no contig has bins and the offset
// is -1. It is false if the offset had to be derived from ordinary chunks.
std::pair<int64_t, bool> BamIndex::unmappedOffset(const BamIndex& index, int variant)
{
    for (int32_t i = index.n_ref - 1; i >= 0; --i) {
        const BaiBins& b = index.bins[i];
        if (b.empty())
            continue;
        if (variant == 0) {
            auto p = b.find(BAI_PSEUDO_BIN);
            if (p != b.end() && !p->second.empty())
                return {static_cast<int64_t>(p->second[0].end), true};
            // Chunks of a bin are in file order, so looking at the last one of each bin is enough.
            uint64_t m = 0;
            for (const auto& [bin, chunks] : b)
                if (!chunks.empty())
                    m = std::max(m, chunks.back().end);
            return {static_cast<int64_t>(m), false};
        }
        // Other variants take the start of the latest chunk, not its end, so reading from there
        // still passes reads placed on the contig.
        uint64_t m = 0;
        for (const auto& [bin, chunks] : b)
            if (bin != BAI_PSEUDO_BIN && !chunks.empty())
                m = std::max(m, chunks.back().begin);
        return {static_cast<int64_t>(m), false};
    }
    return {-1, true};
}

// Gives 0 for an unknown contig or one without chunks. With an ordinary chunk ending at 880 and
// the metadata pairs (100,900) and (40,3), the result is 900.
uint64_t BamIndex::contigDataEnd(int32_t tid) const
{
    if (tid < 0 || tid >= n_ref || static_cast<size_t>(tid) >= bins.size())
        return 0;
    uint64_t m = 0;
    for (const auto& [bin, chunks] : bins[tid]) {
        if (chunks.empty())
            continue;
        // The metadata bin holds counts in its second pair, not offsets.
        m = std::max(m, bin == BAI_PSEUDO_BIN ? chunks[0].end : chunks.back().end);
    }
    return m;
}

// The second metadata pair holds the mapped and unmapped counts: (40,3) plus 5 reads without a
// contig gives 48. Contigs lacking that bin add nothing, so an index built with these bins
// disabled reports just the reads without a contig.
int64_t BamIndex::countReads() const
{
    uint64_t n = n_no_coor;
    for (const BaiBins& b : bins) {
        auto p = b.find(BAI_PSEUDO_BIN);
        if (p != b.end() && p->second.size() >= 2)
            n += p->second[1].begin + p->second[1].end;
    }
    return static_cast<int64_t>(n);
}

// Goes through all contigs instead of stopping at the first, so each one that is too long gets
// named. A length equal to BAI_MAX_CONTIG_LEN passes, and so does a null header.
bool BamIndex::checkContigLengths(const bam_hdr_t* header)
{
    if (!header)
        return true;
    bool ok = true;
    for (int32_t i = 0; i < header->n_targets; ++i)
        if (header->target_len[i] > BAI_MAX_CONTIG_LEN) {
            std::fprintf(stderr, "Contig %s length %u is out of range for bam index\n",
                         header->target_name[i], header->target_len[i]);
            ok = false;
        }
    return ok;
}

void BamIndex::print(FILE* out) const
{
    if (!envKnob(EnvKnob::BamIndexPrint))
        return;
    bool split = cramStylePrint();
    const char* b4 = "    ";
    const char* b8 = "        ";
    // The split form shows a virtual offset as block address and position inside the unpacked
    // block: 131077 = 2 * 65536 + 5 prints as 2/5.
    auto offset = [&](uint64_t v) {
        if (split)
            std::fprintf(out, "%s%lld/%d\n", b8, static_cast<long long>(v >> 16),
                         static_cast<int>(v & 0xFFFF));
        else
            std::fprintf(out, "%s%lld\n", b8, static_cast<long long>(v));
    };
    std::fprintf(out, "n = %d\n", n_ref);
    for (int32_t i = 0; i < n_ref; ++i) {
        std::fprintf(out, "i = %d\n", i);
        std::fprintf(out, "%simap[%d].size = %d\n", b4, i, static_cast<int>(bins[i].size()));
        for (const auto& [bin, chunks] : bins[i]) {
            std::fprintf(out, "%skey = %d value = \n", b8, static_cast<int>(bin));
            for (const Chunk& c : chunks) {
                if (split)
                    std::fprintf(out, "%s%lld/%d %lld/%d\n", b8,
                                 static_cast<long long>(c.begin >> 16),
                                 static_cast<int>(c.begin & 0xFFFF),
                                 static_cast<long long>(c.end >> 16),
                                 static_cast<int>(c.end & 0xFFFF));
                else
                    std::fprintf(out, "%s%lld %lld\n", b8, static_cast<long long>(c.begin),
                                 static_cast<long long>(c.end));
            }
        }
        std::fprintf(out, "%slmap[%d].size() = %d\n", b4, i, static_cast<int>(linear[i].size()));
        for (uint64_t v : linear[i])
            offset(v);
    }
}

// Accepts indexes whose offsets differ by one constant throughout. It stops at the first
// difference unless the full list is switched on, and a null out makes it silent.
bool BamIndex::compare(const BamIndex& a, const BamIndex& b, FILE* out)
{
    const bool all = compareReportsAll();
    bool same = true;
    // Records a difference; true when the comparison should stop.
    auto differ = [&]() {
        same = false;
        return !all;
    };
    // Ends the comparison even when the full list is wanted, because the loop below uses a's
    // contig count to index both.
    if (a.n_ref != b.n_ref) {
        if (out) {
            std::fprintf(out, "< contigs size %d\n", a.n_ref);
            std::fprintf(out, "> contigs size %d\n", b.n_ref);
        }
        return false;
    }
    bool haveDelta = false;
    uint64_t delta = 0;
    auto matches = [&](uint64_t x, uint64_t y) {
        // The first pair compared fixes delta and later ones must match it. 100 against 130 sets
        // 30; then 200 against 230 agrees and 200 against 231 does not. Unsigned wrap-around lets
        // the constant be negative as well.
        if (!haveDelta) {
            delta = y - x;
            haveDelta = true;
        }
        return y - x == delta;
    };
    for (int32_t i = 0; i < a.n_ref; ++i) {
        const BaiBins& ba = a.bins[i];
        const BaiBins& bb = b.bins[i];
        if (ba.size() != bb.size()) {
            if (out) {
                std::fprintf(out, "< imap[%d] size %lu\n", i, static_cast<unsigned long>(ba.size()));
                std::fprintf(out, "> imap[%d] size %lu\n", i, static_cast<unsigned long>(bb.size()));
            }
            if (differ())
                return false;
        }
        // Walks both maps in step without realigning, so one extra bin can show up as a mismatch
        // on all pairs that follow it.
        for (auto ia = ba.begin(), ib = bb.begin(); ia != ba.end() && ib != bb.end(); ++ia, ++ib) {
            if (ia->first != ib->first) {
                if (out) {
                    std::fprintf(out, "< imap[%d] key %d\n", i, static_cast<int>(ia->first));
                    std::fprintf(out, "> imap[%d] key %d\n", i, static_cast<int>(ib->first));
                }
                if (differ())
                    return false;
                continue;
            }
            // The counts in this bin are not offsets and would fail the delta test, so just its
            // presence is compared.
            if (ia->first == BAI_PSEUDO_BIN)
                continue;
            const int bin = static_cast<int>(ia->first);
            const std::vector<Chunk>& ca = ia->second;
            const std::vector<Chunk>& cb = ib->second;
            if (ca.size() != cb.size()) {
                if (out) {
                    std::fprintf(out, "< imap[%d][%d] size %lu\n", i, bin,
                                 static_cast<unsigned long>(ca.size()));
                    std::fprintf(out, "> imap[%d][%d] size %lu\n", i, bin,
                                 static_cast<unsigned long>(cb.size()));
                }
                if (differ())
                    return false;
            }
            for (size_t k = 0; k < std::min(ca.size(), cb.size()); ++k) {
                bool okBegin = matches(ca[k].begin, cb[k].begin);
                // The matches call above has set delta by now, so the end can be tested against it
                // directly.
                if (okBegin && cb[k].end - ca[k].end == delta)
                    continue;
                if (out) {
                    std::fprintf(out, "< imap[%d][%d][%zu] %lu %lu\n", i, bin, k,
                                 static_cast<unsigned long>(ca[k].begin),
                                 static_cast<unsigned long>(ca[k].end));
                    std::fprintf(out, "> imap[%d][%d][%zu] %lu %lu\n", i, bin, k,
                                 static_cast<unsigned long>(cb[k].begin),
                                 static_cast<unsigned long>(cb[k].end));
                }
                if (differ())
                    return false;
            }
        }
        const BaiLinear& la = a.linear[i];
        const BaiLinear& lb = b.linear[i];
        if (la.size() != lb.size()) {
            if (out) {
                std::fprintf(out, "< lmap[%d] size %lu\n", i, static_cast<unsigned long>(la.size()));
                std::fprintf(out, "> lmap[%d] size %lu\n", i, static_cast<unsigned long>(lb.size()));
            }
            if (differ())
                return false;
        }
        for (size_t k = 0; k < std::min(la.size(), lb.size()); ++k) {
            // Two zeros mark windows without an offset and agree whatever the shift. Testing them
            // first also keeps such a pair from fixing delta at 0.
            if ((la[k] == 0 && lb[k] == 0) || matches(la[k], lb[k]))
                continue;
            if (out) {
                std::fprintf(out, "< lmap[%d][%zu] %lu\n", i, k, static_cast<unsigned long>(la[k]));
                std::fprintf(out, "> lmap[%d][%zu] %lu\n", i, k, static_cast<unsigned long>(lb[k]));
            }
            if (differ())
                return false;
        }
    }
    if (a.n_no_coor != b.n_no_coor) {
        if (out) {
            std::fprintf(out, "< no_coor %lu\n", static_cast<unsigned long>(a.n_no_coor));
            std::fprintf(out, "> no_coor %lu\n", static_cast<unsigned long>(b.n_no_coor));
        }
        return false;
    }
    return same;
}

// Joins neighbours if the next chunk begins in the compressed block where the previous one ends,
// as that block has to be unpacked anyway. The shift by 16 leaves the block address: an end at
// 5/100 joins a begin at 5/900, but not one at 6/0. Works in place, with j the last chunk kept.
void BamIndex::mergeChunks(BaiBins* bins, int32_t nRef)
{
    for (int32_t i = 0; i < nRef; ++i)
        for (auto& [bin, chunks] : bins[i]) {
            // The metadata bin must stay two separate pairs, since its second one holds counts.
            if (bin == BAI_PSEUDO_BIN || chunks.empty())
                continue;
            size_t j = 0;
            for (size_t k = 1; k < chunks.size(); ++k) {
                if (chunks[k].begin >> 16 == chunks[j].end >> 16)
                    chunks[j].end = chunks[k].end;
                else
                    chunks[++j] = chunks[k];
            }
            chunks.resize(j + 1);
        }
}

// Going left to right lets a run of gaps inherit the offset before it: {missing, 500, missing,
// missing, 700} becomes {0, 500, 500, 500, 700}. queryChunks steps over the leading zeros.
void BamIndex::fillLinear(BaiLinear* linear, int32_t nRef)
{
    for (int32_t i = 0; i < nRef; ++i) {
        BaiLinear& l = linear[i];
        for (size_t k = 0; k < l.size(); ++k)
            if (l[k] == BAI_MISSING)
                l[k] = k ? l[k - 1] : 0;
    }
}

// ---------------------------------------------------------------- builders

BamIndexBaseHelper::~BamIndexBaseHelper() = default;

void BamIndexBaseHelper::close() {}

// Fills the given index directly through raw pointers, so the index must outlive the helper and
// its arrays must not be resized meanwhile. The count of reads without a contig is delivered by
// the destructor.
BamIndexHelper::BamIndexHelper(BamIndex* index, uint64_t firstOffset)
    : n_ref(index->n_ref),
      saveOff(firstOffset),
      lastOff(firstOffset),
      offBeg(firstOffset),
      offEnd(firstOffset),
      noCoorOut(&index->n_no_coor),
      bins(index->bins.data()),
      linear(index->linear.data())
{
}

// Builds one contig, or a part of one, in its own storage for a later mergeContig. The linear
// table starts at posShift and not at 0, which keeps it short for a part far along the contig.
BamIndexHelper::BamIndexHelper(int32_t firstTid, int32_t posShift, uint64_t firstOffset)
    : firstTid(firstTid),
      n_ref(1),
      saveOff(firstOffset),
      lastOff(firstOffset),
      offBeg(firstOffset),
      offEnd(firstOffset),
      posShift(posShift),
      ownBins(1),
      ownLinear(1)
{
    bins = ownBins.data();
    linear = ownLinear.data();
}

BamIndexHelper::~BamIndexHelper()
{
    if (noCoorOut)
        *noCoorOut = n_no_coor;
}

// Returns true if the record starts a new contig or the tail without one, false if it continues
// the current one, and throws on a step back. Equal positions are in order: after 500 on one
// contig another 500 passes and 499 throws.
bool BamIndexHelper::checkOrder(int32_t lastTid, int32_t lastCoor, int32_t tid, int32_t beg,
                                const char* name)
{
    if (lastTid < tid || (tid < 0 && lastTid >= 0))
        return true;
    if (!name)
        name = "";
    if (static_cast<uint32_t>(tid) < static_cast<uint32_t>(lastTid))
        throw RuntimeError(
            ERRMSG_FORMAT("Read %s is not sorted: refID %d > refID %d\n", name, lastTid, tid));
    if (tid >= 0 && beg < lastCoor)
        throw RuntimeError(ERRMSG_FORMAT("Read %s is not sorted: %u > %u on refID %d\n", name,
                                         static_cast<unsigned>(lastCoor),
                                         static_cast<unsigned>(beg), tid));
    return false;
}

// Takes records in sorted order, each with the virtual offset of its start. Returns 0 for a
// counted record, -1 for one without a contig that opens a new bin, and -2, before any state has
// changed, if the position or contig does not fit.
int BamIndexHelper::bi_add(int32_t tid, int32_t beg, int32_t end, uint32_t flag, uint64_t offset,
                           const char* name)
{
    if (dumpAdds())
        std::fprintf(stderr, "bi_add: %d %d %d %d %lld\n", tid, beg, end, static_cast<int>(flag),
                     static_cast<long long>(offset));
    if (!name)
        name = "";
    // A record covers at least its first base.
    int64_t e = std::max<int64_t>(end, static_cast<int64_t>(beg) + 1);
    // Positions from 2^29 on have no bin (a 16-bit bin would wrap), and a
    // contig record must have a slot in the arrays.
    if (beg >= BAI_MAX_POS || (tid >= 0 && !slotOk(tid))) {
        std::fprintf(stderr,
                     "Read %s with refID %d alignments (%u, %u) are out of range for bam index\n",
                     name, tid, static_cast<unsigned>(beg) + 1u, static_cast<unsigned>(end));
        return -2;
    }
    if (tid < 0) {
        ++n_no_coor;
        // The first such offset is kept because finish prefers it as the end of the contig data.
        if (firstNoCoorOff < 0)
            firstNoCoorOff = static_cast<int64_t>(offset);
    }
    const int32_t bin = bai_reg2bin(beg, e);

    // lastBin = -1 marks a change of contig. It forces the bin change below even if the bin number
    // is the same, and tells it to close the old contig's metadata. firstBin lets mergeContig see
    // whether a part continues the bin the previous one ended in.
    if (checkOrder(lastTid, lastCoor, tid, beg, name)) {
        lastTid = tid;
        lastBin = -1;
        firstBin = bin;
    } else if (firstBin < 0) {
        firstBin = bin;
    }

    if (tid >= 0) {
        BaiLinear& lin = linearOf(tid);
        // Windows covered by the read, counted from posShift. With a shift of 14 and posShift 0, a
        // read on [16000, 17000) gives w0 = 0 and w1 = 16999 >> 14 = 1. A read starting before
        // posShift is put in window 0.
        int64_t w0 = std::max<int64_t>(std::max<int64_t>(beg, 0) - posShift, 0) >> kIndexMinShift;
        int64_t w1 = std::max<int64_t>((e - 1 - posShift) >> kIndexMinShift, w0);
        if (static_cast<int64_t>(lin.size()) <= w1) {
            size_t need = static_cast<size_t>(w1) + 1;
            // Capacity goes up to a power of two, such as 8 for a need of 5, so that moving along
            // the contig does not reallocate at each new window.
            if (lin.capacity() < need) {
                size_t cap = 1;
                while (cap < need)
                    cap <<= 1;
                lin.reserve(cap);
            }
            lin.resize(need, BAI_MISSING);
        }
        // Records come in file order, so the first offset stored for a window is the smallest and
        // must stay.
        for (int64_t w = w0; w <= w1; ++w)
            if (lin[w] == BAI_MISSING)
                lin[w] = offset;
    }

    // A chunk lasts while the bin stays the same. On a change the pending one, from saveOff to
    // this record, is filed under the previous contig and bin. If both records came with the same
    // offset, 1 is added so the chunk is not empty.
    if (bin != lastBin) {
        if (saveBin >= 0 && slotOk(saveTid))
            appendChunk(binsOf(saveTid)[saveBin], saveOff, offset == lastOff ? offset + 1 : offset);
        // A contig has just ended. Its metadata bin gets the offset pair first and the pair of
        // mapped and unmapped counts second, the order countReads and contigDataEnd depend on. The
        // next contig's span starts where this one ends.
        if (lastBin == -1 && slotOk(saveTid)) {
            offEnd = offset;
            if (!g_noPseudoBins) {
                std::vector<Chunk>& pb = binsOf(saveTid)[BAI_PSEUDO_BIN];
                appendChunk(pb, offBeg, offEnd == lastOff ? offEnd + 1 : offEnd);
                appendChunk(pb, nMapped, nUnmapped);
            }
            nMapped = nUnmapped = 0;
            offBeg = offEnd;
        }
        saveOff = lastOff = offset;
        lastBin = saveBin = bin;
        saveTid = tid;
        // saveTid is negative by now, so finish files nothing more for the contig just closed.
        if (tid < 0)
            return -1;
    }
    if (flag & BAM_FUNMAP)
        ++nUnmapped;
    else
        ++nMapped;
    lastCoor = beg;
    lastOff = offset;
    return 0;
}

// With partial set, the pending chunk is closed but gaps and chunks stay raw for mergeContig.
// Without it the tables are completed too. An endOffset of -1 without partial skips the closing
// and just completes what has been merged.
void BamIndexHelper::finish(int64_t endOffset, bool partial)
{
    if (!(endOffset == -1 && !partial)) {
        uint64_t d = static_cast<uint64_t>(firstNoCoorOff >= 0 ? firstNoCoorOff : endOffset);
        // The run since the last bin change is still pending and would be lost without this step.
        if (saveTid >= 0 && slotOk(saveTid)) {
            BaiBins& b = binsOf(saveTid);
            appendChunk(b[saveBin], saveOff, d);
            if (!g_noPseudoBins) {
                std::vector<Chunk>& pb = b[BAI_PSEUDO_BIN];
                appendChunk(pb, offBeg, d);
                appendChunk(pb, nMapped, nUnmapped);
            }
        } else if (saveTid < 0 && lastTid >= 0 && slotOk(lastTid) && !g_noPseudoBins) {
            // mergeContig does not set saveTid, so merged contigs have no pending chunk. Instead,
            // the ends of the recorded span and of the last chunk are moved to d.
            BaiBins& b = binsOf(lastTid);
            auto p = b.find(BAI_PSEUDO_BIN);
            if (p != b.end() && !p->second.empty())
                p->second[0].end = d;
            auto l = b.find(static_cast<uint32_t>(lastBin));
            if (lastBin >= 0 && l != b.end() && !l->second.empty())
                l->second.back().end = d;
        }
        if (partial)
            return;
    }
    BamIndex::mergeChunks(bins, n_ref);
    BamIndex::fillLinear(linear, n_ref);
}

// Appends a part of contig tid, held in the other helper's slot 0; parts must come in file order.
// shift is added to the part's offsets to turn them into offsets of the joined file. A negative
// tid carries over just the count and first offset of reads without a contig.
int32_t BamIndexHelper::mergeContig(BamIndexBaseHelper& otherBase, int32_t tid, uint64_t shift,
                                    bool minusOneMissing)
{
    BamIndexHelper* op = dynamic_cast<BamIndexHelper*>(&otherBase);
    VASSERT(op);
    BamIndexHelper& other = *op;
    n_no_coor += other.n_no_coor;
    if (tid < 0) {
        if (firstNoCoorOff < 0 && other.firstNoCoorOff >= 0)
            firstNoCoorOff = other.firstNoCoorOff + static_cast<int64_t>(shift);
        return lastCoor;
    }
    if (!slotOk(tid))
        throw RuntimeError(ERRMSG_FORMAT("Failed to add read to bam index\n"));
    // For a new contig lastBin is reset, so no chunk is joined across the contig border.
    if (lastTid < tid) {
        lastTid = tid;
        lastBin = -1;
    } else {
        if (tid < lastTid)
            throw RuntimeError(
                ERRMSG_FORMAT("Reads are not sorted: refID %d > refID %d\n", lastTid, tid));
        if (other.lastCoor < lastCoor)
            throw RuntimeError(ERRMSG_FORMAT("Reads are not sorted: %u > %u on refID %d\n",
                                             static_cast<unsigned>(lastCoor),
                                             static_cast<unsigned>(other.lastCoor), tid));
    }

    // Names the mark the part uses for gaps: BAI_MISSING while it is unfinished, zero once
    // fillLinear has run. With the wrong mark shift would be added to a gap and give a false
    // offset.
    const uint64_t missing = minusOneMissing ? BAI_MISSING : 0;
    BaiLinear& lin = linearOf(tid);
    const BaiLinear& olin = other.linear[0];
    // Window where the part's table begins: with a shift of 14, posShift 32768 gives k = 2, so
    // olin[0] goes to lin[2]. Offsets already present stay, as they come from earlier in the file.
    size_t k = static_cast<size_t>(std::max(other.posShift, 0) >> kIndexMinShift);
    if (lin.size() < k + olin.size())
        lin.resize(k + olin.size(), BAI_MISSING);
    for (size_t i = 0; i < olin.size(); ++i)
        if (lin[k + i] == BAI_MISSING && olin[i] != missing)
            lin[k + i] = olin[i] + shift;

    BaiBins& mine = binsOf(tid);
    for (const auto& [bin, chunks] : other.bins[0]) {
        std::vector<Chunk> moved = chunks;
        if (bin == BAI_PSEUDO_BIN) {
            if (!moved.empty()) {
                moved[0].begin += shift;
                moved[0].end += shift;
            }
            auto p = mine.find(bin);
            // The span is extended and the counts are added: (0,900), (40,3) and the shifted
            // (900,1500), (10,1) become (0,1500), (50,4).
            if (p != mine.end() && p->second.size() >= 2 && moved.size() >= 2) {
                p->second[0].end = moved[0].end;
                p->second[1].begin += moved[1].begin;
                p->second[1].end += moved[1].end;
            } else if (p == mine.end()) {
                mine.emplace(bin, std::move(moved));
            }
            continue;
        }
        for (Chunk& c : moved) {
            c.begin += shift;
            c.end += shift;
        }
        std::vector<Chunk>& dst = mine[bin];
        size_t from = 0;
        // Joins only if the earlier part ended in the bin where this one began. (100,200) followed
        // by (200,350), (400,420) becomes (100,350), (400,420).
        if (static_cast<int32_t>(bin) == lastBin && static_cast<int32_t>(bin) == other.firstBin &&
            !dst.empty() && !moved.empty()) {
            // The chunk that the part boundary cut in two becomes one again.
            dst.back().end = moved[0].end;
            from = 1;
        }
        dst.insert(dst.end(), moved.begin() + static_cast<std::ptrdiff_t>(from), moved.end());
    }
    // Taken over so that the next part, or finish, carries on from the end of this one.
    lastBin = other.lastBin;
    lastCoor = other.lastCoor;
    return lastCoor;
}

// Wraps each contig that has bins in a one-contig view, because mergeContig reads slot 0. The
// tables are copied, so other keeps its own. Gaps are expected as zeros, which means other should
// have been finished without partial.
void BamIndexHelper::mergeIndex(BamIndexBaseHelper& otherBase, uint64_t shift)
{
    BamIndexHelper* op = dynamic_cast<BamIndexHelper*>(&otherBase);
    VASSERT(op);
    BamIndexHelper& other = *op;
    for (int32_t i = 0; i < other.n_ref; ++i) {
        if (other.bins[i].empty())
            continue;
        int32_t tid = other.firstTid + i;
        BamIndexHelper view(tid, 0, 0);
        view.lastCoor = other.lastCoor;
        view.firstBin = 0;
        view.ownBins[0] = other.bins[i];
        view.ownLinear[0] = other.linear[i];
        mergeContig(view, tid, shift, false);
    }
    // A tid of -1 hands over the reads without a contig and touches no bins.
    if (other.n_no_coor)
        mergeContig(other, -1, shift, false);
}
