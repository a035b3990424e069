// Scoring a VCF text stream in one pass: DNAModelApply::Streamer. The
// input is read in 1 MiB chunks and split in place into lines; each contig
// is cut into windows of 10,000 bases, scored on the pool, and written in
// input order through the ring of slots.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string_view>
#include <climits>

#include "algo/vmodel/DNAModelApply.h"
#include "base/Exception.h"
#include "base/coop.h"
#include "base/errmsg.h"
#include "readdata/BGZFHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/VCFWriter.h"
#include "base/string_parse.h"

namespace {

constexpr size_t kChunkBytes = size_t(1) << 20;
constexpr uint64_t kWindow = 10000;
// Records this far on either side of a window lend it their features.
constexpr uint64_t kNeighborSpan = 1000;
// A window is scored once the input has been read this far past its start.
constexpr uint64_t kLookAhead = kWindow + kNeighborSpan;
// A chunk with less room than this is closed rather than read into again.
constexpr uint32_t kMinRead = 64 * 1024;

enum ContigFlags : uint32_t { kNew = 1, kComplete = 2, kDone = 4 };
enum SlotKind { kFree = 0, kWindowSlot = 1, kMarker = 3 };
constexpr uint32_t kEndMarker = UINT32_MAX;

// An END before POS would put a record's end before its start; every
// record reaches at least one base.
uint64_t extentEnd(const VCFCache::Event& e)
{
    const uint32_t start = static_cast<uint32_t>(e.start), end = static_cast<uint32_t>(e.end);
    return end > start ? end : uint64_t(start) + 1;
}

} // namespace

// One allocation of kChunkBytes: this header, then complete lines of one
// contig, split in place.
struct DNAModelApply::Streamer::Chunk {
    Chunk* next = nullptr; // in the free list
    uint32_t nevents = 0;  // lines that are records, all in its contig's queue
    uint32_t capacity = 0;
    uint32_t minStart = UINT32_MAX; // of its records
    uint32_t maxEnd = 0;

    char* text() { return reinterpret_cast<char*>(this + 1); }
};

struct DNAModelApply::Streamer::ContigState {
    std::string name;
    uint64_t cursor = 0; // start of its next window
    uint32_t flags = kNew;
    std::deque<Chunk*> chunks;            // closed chunks, in input order
    std::deque<VCFCache::Event> events;   // its records not yet released, in input order
};

struct DNAModelApply::Streamer::Slot {
    int kind = kFree;
    size_t contigIndex = 0;
    uint32_t start = 0; // the window; 0 and 0 begin a contig, kEndMarker twice ends it
    uint32_t end = 0;
    Predictor::Events events;
    std::vector<Prediction> predictions;
    Predictor::Lines lines; // the window's records, rewritten by its task
    std::future<void> done;
};

struct DNAModelApply::Streamer::State {
    std::deque<ContigState> contigs;
    std::set<std::string, std::less<>> seen;
    size_t firstOpen = 0; // the first contig not DONE
    Chunk* freeChunks = nullptr;
    Chunk* current = nullptr; // being read into
    std::vector<Slot> ring;
    size_t next = 0; // the oldest slot
    Predictor::Events collected;
    bool firstRecord = true;

    ~State()
    {
        for (ContigState& c : contigs)
            for (Chunk* k : c.chunks)
                release(k);
        release(current);
        while (freeChunks) {
            Chunk* k = freeChunks;
            freeChunks = k->next;
            k->~Chunk();
            ::operator delete(k);
        }
    }

    Chunk* takeChunk()
    {
        // A line, its newline included, fits in 1,048,551 bytes.
        static_assert(sizeof(void*) != 8 || sizeof(Chunk) == 24, "a 24-byte chunk header");
        Chunk* k = freeChunks;
        if (k)
            freeChunks = k->next;
        else
            k = new (::operator new(kChunkBytes)) Chunk;
        *k = Chunk();
        k->capacity = static_cast<uint32_t>(kChunkBytes - sizeof(Chunk));
        return k;
    }

    void release(Chunk* k)
    {
        if (!k)
            return;
        k->next = freeChunks;
        freeChunks = k;
    }
};

