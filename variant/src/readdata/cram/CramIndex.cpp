#include "readdata/cram/CramIndex.h"

#include <cstdlib>
#include <string_view>

#include "base/Exception.h"
#include "base/errmsg.h"

CramIndex::CramIndex(const char* path, FAHandle*, const char* modeText)
    : BamIndexBase(path, std::atoi(modeText))
{
    cramNotSupported();
}

CramIndex::~CramIndex() = default;

void CramIndex::finish() {}

int CramIndex::query(int32_t, int32_t, int32_t, BAMHandle::FetchState&) { cramNotSupported(); }

int CramIndex::query2(int32_t, int32_t, int32_t, std::vector<Chunk>&) { cramNotSupported(); }

CramIndexHelper::CramIndexHelper(const char*, int32_t, const char* indexPath)
{
    const std::string_view index = indexPath ? indexPath : "";
    if (!index.empty() && !index.ends_with(".crai") && !index.ends_with(".bai"))
        throw InvalidArgument(ERRMSG_FORMAT("Invalid cram index file name %s\n", indexPath));
    cramNotSupported();
}

CramIndexHelper::~CramIndexHelper() = default;

int32_t CramIndexHelper::mergeContig(BamIndexBaseHelper&, int32_t, uint64_t, bool)
{
    throw RuntimeError(ERRMSG_FORMAT("CramIndexHelper::merge_one not implemented"));
}

void CramIndexHelper::mergeIndex(BamIndexBaseHelper&, uint64_t)
{
    throw RuntimeError(ERRMSG_FORMAT("CramIndexHelper::merge not implemented"));
}

void CramIndexHelper::close() {}

void CramIndexHelper::addEntry(const CramIndexEntry&) { cramNotSupported(); }
