/*
 * Sorts in bounded memory: lines are copied into malloc'd arenas, sorted with vcfLineLess once
 * their size reaches the limit, and written out as runs whose start and end offsets go into runs.
 * The caller calls add repeatedly and then close, which writes the remainder; only after that is
 * runs complete. The first spill opens the stream, so a sorter that gets no lines makes no file.
 */
#include "readdata/VcfChunkSorter.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/Exception.h"
#include "base/env_knobs.h"
#include "base/errmsg.h"
#include "base/tempfile.h"
#include "readdata/BGZFHandle.h"
#include "readdata/IOHandle.h"

bool VcfChunkSorter::oneFilePerWorker()
{
    static const bool one = envKnobInt(EnvKnob::VcfMergeOneFilePerWorker, 1) != 0;
    return one;
}

VcfChunkSorter::VcfChunkSorter(const std::string& name, const std::string& output, const std::string& tmpdir,
                               uint64_t byteLimit)
    : name_(name), output_(output), tmpdir_(tmpdir), limit_(byteLimit)
{
}

// Lines still buffered are dropped here, not written, so close must come first on the normal path.
VcfChunkSorter::~VcfChunkSorter()
{
    if (stream_) {
        // Every chunk was flushed and checked as it was written; the file is
        // a temporary that dies with the sorter.
        (void)stream_->close();
        delete stream_;
    }
    freeArenas();
}

// The entries of lines_ point into these blocks, so spill clears that vector right after this
// call.
void VcfChunkSorter::freeArenas()
{
    for (char* a : arenas_)
        free(a);
    arenas_.clear();
    arena_ = nullptr;
    arenaUsed_ = arenaSize_ = 0;
}

void VcfChunkSorter::add(int contig, int pos, const char* text, int length)
{
    // The run reader takes lines of at most VCF_MAX_LEN - 1 bytes whole.
    if (length <= 0 || length + 1 >= vcfMaxLen())
        throw RuntimeError(ERRMSG_FORMAT("%s: A line of %d bytes is longer than VCF_MAX_LEN allows (%d)\n",
                                         name_.c_str(), length, vcfMaxLen()));
    const int64_t need = static_cast<int64_t>(length) + 1;
    // A full block is left as it is and a new one started, because growing it could move text that
    // lines_ already points to.
    if (!arena_ || arenaSize_ - arenaUsed_ < need) {
        int64_t size = std::max<int64_t>(1048576, need);
        arena_ = static_cast<char*>(malloc(size));
        if (!arena_)
            throw std::bad_alloc();
        arenas_.push_back(arena_);
        arenaSize_ = size;
        arenaUsed_ = 0;
    }
    char* copy = arena_ + arenaUsed_;
    memcpy(copy, text, need);
    arenaUsed_ += need;
    VcfLine l;
    l.contig = contig;
    l.pos = pos;
    l.len = length;
    l.reflen = 1;
    l.text = copy;
    lines_.push_back(l);
    buffered_ += need;
    // The sum counts each NUL but not the VcfLine itself: with a limit of 100, lines of 39 bytes
    // add 40 each and the third one, at 120, triggers the spill.
    if (buffered_ >= limit_)
        spill();
}

void VcfChunkSorter::spill()
{
    if (lines_.empty())
        return;
    if (!stream_) {
        // Without tmpdir the file goes beside the output: "data/out.vcf" gives "data", "out.vcf"
        // gives "." and "/out.vcf" gives "/".
        std::string dir = tmpdir_;
        if (dir.empty()) {
            // Only '/' separates directories: a backslash is part of a name.
            size_t cut = output_.rfind('/');
            // A file right under the root keeps "/" as its directory, so
            // that the temporary name never becomes the output's.
            if (cut == std::string::npos)
                dir = ".";
            else
                dir.assign(output_.data(), cut == 0 ? 1 : cut);
        }
        tempPath_ = tempfile(dir, output_, 0);
        stream_ = openIOHandleGz(tempPath_.c_str(), "w");
        if (!stream_)
            throw RuntimeError(ERRMSG_FORMAT("%s: Cannot not open file %s, %s", name_.c_str(),
                                             tempPath_.c_str(), strerror(errno)));
        runStart_ = 0;
    }
    std::sort(lines_.begin(), lines_.end(), vcfLineLess);
    for (const VcfLine& l : lines_)
        if (stream_->write(l.text, l.len) != l.len)
            break;
    if (stream_->flush() != 0 || stream_->error())
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write to file %s: %s\n", name_.c_str(),
                                         tempPath_.c_str(), stream_->strerror()));
    // Runs in one file lie end to end: with ends at 5000 and 9000 the pairs are (0, 5000) and
    // (5000, 9000).
    int64_t end = stream_->seek(0, SEEK_CUR);
    runs[tempPath_].emplace_back(runStart_, end);
    runStart_ = end;
    if (!oneFilePerWorker()) {
        // Closing here makes the next spill open a fresh file, whose run starts at 0 again.
        int rc = stream_->close();
        std::string err = rc < 0 ? stream_->strerror() : "";
        delete stream_;
        stream_ = nullptr;
        runStart_ = 0;
        if (rc < 0)
            throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write to file %s: %s\n", name_.c_str(),
                                             tempPath_.c_str(), err.c_str()));
    }
    freeArenas();
    lines_.clear();
    buffered_ = 0;
}

void VcfChunkSorter::close()
{
    spill();
    // No stream is left when nothing was added, or when each spill closes its own file.
    if (!stream_)
        return;
    int rc = stream_->close();
    std::string err = rc < 0 ? stream_->strerror() : "";
    delete stream_;
    stream_ = nullptr;
    if (rc < 0)
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write to file %s: %s\n", name_.c_str(),
                                         tempPath_.c_str(), err.c_str()));
}
