/*
 * Builds the position index of a VCF in one pass over its lines, either while copying them to a
 * new output or by reading the input where it lies. run() opens the files, gathers one line at a
 * time and hands data lines to dataLine(), which follows the contig, checks the order and adds the
 * record's interval to the current contig index. A copy is indexed by positions in the output,
 * through a record indexer that can hold records back; otherwise the input's own positions are
 * used. A contig must be drained and finished before the next one starts, and the output is closed
 * before the index is saved.
 */
#include "readdata/vcf_copy_index.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/Assert.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/GenomeIndex.h"
#include "readdata/VCFHeader.h"
#include "readdata/OutputFile.h"
#include "readdata/VCFWriter.h"
#include "readdata/BGZFHandle.h"
#include "readdata/IOHandle.h"

namespace {

// The value of INFO's END key: at the start of INFO or right after a ';'.
const char* findEnd(const char* info, size_t len)
{
    // The key must start an entry: in "CIEND=0,5;END=120" the first "END=" follows an 'I' and is
    // passed over, and the result points at "120". The bound keeps the four-byte compare inside
    // INFO.
    for (size_t i = 0; i + 4 <= len; i++)
        if ((i == 0 || info[i - 1] == ';') && memcmp(info + i, "END=", 4) == 0)
            return info + i + 4;
    return nullptr;
}

class Indexer {
public:
    Indexer(const VcfIndexCaller& caller, const char* input, const char* output)
        : name_(caller.name.c_str()),
          inPath_(input),
          outPath_(output ? output : ""),
          copy_(output != nullptr),
          pool_(caller.pool),
          indexer_(&outRaw_, &current_)
    {
    }
    // After a full run current_ is null again; it is set here when an exception left a contig
    // unfinished.
    ~Indexer()
    {
        delete current_;
        delete outRaw_;
    }

    void run();

private:
    void open();
    void startContig(const char* chrom, int64_t lineStart);
    void finishContig();
    void dataLine(int64_t lineStart);
    int64_t outPos() { return outRaw_->seek(0, SEEK_CUR); }

