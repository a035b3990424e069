#include "readdata/cram/CRAMImpl.h"

#include <cerrno>

#include "base/Exception.h"
#include "base/errmsg.h"

namespace {

constexpr uint32_t kUnsupported = ENOTSUP;
const char* const kUnsupportedText = "CRAM input is not supported yet";

} // namespace

CRAMImpl::FetchState::~FetchState() = default;

void CRAMImpl::FetchState::fetch(int32_t, int32_t, int32_t, int32_t) { cramNotSupported(); }

int CRAMImpl::FetchState::seek(uint64_t) { cramNotSupported(); }

CRAMImpl::CRAMImpl(const char* path) : BAMHandle(path, "CRAM") {}

CRAMImpl::CRAMImpl(IOHandle* stream, const char* path) : BAMHandle(stream, path, "CRAM") {}

CRAMImpl::~CRAMImpl() = default;

int CRAMImpl::unsupported()
{
    setError(kUnsupported, kUnsupportedText);
    return -1;
}

void CRAMImpl::open(const char* mode)
{
    // A writer that blamed "input" would send the user looking at the inputs.
    if (mode && mode[0] == 'w')
        throw RuntimeError(ERRMSG_FORMAT("CRAM output is not supported yet\n"));
    cramNotSupported();
}

int CRAMImpl::close() { return 0; }

BAMHandle* CRAMImpl::reopen() { return nullptr; }

void CRAMImpl::setParallelFlush(thread_coop*, IOHandle::BlockCallback, void*, IOHandle::BudgetFunc)
{
}

std::shared_ptr<BAMHandle::FetchState> CRAMImpl::newFetchState()
{
    return std::make_shared<CRAMImpl::FetchState>(this);
}

int CRAMImpl::readHeader() { return unsupported(); }

int CRAMImpl::writeHeader() { return unsupported(); }

int CRAMImpl::skipHeader() { return unsupported(); }

int CRAMImpl::seekNoCoor() { return unsupported(); }

int CRAMImpl::readRecord(bam1_t*&) { return unsupported(); }

int CRAMImpl::writeRecord(const bam1_t*) { return unsupported(); }

int64_t CRAMImpl::tell() { return 0; }

int CRAMImpl::seek(int64_t) { return unsupported(); }

int CRAMImpl::flush(int) { return unsupported(); }

void CRAMImpl::indexContainer(CRAMImpl*, cram_container*, std::deque<CramIndexEntry>&)
{
    cramNotSupported();
}

int CRAMImpl::writeContainerAt(CRAMImpl* handle, cram_container*, int64_t, IOHandle*,
                               std::deque<CramIndexEntry>&, size_t&)
{
    return handle->unsupported();
}
