#ifndef VARIANT_READDATA_CRAM_CRAMINDEX_H
#define VARIANT_READDATA_CRAM_CRAMINDEX_H

#include <cstdint>

#include "readdata/BamIndex.h"
#include "readdata/cram/cram_api.h"

class FAHandle;

// The index of a CRAM file (.crai, or .bai with CRAM virtual offsets).
// Until the codec is in place construction throws "CRAM input is not
// supported yet".
class CramIndex : public BamIndexBase {
public:
    CramIndex(const char* path, FAHandle* reference, const char* modeText);
    ~CramIndex() override;

    void finish() override;
    int query(int32_t tid, int32_t beg, int32_t end, BAMHandle::FetchState& out) override;
    int query2(int32_t tid, int32_t beg, int32_t end, std::vector<Chunk>& out) override;
};

// The on-the-fly CRAM index builder. indexPath null: index files named after
// path as CRAM_INDEX_OUTPUT_FORMAT chooses; empty: none; else a ".crai" or
// ".bai" path (InvalidArgument otherwise). Until the codec is in place
// construction throws "CRAM input is not supported yet".
class CramIndexHelper : public BamIndexBaseHelper {
public:
    CramIndexHelper(const char* path, int32_t nContigs, const char* indexPath);
    ~CramIndexHelper() override;

    int32_t mergeContig(BamIndexBaseHelper& other, int32_t tid, uint64_t shift,
                        bool minusOneMissing) override;
    void mergeIndex(BamIndexBaseHelper& other, uint64_t shift) override;
    void close() override;
    void addEntry(const CramIndexEntry& entry);
};

#endif
