/*
 * Gives events and clipped records that are still open another chance through an external mapper.
 * The queued candidates and the unexplained records are written to a scratch FASTQ file, the
 * mapper turns it into a scratch SAM file, and the hits are read back and turned into output
 * records. Nothing is written to the caller's output until the hits have been read, so a failed
 * mapper run adds no calls. The selected records are pointers into the context's lists, which must
 * stay in place throughout.
 */
#include "algo/onco/sv/SvRealign.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "algo/onco/sv/ClipRealign.h"
#include "algo/onco/sv/MapperProcess.h"
#include "algo/onco/sv/RealignFastq.h"
#include "algo/onco/sv/RealignHits.h"
#include "algo/onco/sv/SvRecords.h"
#include "algo/onco/sv/SvTables.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/temp_files.h"

namespace {

// A scratch file created exclusively and registered with the run's
// temporaries; removed when it goes out of scope.
class ScratchFile {
public:
    // Empty path and -1 when it cannot be created (errno set).
    ScratchFile(const std::string& stem, const char* suffix)
    {
        // The suffix length tells createTempFile how many characters follow the XXXXXX: 3 for .fq,
        // 4 for .sam.
        path_ = stem + "_XXXXXX" + suffix;
        fd_ = createTempFile(path_, static_cast<int>(std::strlen(suffix)));
        if (fd_ < 0) {
            // The name is kept for the error message, while the empty path stops the destructor
            // from removing a file that was never created.
            failedName_ = path_;
            path_.clear();
        }
    }
    ~ScratchFile()
    {
        closeFd();
        if (!path_.empty())
            removeTempFile(path_);
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    const std::string& failedName() const { return failedName_; }
    // Hands the descriptor over; the file itself stays owned.
    int release()
    {
        const int fd = fd_;
        // Without this reset the destructor would close a descriptor that now belongs to someone
        // else, perhaps after its number has been reused.
        fd_ = -1;
        return fd;
    }
    void closeFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
        // Makes a second call harmless, as when the destructor follows an explicit closeFd.
        fd_ = -1;
    }

private:
    std::string path_;
    std::string failedName_;
    int fd_ = -1;
};

[[noreturn]] void fastqOpenFailure(const std::string& path, int err)
{
    throw RuntimeError(ERRMSG_FORMAT("Failed to open file %s: %s\n", path.c_str(), std::strerror(err)));
}

[[noreturn]] void fastqCloseFailure(const std::string& path, int err)
{
    throw RuntimeError(ERRMSG_FORMAT("Failed to close file %s: %s\n", path.c_str(), std::strerror(err)));
}

// Records of every contig whose junction no call has taken yet.
SelectedRecords unexplainedRecords(EventCallContext& ctx)
{
    SelectedRecords selected;
    for (auto& [contig, list] : ctx.records)
        for (BreakpointRecord& r : list) {
            if (!isActive(r, ctx.groups))
                continue;
            // A record is explained when either of its two sequences overlaps a junction already
            // called. With no calls so far, any_of is false and every live record is selected.
            const std::array<JunctionSequence, 2> own = clipJunctionSequences(r);
            const bool explained =
                std::any_of(ctx.supportSequences.begin(), ctx.supportSequences.end(), [&](const JunctionSequence& j) {
                    return junctionsOverlap(j, own[0]) || junctionsOverlap(j, own[1]);
                });
            if (!explained)
                selected[contig].push_back(&r);
        }
    return selected;
}

// The four queued lists, in the order the mapper's reads are written.
struct CandidateLists {
    std::vector<EventCandidate>& inversionSingles;
    std::vector<EventCandidate>& inversionPairs;
    std::vector<EventCandidate>& delDupSingles;
    std::vector<EventCandidate>& delDupPairs;
};

void writeFastq(FILE* f, const RealignSettings& s, EventCallContext& ctx, const CandidateLists& lists,
                const SelectedRecords& selected, RealignHitLists& hits)
{
    writeSingleSequenceDump(lists.inversionSingles, f, "IS");
    writePairedSequenceDump(lists.inversionPairs, f, "ID");
    writeSingleSequenceDump(lists.delDupSingles, f, "DS");
    writePairedSequenceDump(lists.delDupPairs, f, "DD");
    // Indexing hits creates the entry for each selected contig, so the writer can fill it before
    // the mapper has run.
    for (const auto& [contig, list] : selected)
        writeClipRealignFastq(list, contig, ctx.groups, ctx.records, hits[contig], f,
                              static_cast<int32_t>(s.minMutLen), static_cast<int32_t>(s.minReadSupport),
                              static_cast<int32_t>(s.initMinMutLen), static_cast<int32_t>(s.initMinReadSupport));
}

void writeRealignedCandidates(const RealignSettings& s, EventCallContext& ctx, const CandidateLists& lists)
{
    uint32_t lo = 0, hi = 0;
    for (const auto* list : {&lists.inversionSingles, &lists.inversionPairs})
        for (const EventCandidate& c : *list)
            if (realignedInversionSpan(c, s.minSVSize, s.maxSVSize, lo, hi))
                writeImpreciseRecord(ctx.out, svTypeNames[SV_INV], c.contig, lo, hi, ctx.counter, c.refBase, false,
                                     "=");
    // Set only when realignedDelDupSpan returns true, so it must not be read otherwise.
    bool deletion = false;
    for (const auto* list : {&lists.delDupSingles, &lists.delDupPairs})
        for (const EventCandidate& c : *list)
            if (realignedDelDupSpan(c, s.minSVSize, s.maxSVSize, lo, hi, deletion))
                writeImpreciseRecord(ctx.out, svTypeNames[deletion ? SV_DEL : SV_DUP], c.contig, lo, hi,
                                     ctx.counter, c.refBase, false, "=");
}

} // namespace

