#ifndef VARIANT_READDATA_SPILLIOHANDLE_H
#define VARIANT_READDATA_SPILLIOHANDLE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/IOHandle.h"

// The bytes of a temporary part file held in memory.
struct PartBytes {
    std::vector<char> data;
    bool spilled = false; // the file holds them; data is empty
};

// The write stream of a temporary part file that keeps its bytes in memory
// and creates the file only when they outgrow a limit: a run of many small
// parts then never touches the disk. The bytes stay with a holder that the
// stream's owner keeps after the stream is closed; the holder says whether
// they went to the file instead.
class SpillIOHandle : public IOHandle {
public:
    SpillIOHandle(const std::string& path, size_t limit, std::shared_ptr<PartBytes> bytes);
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

private:
    // Moves the bytes held so far into the file: 0 or -1.
    int spill();

    std::string path_;
    size_t limit_;
    std::shared_ptr<PartBytes> bytes_;
    std::unique_ptr<IOHandle> file_;
    int64_t offset_ = 0;
    bool closed_ = false;
};

#endif
