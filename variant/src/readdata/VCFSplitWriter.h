#ifndef VARIANT_READDATA_VCFSPLITWRITER_H
#define VARIANT_READDATA_VCFSPLITWRITER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/GVCFWriter.h"

// Writes one call set as a sites file and one file per group of samples,
// linked by an INFO "RECID" record number. Workers write ordinary
// temporary files through clones; the split happens while each temporary
// file is copied. Every output gets its own index.
class VCFSplitWriter : public GVCFWriter {
public:
    // Group bit on the last sample column of each group.
    static const int32_t kLastOfGroup = 1 << 30;

    VCFSplitWriter(const std::string& name, const GenomeIndex::Param& param);
    ~VCFSplitWriter() override;

    using GVCFWriter::open;
    // groups: group file path -> the sample columns it holds.
    void open(const std::string& mainPath, const std::map<std::string, std::vector<int>>& groups);
    void copy(IOHandle* temp, GenomeIndex::ContigIndex* ci) override;
    void close() override;
    void writeHeader(VCFHeader& header) override;
    int setThreadPool(thread_coop* pool) override;

    const std::vector<int32_t>& sampleGroups() const { return sampleGroup_; }

private:
    std::vector<std::string> groupPaths_;
    std::vector<int32_t> sampleGroup_;
    std::vector<VCFWriter*> groupWriters_;
    // 64-bit, so that the record number never wraps.
    uint64_t recordCounter_ = 0;
};

#endif