DNAModelApply::Streamer::Streamer(const std::string& input, const std::string& output, const std::string& modelPath,
                                  const std::string& name, const std::string& commandLine)
    : name_(name), inputName_(input)
{
    openInput(input);
    model_.load(modelPath, header_, name);
    openOutput(output, commandLine);
}

DNAModelApply::Streamer::Streamer(const std::string& input, const std::string& output, const LoadedModel& model,
                                  const std::string& name, const std::string& commandLine)
    : name_(name), inputName_(input)
{
    openInput(input);
    model_.load(model, header_, name);
    openOutput(output, commandLine);
}

void DNAModelApply::Streamer::openInput(const std::string& input)
{
    const std::string& name = name_;
    IOHandle* raw;
    if (input.empty())
        raw = new POSIXIOHandle(0, 0);
    else if (input[0] == '&') {
        // "&N" or "&N.gz": an open descriptor, compressed or not.
        std::string digits = input.substr(1);
        if (digits.ends_with(".gz"))
            digits.resize(digits.size() - 3);
        int64_t fd = -1;
        if (parse_integer(digits.c_str(), 10, 0, INT32_MAX, fd) != 0)
            throw RuntimeError(ERRMSG_FORMAT("%s: Failed to open vcf file %s: not a descriptor", name.c_str(),
                                             input.c_str()));
        raw = new POSIXIOHandle(static_cast<int>(fd), 0);
    }
    else
        raw = openIOHandle(input.c_str(), "r");
    if (!raw)
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to open vcf file %s: %s", name.c_str(), input.c_str(),
                                         std::strerror(errno)));
    input_.reset(input.size() > 2 && input.ends_with(".gz") ? new BGZFHandle(raw, -1) : raw);

    if (!header_.read(input_.get()))
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to load vcf header: %s", name.c_str(),
                                         input_->error() ? input_->strerror() : "incomplete"));
}

void DNAModelApply::Streamer::openOutput(const std::string& output, const std::string& commandLine)
{
    const std::string& name = name_;
    model_.addHeaderLines(header_, name, commandLine);

    GenomeIndex::Param param;
    param.format = "vcf";
    param.coarse = model_.isGVCF;
    writer_ = std::make_unique<VCFWriter>(name, param);
    writer_->open(output);
    writer_->writeHeader(header_);
}

DNAModelApply::Streamer::~Streamer()
{
    if (completed_ && writer_) {
        writer_->close();
    }
}

void DNAModelApply::Streamer::run(thread_coop& pool, int depth)
{
    pool_ = &pool;
    predictors_.clear();
    const size_t workers = pool.numThreads();
    for (size_t i = 0; i < (workers > 0 ? workers : 1); i++)
        predictors_.push_back(std::make_unique<Predictor>(name_, header_, model_));
    State st;
    st.ring.resize(static_cast<size_t>(depth > 0 ? depth : 1));
    // The output compresses on the pool too, until run returns: no block
    // may be left on the pool after it.
    if (workers >= 2)
        writer_->setThreadPool(&pool);
    try {
        readAll(st);
        drain(st, true);
    } catch (...) {
        // The tasks read the chunks and their slots: none may outlive them.
        settle(st);
        writer_->setThreadPool(nullptr);
        predictors_.clear();
        throw;
    }
    predictors_.clear();
    if (writer_->setThreadPool(nullptr) < 0)
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write to file %s, %s", name_.c_str(),
                                         writer_->path().c_str(), writer_->out()->strerror()));
    completed_ = true;
}

void DNAModelApply::Streamer::settle(State& st)
{
    for (Slot& s : st.ring)
        if (s.done.valid())
            s.done.wait();
}

