#include "readdata/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/Assert.h"
#include "base/Exception.h"
#include "base/RunFiles.h"
#include "base/errmsg.h"
#include "base/temp_files.h"
#include "base/tempfile.h"
#include "readdata/IOHandle.h"

namespace {

// A descriptor of our own above the standard ones, which the stream closes.
int duplicate(int fd)
{
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// The renames and removals an OutputCommits holds back, in order. Writers
// commit from the output thread as well as the main one.
struct HeldCommits {
    struct Step {
        std::string temporary; // empty: remove target
        std::string target;
        std::string path; // as given, for messages
    };
    std::mutex mutex;
    bool holding = false;
    std::vector<Step> steps;
    std::vector<std::string> atOnce; // targets (links followed) never held

    // False when nothing is held, or the target is one the run reads back
    // before it ends: the caller does the step itself.
    bool add(Step step)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!holding || std::find(atOnce.begin(), atOnce.end(), step.target) != atOnce.end())
            return false;
        steps.push_back(std::move(step));
        return true;
    }
    std::vector<Step> release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        holding = false;
        std::vector<Step> out;
        out.swap(steps);
        return out;
    }
};

HeldCommits& heldCommits()
{
    static HeldCommits held;
    return held;
}

void renameIntoPlace(const std::string& temporary, const std::string& target,
                     const std::string& path, bool keepRegistered = false)
{
    if (renameTempFile(temporary, target, keepRegistered) != 0) {
        const int err = errno;
        removeTempFile(temporary);
        throw RuntimeError(ERRMSG_FORMAT("Failed to write to file %s, %s\n", path.c_str(),
                                         std::strerror(err)));
    }
}

// A name in target's directory: target's own name with tail appended, the
// name cut short where the two would pass the file system's limit, so that
// an output whose own name fits never fails for its temporary's alone.
std::string besideTarget(const std::string& target, const std::string& tail)
{
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "./" : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    name.resize(std::min(name.size(), nameRoom(dir, tail.size())));
    return dir + name + tail;
}

void removeIndexNow(const std::string& indexPath)
{
    struct stat st;
    if (lstat(indexPath.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        unlink(indexPath.c_str());
}

} // namespace

// The process's umask, read without changing it (umask() would, for every
// thread at once).
mode_t currentUmask()
{
    static const mode_t mask = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("Umask:", 0) == 0)
                return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
        return static_cast<mode_t>(022);
    }();
    return mask;
}

OutputFile::OutputFile(const std::string& path, const std::string& owner, int* error)
    : path_(path), writePath_(path)
{
    RunFiles::instance().claimOutput(path_, owner.empty() ? std::string("output") : owner);
    if (path_ == "-") {
        inPlace_ = true;
        return;
    }
    target_ = resolveLinks(path_);
    struct stat st;
    const bool exists = stat(target_.c_str(), &st) == 0;
    int err = 0;
    if (exists && S_ISDIR(st.st_mode)) {
        err = EISDIR;
    } else if (exists && !S_ISREG(st.st_mode)) {
        inPlace_ = true;
        return;
    } else {
        std::string tmpl = besideTarget(target_, ".tmp_XXXXXX");
        fd_ = createTempFile(tmpl, 0);
        if (fd_ < 0) {
            err = errno;
        } else {
            writePath_ = tmpl;
            // What the file would have had: its old mode, or the default.
            fchmod(fd_, exists ? (st.st_mode & 07777) : (0666 & ~currentUmask()));
        }
    }
    if (err) {
        if (error)
            *error = err;
        RunFiles::instance().releaseOutput(path_);
        if (owner.empty())
            throw RuntimeError(ERRMSG_FORMAT("Failed to create output file %s: %s\n",
                                             path_.c_str(), std::strerror(err)));
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to create output file %s: %s\n",
                                         owner.c_str(), path_.c_str(), std::strerror(err)));
    }
}

OutputFile::~OutputFile()
{
    abandon();
}

IOHandle* OutputFile::openStream()
{
    if (isStdout())
        return new POSIXIOHandle(STDOUT_FILENO, 1);
    if (inPlace_)
        return openIOHandle(path_.c_str(), "w");
    const int fd = duplicate(fd_);
    return fd < 0 ? nullptr : new POSIXIOHandle(fd, 1);
}

FILE* OutputFile::openFile()
{
    if (isStdout())
        return stdout;
    if (inPlace_)
        return std::fopen(path_.c_str(), "w");
    const int fd = duplicate(fd_);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "w");
    if (!f)
        close(fd);
    return f;
}