    const char* name_;
    std::string inPath_;
    std::string outPath_;
    bool copy_;
    thread_coop* pool_;
    std::unique_ptr<IOHandle> in_;
    IOHandle* outRaw_ = nullptr; // owned; a raw pointer so the indexer can follow it
    std::unique_ptr<GenomeIndex> index_;
    GenomeIndex::ContigIndex* current_ = nullptr;
    VCFWriter::RecordIndexer indexer_;
    VCFHeader header_;
    std::string headerText_;
    bool seenRecord_ = false;
    int64_t lineno_ = 0;
    std::string line_;
    std::vector<const char*> fields_;
    std::vector<size_t> lengths_;
};

void Indexer::open()
{
    if (!copy_ && inPath_ == "-")
        throw InvalidArgument(ERRMSG_FORMAT("%s: Indexing of stdin not supported\n", name_));
    if (copy_) {
        if (outPath_ == "-")
            throw InvalidArgument(ERRMSG_FORMAT("%s: Output to stdout not supported\n", name_));
        outRaw_ = openIOHandleGz(outPath_.c_str(), "w");
        if (!outRaw_)
            throw RuntimeError(ERRMSG_FORMAT("%s: Failed to create file %s, %s\n", name_,
                                             outPath_.c_str(), strerror(errno)));
    }
    if (copy_ && inPath_ == "-") {
        in_.reset(new POSIXIOHandle(0, 0));
    } else {
        IOHandle* raw = openIOHandle(inPath_.c_str(), "r");
        if (!raw)
            throw RuntimeError(ERRMSG_FORMAT("%s: Failed to open file %s, %s\n", name_,
                                             inPath_.c_str(), strerror(errno)));
        // A copy just reads forward, so plain gzip decoding will do. Indexing in place stores
        // input positions that readers seek to later, which needs the BGZF handle.
        if (hasGzExtension(inPath_))
            in_.reset(copy_ ? static_cast<IOHandle*>(new GzipHandle(raw, -1)) : new BGZFHandle(raw, -1));
        else
            in_.reset(raw);
    }
    GenomeIndex::Param param;
    param.format = "vcf";
    index_.reset(createOutputIndex(copy_ ? outPath_ : inPath_, param));
    // Readers must not pick up an index of the other kind.
    removeStaleIndex(otherIndexFile(copy_ ? outPath_ : inPath_));
    if (copy_ && pool_)
        indexer_.setThreadPool(pool_);
    // The header is parsed ahead and the input rewound, so run() still meets the header lines and
    // counts them. A copy may read a pipe that cannot be rewound, so its header is collected on
    // the way and parsed at the first record.
    if (!copy_) {
        header_.read(in_.get());
        in_->seek(0, SEEK_SET);
    }
}

void Indexer::startContig(const char* chrom, int64_t lineStart)
{
    current_ = index_->newContigIndex(chrom);
    // dataLine() calls this before it writes the line, so the output position is still the start
    // of the contig's first record.
    current_->start(copy_ ? outPos() : lineStart);
}

void Indexer::finishContig()
{
    if (!current_)
        return;
    // Records still pending belong to this contig and reach it through current_, so they are
    // drained before finish() and before the pointer is cleared.
    indexer_.drain();
    current_->finish();
    GenomeIndex::ContigIndex* ci = current_;
    // Cleared before the hand-over, so the destructor does not delete an object that index_ now
    // holds.
    current_ = nullptr;
    index_->addContigIndex(ci);
}

void Indexer::dataLine(int64_t lineStart)
{
    // Fields of the line without its CR/LF; the ninth holds the rest.
    size_t len = line_.size();
    while (len > 0 && (line_[len - 1] == '\n' || line_[len - 1] == '\r'))
        len--;
    fields_.clear();
    lengths_.clear();
    const char* p = line_.data();
    const char* end = p + len;
    // Nothing after INFO (index 7) is used, so the search for TABs ends there and long sample
    // columns are not scanned.
    while (fields_.size() < 9) {
        const char* tab = fields_.size() < 8 ? static_cast<const char*>(memchr(p, '\t', end - p)) : nullptr;
        fields_.push_back(p);
        lengths_.push_back((tab ? tab : end) - p);
        if (!tab)
            break;
        p = tab + 1;
    }
    // REF, the fourth field, is needed for the default end of the record.
    if (fields_.size() < 4)
        throw RuntimeError(ERRMSG_FORMAT("%s: Too few fields at line %d\n", name_,
                                         static_cast<int>(lineno_)));
    std::string_view chromView(fields_[0], lengths_[0]);
    bool sameContig = current_ && chromView == current_->name;

    if (!seenRecord_ || !sameContig) {
        // Names are copied only when the contig changes.
        std::string chrom(chromView);
        if (!seenRecord_) {
            seenRecord_ = true;
            if (copy_) {
                MemoryIOHandle h(headerText_.data(), static_cast<int64_t>(headerText_.size()));
                header_.read(&h);
            }
            // The first contig list that names this record's contig becomes the list of the index.
            // When no list names it, none is set.
            for (const auto& kv : header_.getContigs()) {
                bool has = false;
                for (const Contig& c : kv.second)
                    has = has || chrom == c.name;
                if (has) {
                    index_->setContigs(kv.second);
                    break;
                }
            }
        } else {
            finishContig();
            // A finished contig already has its index, so coming back to it means the lines are
            // not grouped: chr1, chr2, chr1 fails at the third. The order of the contigs among
            // themselves is not checked.
            if (index_->getContigIndex(chrom.c_str()))
                throw RuntimeError(ERRMSG_FORMAT(
                    "%s: Input file %s is not sorted at line %d (%s:%s)\n", name_, inPath_.c_str(),
                    static_cast<int>(lineno_), chrom.c_str(), std::string(fields_[1], lengths_[1]).c_str()));
        }
        startContig(chrom.c_str(), lineStart);
    }

    // atoll stops at the TAB after POS; it saturates on huge numbers, so
    // the begin is bounded before anything is added to it.
    int64_t pos = atoll(fields_[1]);
    // POS counts from 1, the interval from 0 and half-open: POS 100 with REF "ACG" gives [99,
    // 102). END is 1-based and inclusive, so END=150 can serve as the open end unchanged.
    int64_t begin = pos <= 0 ? 0 : std::min<int64_t>(pos - 1, UINT32_MAX);
    int64_t stop = begin + static_cast<int64_t>(lengths_[3]);
    if (fields_.size() >= 8)
        if (const char* e = findEnd(fields_[7], lengths_[7]))
            stop = atoll(e);
    stop = std::min<int64_t>(stop, UINT32_MAX);

    // The line is copied before the interval is judged, so a record left out of the index is still
    // in the output.
    if (copy_ && outRaw_->write(line_.data(), line_.size()) != static_cast<int64_t>(line_.size()))
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write to file %s, %s\n", name_,
                                         outPath_.c_str(), outRaw_->strerror()));
    // An END before the record's start leaves an empty interval: POS 100 with END=50 gives [99,
    // 50). Such a record gets no index entry and takes no part in the order check.
    if (begin >= stop)
        return;
    // Records already added and records still pending in the indexer are both compared, since
    // either may hold the latest begin. Equal begins are accepted.
    if (begin < current_->lastBegin || begin < indexer_.lastPendingBegin())
        throw RuntimeError(ERRMSG_FORMAT("%s: Input file %s is not sorted at line %d (%s:%d)\n",
                                         name_, inPath_.c_str(), static_cast<int>(lineno_),
                                         current_->name.c_str(), static_cast<int>(begin + 1)));
    // In place, the input has been read to the end of this line, so its position is where the
    // record ends.
    if (copy_)
        VCFWriter::indexRecord(&indexer_, static_cast<uint32_t>(begin), static_cast<uint32_t>(stop));
    else
        current_->add(static_cast<uint32_t>(begin), static_cast<uint32_t>(stop),
                      in_->seek(0, SEEK_CUR));
}