void DNAModelApply::Streamer::readAll(State& st)
{
    Chunk* cur = st.current = st.takeChunk();
    uint32_t filled = 0;  // bytes of text in cur
    uint32_t scanned = 0; // of those, the complete lines already taken
    ContigState* contig = nullptr;
    // Closes cur: the lines before `at` stay with their contig, the rest
    // moves to the front of a new chunk.
    auto close = [&](uint32_t at) {
        char* text = cur->text();
        if (cur->nevents > 0) {
            contig->chunks.push_back(cur);
            cur = st.current = st.takeChunk();
            std::memcpy(cur->text(), text + at, filled - at);
        } else {
            std::memmove(text, text + at, filled - at);
        }
        filled -= at;
        scanned -= at;
    };

    for (;;) {
        if (cur->capacity - 1 - filled < kMinRead && scanned > 0)
            close(scanned);
        if (filled == cur->capacity - 1)
            throw RuntimeError(ERRMSG_FORMAT("%s: Very long line in vcf input", name_.c_str()));
        // What has come so far: the input may be a stream still being written.
        const int64_t n = input_->readSome(cur->text() + filled, cur->capacity - 1 - filled);
        if (n < 0)
            throw RuntimeError(ERRMSG_FORMAT("%s: Error reading vcf: %s", name_.c_str(), input_->strerror()));
        if (n == 0)
            break;
        filled += static_cast<uint32_t>(n);

        for (;;) {
            char* text = cur->text();
            char* nl = static_cast<char*>(std::memchr(text + scanned, '\n', filled - scanned));
            if (!nl)
                break;
            const uint32_t lineStart = scanned;
            const uint32_t lineEnd = static_cast<uint32_t>(nl - text);
            if (text[lineStart] == '#') {
                scanned = lineEnd + 1;
                continue;
            }
            const char* tab = static_cast<const char*>(std::memchr(text + lineStart, '\t', lineEnd - lineStart));
            const std::string_view chrom(text + lineStart, tab ? static_cast<size_t>(tab - (text + lineStart))
                                                               : lineEnd - lineStart);
            if (!contig || chrom != contig->name) {
                // A chunk holds the lines of one contig.
                if (contig) {
                    contig->flags |= kComplete;
                    close(lineStart);
                    text = cur->text();
                    nl = text + (lineEnd - lineStart);
                }
                if (!st.seen.emplace(chrom).second)
                    throw RuntimeError(ERRMSG_FORMAT("%s: unsorted input: contig %.*s comes back after another contig",
                                                     name_.c_str(), static_cast<int>(chrom.size()), chrom.data()));
                st.contigs.emplace_back();
                contig = &st.contigs.back();
                contig->name.assign(chrom);
            }
            *nl = '\0';
            VCFCache::Event ev;
            if (ev.parse(text + scanned) < 0)
                throw RuntimeError(ERRMSG_FORMAT("%s: Corrupted vcf input", name_.c_str()));
            if (st.firstRecord) {
                model_.ploidy = checkPloidy(ev, header_, model_.modelData, name_);
                st.firstRecord = false;
            }
            if (!contig->events.empty() && ev.start < contig->events.back().start)
                throw RuntimeError(ERRMSG_FORMAT("%s: unsorted input: %s:%d comes after %s:%d", name_.c_str(),
                                                 contig->name.c_str(), ev.start + 1, contig->name.c_str(),
                                                 contig->events.back().start + 1));
            const uint32_t start = static_cast<uint32_t>(ev.start);
            const uint64_t end = extentEnd(ev);
            if (start < cur->minStart)
                cur->minStart = start;
            if (end > cur->maxEnd)
                cur->maxEnd = static_cast<uint32_t>(end > UINT32_MAX ? UINT32_MAX : end);
            cur->nevents++;
            contig->events.push_back(ev);
            scanned = static_cast<uint32_t>(nl - text) + 1;
        }
        schedule(st);
    }

    if (filled > scanned)
        throw RuntimeError(ERRMSG_FORMAT("%s: Truncated vcf input", name_.c_str()));
    if (contig) {
        contig->flags |= kComplete;
        if (cur->nevents > 0) {
            contig->chunks.push_back(cur);
            st.current = nullptr;
        }
    }
    schedule(st);
}