bool realignedInversionSpan(const EventCandidate& c, uint32_t minSize, uint32_t maxSize, uint32_t& lo, uint32_t& hi)
{
    const uint32_t a = static_cast<uint32_t>(c.pos1), b = static_cast<uint32_t>(c.pos2);
    lo = std::min(a, b);
    hi = std::max(a, b);
    // Both ends count: positions 500 and 200 give lo 200, hi 500 and length 301. The 64-bit sum
    // cannot wrap even for the full 32-bit range.
    const uint64_t length = uint64_t(hi) - lo + 1;
    return length >= minSize && length <= maxSize;
}

bool realignedDelDupSpan(const EventCandidate& c, uint32_t minSize, uint32_t maxSize, uint32_t& lo, uint32_t& hi,
                         bool& isDeletion)
{
    // Widened to signed 64 bits so that the shift and the differences below may go either way
    // without wrapping.
    int64_t first = static_cast<uint32_t>(c.pos1), second = static_cast<uint32_t>(c.pos2);
    if (c.kind == 1)
        std::swap(first, second);
    // len1 holds the join shift (0 down to -10), taken off the first end.
    const int64_t e = first + 1 - c.len1;
    // With first 1500, second 1000 and a shift of -4, e is 1505 and the length 505. The span
    // becomes 1000 to 1504, both ends included.
    const int64_t length = e > second ? e - second : second - e;
    if (length < minSize || length > maxSize)
        return false;
    // Decided on the ends after the swap but before the shift. In the mirrored case, first 1000
    // and second 1500, the result is a duplication from 1005 to 1499.
    isDeletion = second < first;
    lo = static_cast<uint32_t>(std::min(e, second));
    hi = static_cast<uint32_t>(std::max(e, second) - 1);
    return true;
}

bool realignCandidates(const RealignSettings& s, EventCallContext& ctx,
                       std::vector<EventCandidate>& inversionSingles, std::vector<EventCandidate>& inversionPairs,
                       std::vector<EventCandidate>& delDupSingles, std::vector<EventCandidate>& delDupPairs)
{
    if (s.mapCommand.empty())
        return false;
    const CandidateLists lists{inversionSingles, inversionPairs, delDupSingles, delDupPairs};
    // Taken before any realigned call is made, so only junctions of earlier passes count as
    // explained.
    const SelectedRecords selected = unexplainedRecords(ctx);
    RealignHitLists hits;

    // Declared at function scope, so the file exists until the mapper has read it and is removed
    // on every way out, exceptions included.
    ScratchFile fastq(s.mapTempBase, ".fq");
    if (fastq.fd() < 0)
        fastqOpenFailure(fastq.failedName(), errno);
    std::unique_ptr<FILE, int (*)(FILE*)> f(fdopen(fastq.fd(), "w"), std::fclose);
    if (!f)
        fastqOpenFailure(fastq.path(), errno);
    // Only after fdopen has succeeded does the stream own the descriptor; had it failed, the
    // scratch file would still have to close it.
    fastq.release();
    writeFastq(f.get(), s, ctx, lists, selected, hits);
    // The error flag is lost once the stream is closed, and fclose may change errno, so both are
    // saved first.
    const bool writeFailed = std::ferror(f.get()) != 0;
    const int writeErr = errno;
    // The stream is released so that its deleter does not close it again. fclose comes first in
    // the condition and therefore runs even after a write error; it also flushes the last buffered
    // reads, which can fail by itself.
    if (std::fclose(f.release()) != 0 || writeFailed)
        fastqCloseFailure(fastq.path(), writeFailed ? writeErr : errno);

    // From here on a failure is reported on stderr and returns false instead of throwing, so the
    // calls already made are kept.
    ScratchFile sam(s.mapTempBase, ".sam");
    if (sam.fd() < 0) {
        std::fprintf(stderr, "Error in realigning: cannot create %s: %s\n", sam.failedName().c_str(),
                     std::strerror(errno));
        return false;
    }
    // Opened afresh by path, because the writing stream is closed and the mapper has to start at
    // the first byte.
    const int in = ::open(fastq.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        std::fprintf(stderr, "Error in realigning: cannot read %s: %s\n", fastq.path().c_str(),
                     std::strerror(errno));
        return false;
    }
    // The reference path becomes the last argument; the reads are not named on the command line
    // but come through the input descriptor.
    std::vector<std::string> argv = commandWords(s.mapCommand);
    argv.push_back(s.referencePath);
    const ProcessOutcome run = runProcessWithFiles(argv, in, sam.fd(), s.debug);
    ::close(in);
    // The mapper's output is read back by path below, so this descriptor is no longer needed; the
    // file itself stays until return.
    sam.closeFd();
    if (!run.succeeded()) {
        std::fprintf(stderr, "Error in realigning: the mapper %s %s\n", argv[0].c_str(), run.describe().c_str());
        return false;
    }

    // Takes the four lists along with hits, and has to precede both writers below, which work from
    // those lists and hits.
    const int read = readRealignmentHits(sam.path(), selected, ctx.coverage, ctx.prefixes, hits,
                                         lists.inversionSingles, lists.inversionPairs, lists.delDupSingles,
                                         lists.delDupPairs, s.maxSVSize, true);
    if (read != 0) {
        std::fprintf(stderr, "Error in realigning: no records from %s\n", sam.path().c_str());
        return false;
    }
    writeRealignedCandidates(s, ctx, lists);
    // The clip calls come after the queued events and share their output and counter. True is
    // returned even when neither step finds anything to write.
    callClipRealignments(selected, hits, ctx.out, ctx.counter, ctx.groups, ctx.supportSequences, s.fusionOn,
                         s.minSVSize, s.maxSVSize);
    return true;
}
