#ifndef VARIANT_READDATA_SPILLIOHANDLE_H
#define VARIANT_READDATA_SPILLIOHANDLE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "readdata/IOHandle.h"

// The bytes of a temporary part file held in memory. All parts of the
// process share one budget, so that parts waiting for their turn to be
// merged cannot take more memory than it: a part that would exceed it goes
// to its file.
struct PartBytes {
    PartBytes() = default;
    PartBytes(const PartBytes&) = delete;
    PartBytes& operator=(const PartBytes&) = delete;
    ~PartBytes();

    // Takes n more bytes from the budget: false when they do not fit.
    bool reserve(size_t n);
    // Gives the bytes back and drops them.
    void release();

    std::vector<char> data;
    bool spilled = false; // the file holds them; data is empty
    // The file the part made for itself when it spilled, removed with the
    // holder; empty when the file was given.
    std::string path;

    static constexpr size_t kDefaultBudget = size_t{512} << 20;
    // Bytes all parts may hold together; returns the former budget.
    static size_t setBudget(size_t bytes);

private:
    size_t reserved_ = 0;
};

// Makes the file a part spills to: a new file of its own, created
// exclusively and registered as a temporary; its path. Throws when none can
// be made.
using PartFileMaker = std::function<std::string()>;

// The write stream of a temporary part file that keeps its bytes in memory
// and creates the file only when they outgrow a limit: a run of many small
// parts then never touches the disk. The bytes stay with a holder that the
// stream's owner keeps after the stream is closed; the holder says whether
// they went to the file instead.
class SpillIOHandle : public IOHandle {
public:
    SpillIOHandle(const std::string& path, size_t limit, std::shared_ptr<PartBytes> bytes);
    // The file is made only when the bytes spill, and belongs to the holder.
    SpillIOHandle(PartFileMaker makeFile, size_t limit, std::shared_ptr<PartBytes> bytes);
    ~SpillIOHandle() override;

    IOHandle* dup() override;
    // Other files: as openIOHandle.
    IOHandle* open(const char* path, const char* mode) override;
    [[nodiscard]] int close() override;
    [[nodiscard]] int64_t read(void* buffer, size_t n) override;
    [[nodiscard]] int64_t write(const void* buffer, size_t n) override;
    // Only the current position can be asked for or kept.
    int64_t seek(int64_t offset, int whence) override;
    [[nodiscard]] int64_t read_until(void* buffer, size_t n, int delimiter) override;
    [[nodiscard]] int flush() override;
    int64_t size() override { return offset_; }
    const char* strerror() override;

private:
    // Moves the bytes held so far into the file: 0 or -1.
    int spill();

    std::string path_;
    PartFileMaker makeFile_;
    std::string message_; // why the file could not be made
    size_t limit_;
    std::shared_ptr<PartBytes> bytes_;
    std::unique_ptr<IOHandle> file_;
    int64_t offset_ = 0;
    bool closed_ = false;
};

#endif