void DNAModelApply::Streamer::schedule(State& st)
{
    while (st.firstOpen < st.contigs.size()) {
        const size_t index = st.firstOpen;
        ContigState& c = st.contigs[index];
        if (c.flags & kNew) {
            Slot& s = takeSlot(st);
            s.kind = kMarker;
            s.contigIndex = index;
            s.start = s.end = 0;
            c.flags &= ~kNew;
        }
        while (!c.events.empty()) {
            const uint64_t n = c.cursor;
            const VCFCache::Event& last = c.events.back();
            // Its right-hand neighbours not read yet, or nothing left to score.
            if ((static_cast<uint32_t>(last.start) < n + kLookAhead && !(c.flags & kComplete)) || extentEnd(last) <= n)
                break;
            c.cursor = n + kWindow;
            const uint64_t from = n > kNeighborSpan ? n - kNeighborSpan : 0;
            st.collected.clear();
            const VCFCache::Event* firstAfter = nullptr;
            for (const VCFCache::Event& e : c.events) {
                if (extentEnd(e) <= from)
                    continue;
                if (static_cast<uint32_t>(e.start) >= n + kLookAhead) {
                    firstAfter = &e;
                    break;
                }
                st.collected.push_back(&e);
            }
            if (st.collected.empty()) {
                // Windows without records take no slot: go to the next record's.
                if (firstAfter)
                    c.cursor = static_cast<uint32_t>(firstAfter->start) / kWindow * kWindow;
                continue;
            }
            Slot& s = takeSlot(st);
            s.kind = kWindowSlot;
            s.contigIndex = index;
            s.start = static_cast<uint32_t>(n);
            s.end = static_cast<uint32_t>(n + kWindow > UINT32_MAX ? UINT32_MAX : n + kWindow);
            s.events.swap(st.collected);
            submit(st, s);
            windowsScored_++;
        }
        if (!(c.flags & kComplete))
            return;
        Slot& s = takeSlot(st);
        s.kind = kMarker;
        s.contigIndex = index;
        s.start = s.end = kEndMarker;
        c.flags = (c.flags & ~kComplete) | kDone;
        st.firstOpen++;
    }
}

void DNAModelApply::Streamer::submit(State& st, Slot& slot)
{
    const std::string& contig = st.contigs[slot.contigIndex].name;
    auto score = [this, &slot, &contig] {
        const int worker = thread_coop::threadIndex();
        Predictor& p = *predictors_.at(static_cast<size_t>(worker < 0 ? 0 : worker));
        p.predict(contig.c_str(), slot.start, slot.end, slot.events, slot.predictions);
        p.format(slot.events, slot.predictions, slot.lines);
    };
    if (pool_->numThreads() > 0) {
        slot.done = pool_->submit(score);
        return;
    }
    // No workers: score here.
    std::promise<void> done;
    try {
        score();
        done.set_value();
    } catch (...) {
        done.set_exception(std::current_exception());
    }
    slot.done = done.get_future();
}

DNAModelApply::Streamer::Slot& DNAModelApply::Streamer::takeSlot(State& st)
{
    drain(st, false);
    Slot& s = st.ring[st.next];
    st.next = (st.next + 1) % st.ring.size();
    return s;
}

void DNAModelApply::Streamer::drain(State& st, bool all)
{
    const size_t depth = st.ring.size();
    for (size_t k = 0; k < depth; k++) {
        Slot& s = st.ring[(st.next + k) % depth];
        if (s.kind == kFree)
            continue;
        if (k > 0 && !all && s.kind == kWindowSlot &&
            s.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            break;
        writeSlot(st, s);
    }
}

void DNAModelApply::Streamer::writeSlot(State& st, Slot& slot)
{
    ContigState& c = st.contigs[slot.contigIndex];
    uint64_t releaseTo = 0; // chunks that end by here are no longer needed
    if (slot.kind == kMarker && slot.start == 0) {
        writer_->beginContig(c.name.c_str());
    } else if (slot.kind == kMarker) {
        VCFWriter::Result result;
        GenomeIndex::ContigIndex* ci = writer_->flush(result);
        result.ci = nullptr;
        if (ci)
            writer_->index()->addContigIndex(ci);
        releaseTo = UINT64_MAX;
    } else {
        slot.done.get();
        Predictor::write(*writer_, slot.lines, name_);
        slot.events.clear();
        slot.predictions.clear();
        slot.lines.clear();
        releaseTo = slot.end > kNeighborSpan ? slot.end - kNeighborSpan : 0;
    }
    slot.kind = kFree;
    while (!c.chunks.empty() && c.chunks.front()->maxEnd <= releaseTo) {
        Chunk* k = c.chunks.front();
        c.chunks.pop_front();
        c.events.erase(c.events.begin(), c.events.begin() + k->nevents);
        st.release(k);
    }
}
