/*
 * Builds a reading handle for an alignment input: the format is picked from the path or from a
 * given name, then the handle is opened and, on request, given its index.
 */
#include <strings.h>

#include <memory>

#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/BAMHandle.h"
#include "readdata/BamIndex.h"
#include "readdata/BAMImpl.h"
#include "readdata/cram/CRAMImpl.h"
#include "readdata/cram/CramIndex.h"
#include "readdata/cram/cram_api.h"

namespace {

// The unique_ptr keeps the handle until release(), so a throw at any step destroys it.
BAMHandle* openCram(std::unique_ptr<BAMHandle> h, FAHandle* reference, bool loadIndex)
{
    // Asked before opening, so that a CRAM input without its reference says
    // so whatever else is wrong with it.
    if (loadIndex && !reference)
        throw InvalidArgument(ERRMSG_FORMAT("cram input needs reference"));
    h->open("r");
    h->setReference(reference);
    if (loadIndex)
        h->setIndex(new CramIndex(h->path().c_str(), nullptr, "0"));
    return h.release();
}

BAMHandle* openBam(std::unique_ptr<BAMHandle> h, bool loadIndex)
{
    h->open("r");
    // Comes after open: BAMImpl::setIndex compares the index's time with the open stream's and
    // probes a reopened copy for a stale index, and without a stream it skips both checks.
    if (loadIndex)
        h->setIndex(new BamIndex(h->path().c_str(), "0"));
    return h.release();
}

} // namespace

BAMHandle* BAMHandle::create(const char* path, FAHandle* reference, bool loadIndex)
{
    if (is_cram_file(path))
        return openCram(std::make_unique<CRAMImpl>(path), reference, loadIndex);
    return openBam(std::make_unique<BAMImpl>(path), loadIndex);
}

BAMHandle* BAMHandle::createFromStream(IOHandle* stream, const char* path, const char* format,
                                       FAHandle* reference, bool loadIndex)
{
    if (strcasecmp(format, "CRAM") == 0)
        return openCram(std::make_unique<CRAMImpl>(stream, path), reference, loadIndex);
    return openBam(std::make_unique<BAMImpl>(stream, path), loadIndex);
}
