/*
 * Collects the bytes written to a part in a shared PartBytes, and moves them to a file once the
 * part's limit or the budget shared by all parts would be exceeded. Each write() first reserves
 * its bytes; when that is refused, spill() opens the file, writes what was held and gives the
 * reservation back, and later writes go straight to the file. The first error sticks and fails the
 * writes after it.
 */
#include "readdata/SpillIOHandle.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/Exception.h"
#include "base/temp_files.h"

namespace {

std::atomic<size_t> budget{PartBytes::kDefaultBudget};
std::atomic<size_t> held{0};

} // namespace

PartBytes::~PartBytes()
{
    release();
    if (!path.empty())
        removeTempFile(path);
}

bool PartBytes::reserve(size_t n)
{
    // Adding before testing keeps two threads from both passing on the same old total. With a
    // budget of 100 and 90 held, a request for 20 sees 110, takes its 20 back and is refused.
    const size_t before = held.fetch_add(n);
    if (before + n > budget.load()) {
        held.fetch_sub(n);
        return false;
    }
    reserved_ += n;
    return true;
}

void PartBytes::release()
{
    held.fetch_sub(reserved_);
    reserved_ = 0;
    // The swap frees the memory itself; clear() would keep the capacity.
    std::vector<char>().swap(data);
}

size_t PartBytes::setBudget(size_t bytes) { return budget.exchange(bytes); }

SpillIOHandle::SpillIOHandle(const std::string& path, size_t limit, std::shared_ptr<PartBytes> bytes)
    : IOHandle(1), path_(path), limit_(limit), bytes_(std::move(bytes))
{
    bytes_->release();
    bytes_->spilled = false;
}

SpillIOHandle::SpillIOHandle(PartFileMaker makeFile, size_t limit, std::shared_ptr<PartBytes> bytes)
    : SpillIOHandle(std::string(), limit, std::move(bytes))
{
    makeFile_ = std::move(makeFile);
}

SpillIOHandle::~SpillIOHandle() = default;

const char* SpillIOHandle::strerror() { return message_.empty() ? IOHandle::strerror() : message_.c_str(); }

IOHandle* SpillIOHandle::dup()
{
    fail(ENOTSUP);
    return nullptr;
}

IOHandle* SpillIOHandle::open(const char* path, const char* mode) { return openIOHandle(path, mode); }

int SpillIOHandle::spill()
{
    if (makeFile_) {
        // Called from whichever thread writes the stream: the failure
        // becomes this stream's error.
        try {
            path_ = makeFile_();
        } catch (const Exception& e) {
            message_ = e.what();
            if (message_.starts_with("Error: "))
                message_.erase(0, 7);
            while (!message_.empty() && message_.back() == '\n')
                message_.pop_back();
            return fail(EIO);
        } catch (...) {
            return fail(EIO);
        }
        makeFile_ = nullptr;
        // Set before the open below, so the holder removes the file even when that open fails.
        bytes_->path = path_;
    }
    // A part file the run made: never a link put in its place.
    file_.reset(openIOHandle(path_.c_str(), "wn"));
    if (!file_)
        return fail(errno ? errno : EIO);
    std::vector<char>& data = bytes_->data;
    const int64_t n = static_cast<int64_t>(data.size());
    if (n > 0 && file_->write(data.data(), data.size()) != n)
        return fail(file_->error() ? file_->error() : EIO);
    bytes_->spilled = true;
    // Only after the file has taken the bytes, as this drops them.
    bytes_->release();
    return 0;
}

int64_t SpillIOHandle::write(const void* buffer, size_t n)
{
    if (closed_)
        return fail(EBADF);
    if (error_)
        return -1;
    // The limit is tested first, so nothing is reserved for bytes that go to the file. With a
    // limit of 100 and 90 held, a write of 20 spills the 90, then goes to the file itself.
    if (!file_ && (bytes_->data.size() + n > limit_ || !bytes_->reserve(n)) && spill() < 0)
        return -1;
    if (file_) {
        if (file_->write(buffer, n) != static_cast<int64_t>(n))
            return fail(file_->error() ? file_->error() : EIO);
    } else {
        const char* p = static_cast<const char*>(buffer);
        bytes_->data.insert(bytes_->data.end(), p, p + n);
    }
    offset_ += static_cast<int64_t>(n);
    return static_cast<int64_t>(n);
}

int64_t SpillIOHandle::seek(int64_t offset, int whence)
{
    if ((whence == SEEK_CUR || whence == SEEK_END) && offset == 0)
        return offset_;
    if (whence == SEEK_SET && offset == offset_)
        return offset_;
    return fail(ESPIPE);
}

int64_t SpillIOHandle::read(void*, size_t) { return fail(EBADF); }

int64_t SpillIOHandle::read_until(void*, size_t, int) { return fail(EBADF); }

int SpillIOHandle::flush()
{
    if (error_)
        return -1;
    if (file_ && file_->flush() < 0)
        return fail(file_->error() ? file_->error() : EIO);
    return 0;
}

int SpillIOHandle::close()
{
    // A repeated close reports the same outcome again.
    if (closed_)
        return error_ ? -1 : 0;
    closed_ = true;
    if (file_) {
        const int rc = file_->close();
        if (rc < 0 && !error_)
            error_ = file_->error() ? file_->error() : EIO;
        file_.reset();
    }
    return error_ ? -1 : 0;
}