void Indexer::run()
{
    open();
    char buf[1024];
    for (;;) {
        // A copy takes its offsets from the output, so the input, possibly a pipe, is not asked
        // for its position.
        int64_t lineStart = copy_ ? 0 : in_->seek(0, SEEK_CUR);
        line_.clear();
        for (;;) {
            // A line longer than the buffer arrives in pieces: 2500 bytes take at least three
            // reads before the newline ends the loop.
            int64_t n = in_->read_until(buf, 1023, '\n');
            if (n < 0)
                throw RuntimeError(ERRMSG_FORMAT("%s: Failed to read from file %s, %s\n", name_,
                                                 inPath_.c_str(), in_->strerror()));
            if (n == 0)
                break;
            line_.append(buf, n);
            if (buf[n - 1] == '\n')
                break;
        }
        if (line_.empty())
            break;
        lineno_++;
        // A last line without its newline counts as cut off, even if its fields look complete.
        if (line_.back() != '\n')
            throw RuntimeError(ERRMSG_FORMAT("%s: Truncated file %s\n", name_, inPath_.c_str()));
        if (line_[0] == '#') {
            if (copy_) {
                // The header is parsed at the first record, so '#' lines after it are copied but
                // no longer collected.
                if (!seenRecord_)
                    headerText_ += line_;
                if (outRaw_->write(line_.data(), line_.size()) != static_cast<int64_t>(line_.size()))
                    throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write to file %s, %s\n", name_,
                                                     outPath_.c_str(), outRaw_->strerror()));
            }
            continue;
        }
        dataLine(lineStart);
    }
    finishContig();
    if (copy_) {
        // Closing can still fail on buffered data, so it comes before save(): a failed output gets
        // no index.
        int rc = outRaw_->close();
        if (rc < 0)
            throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write to file %s, %s\n", name_,
                                             outPath_.c_str(), outRaw_->strerror()));
    }
    if (!index_->save(copy_ ? outPath_ : inPath_))
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to save index", name_));
}

} // namespace

void indexVcfFile(const VcfIndexCaller& caller, const char* input, const char* output)
{
    Indexer(caller, input, output).run();
}