bool OutputFile::finish()
{
    if (done_)
        return false;
    done_ = true;
    RunFiles::instance().releaseOutput(path_);
    if (inPlace_)
        return false;
    close(fd_);
    fd_ = -1;
    return true;
}

void OutputFile::commit()
{
    commitAs(isTempFile(target_));
}

void OutputFile::commitIndexOf(const OutputFile& data)
{
    commitAs(isTempFile(data.target_) || isTempFile(target_));
}

void OutputFile::commitAs(bool partFile)
{
    if (!finish())
        return;
    // A part file the run made is read back (and removed) before the run
    // ends, its index with it; both stay temporaries until then, so that a
    // run failing first removes them.
    if (partFile)
        renameIntoPlace(writePath_, target_, path_, true);
    else if (!heldCommits().add({writePath_, target_, path_}))
        renameIntoPlace(writePath_, target_, path_);
}

void OutputFile::abandon()
{
    if (finish())
        removeTempFile(writePath_);
}

void removeStaleIndex(const std::string& indexPath)
{
    if (!heldCommits().add({"", indexPath, indexPath}))
        removeIndexNow(indexPath);
}

OutputCommits::OutputCommits()
{
    HeldCommits& held = heldCommits();
    std::lock_guard<std::mutex> lock(held.mutex);
    VASSERT(!held.holding);
    held.holding = true;
}

OutputCommits::~OutputCommits()
{
    for (const HeldCommits::Step& step : heldCommits().release())
        if (!step.temporary.empty())
            removeTempFile(step.temporary);
}

namespace {

// The file a held rename replaces, kept under a second name until every
// output of the run is in place: a hard link, so the file never goes
// missing, else the file moved aside. Empty when there was none. Throws
// when it can be neither, which is when the rename would fail too (a
// sticky directory, an immutable file).
std::string keepPrevious(const std::string& target, const std::string& path, size_t n)
{
    struct stat st;
    if (lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::string();
    const std::string kept =
        besideTarget(target, ".tmp_old_" + std::to_string(getpid()) + "_" + std::to_string(n));
    unlink(kept.c_str());
    if (link(target.c_str(), kept.c_str()) == 0 || rename(target.c_str(), kept.c_str()) == 0)
        return kept;
    throw RuntimeError(ERRMSG_FORMAT("Failed to write to file %s, %s\n", path.c_str(),
                                     std::strerror(errno)));
}

} // namespace

void OutputCommits::commitAll()
{
    // A signal now would leave some outputs replaced and others not.
    const std::unique_lock<std::mutex> hold = holdSignalCleanup();
    const std::vector<HeldCommits::Step> steps = heldCommits().release();
    // Every rename first, the previous files kept: a rename that fails puts
    // back those already done, so the run replaces all or nothing.
    std::vector<std::string> kept(steps.size());
    size_t i = 0;
    try {
        for (; i < steps.size(); ++i) {
            const HeldCommits::Step& step = steps[i];
            if (step.temporary.empty())
                continue;
            kept[i] = keepPrevious(step.target, step.path, i);
            renameIntoPlace(step.temporary, step.target, step.path);
        }
    } catch (...) {
        for (size_t j = i; j < steps.size(); ++j)
            if (!steps[j].temporary.empty())
                removeTempFile(steps[j].temporary);
        for (size_t j = 0; j <= i; ++j) {
            if (steps[j].temporary.empty())
                continue;
            if (!kept[j].empty())
                rename(kept[j].c_str(), steps[j].target.c_str());
            else if (j < i)
                unlink(steps[j].target.c_str()); // there was none before
        }
        throw;
    }
    for (const HeldCommits::Step& step : steps)
        if (step.temporary.empty())
            removeIndexNow(step.target);
    for (const std::string& k : kept)
        if (!k.empty())
            unlink(k.c_str());
}

void commitAtOnce(const std::string& path)
{
    HeldCommits& held = heldCommits();
    std::lock_guard<std::mutex> lock(held.mutex);
    held.atOnce.push_back(resolveLinks(path));
}

IOHandle* requireStream(IOHandle* stream, const std::string& path)
{
    if (!stream)
        throw RuntimeError(
            ERRMSG_FORMAT("Failed to open %s: %s\n", path.c_str(), std::strerror(errno)));
    return stream;
}
