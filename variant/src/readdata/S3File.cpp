/*
 * Serves read-only streams over HTTP URLs and over s3 and oss object paths, which become signed
 * HTTPS requests. Opening refuses write modes, sets up the request and sends a HEAD for size and
 * time; a failure of these steps is left in error_. After that each fill fetches the next range
 * into the buffer, starting at offset_. Duplicates copy the request, size and time and so send no
 * HEAD. The object-store kinds hand the base class their own signer and otherwise share its
 * reading code.
 */
#include "readdata/S3File.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/errmsg.h"
#include "base/http/HTTPAuth.h"
#include "base/http/HTTPClient.h"

namespace {
// Tries in total, not retries after the first; they follow each other without a pause.
constexpr int kTries = 3;
}  // namespace

// The caller gets a new object even when opening failed, so it has to look at the handle's error
// and not for null.
IOHandle* openRemoteFile(RemoteKind kind, const char* path, const char* mode)
{
    switch (kind) {
    case RemoteKind::S3:
        return new S3File(path, mode);
    case RemoteKind::OSS:
        return new OSSFile(path, mode);
    case RemoteKind::HTTP:
        break;
    }
    return new HTTPFile(path, mode);
}

namespace {
// Remote paths open through the factory from before main on.
const bool g_registered = (setRemoteOpener(openRemoteFile), true);
}  // namespace

int64_t parseHttpDate(const char* text)
{
    static const char* const kLayouts[] = {"%a, %d %b %Y %H:%M:%S %Z", "%A, %d-%b-%Y %H:%M:%S %Z",
                                           "%a %b %e %H:%M:%S %Y"};
    for (const char* layout : kLayouts) {
        // Cleared for each layout, since a failed strptime may have filled some fields already.
        // timegm reads the fields as UTC: one minute past midnight on 1 January 1970 gives 60.
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        if (strptime(text, layout, &tm))
            return timegm(&tm);
    }
    return -1;
}

// --------------------------------------------------------------- HTTPFile

HTTPFile::HTTPFile(HTTPAuth* auth)
    : BufferIOHandle(0, kBufferSize), client_(&processHTTPClient()), auth_(auth)
{
    (void)g_registered;
}

HTTPFile::HTTPFile(const char* url, const char* mode) : HTTPFile(&defaultHTTPAuth())
{
    if (!acceptMode(mode))
        return;
    request_.setUrl(url);
    fetchInfo();
}

// The signer is passed separately because a store object holds its own: a copied auth_ would point
// into the other object and dangle once that is deleted.
HTTPFile::HTTPFile(const HTTPFile& other, HTTPAuth* auth)
    : BufferIOHandle(0, kBufferSize), client_(other.client_), auth_(auth), request_(other.request_),
      size_(other.size_), mtime_(other.mtime_)
{
    flags_ |= SHARED;
}

HTTPFile::~HTTPFile() = default;

// Only the first letter counts, and a null mode is accepted as reading.
bool HTTPFile::acceptMode(const char* mode)
{
    if (mode && mode[0] == 'w') {
        errno = EROFS;
        error_ = EROFS;
        return false;
    }
    return true;
}

// Port, user, password or query in an object path are refused along with a missing bucket or key.
// Callers must stop on false, before any request is sent.
bool HTTPFile::setObjectPath(const char* path, const char* scheme)
{
    std::string s, host, port, user, password, key, query;
    parseUrl(path, s, host, port, user, password, key, query);
    if (s != scheme || host.empty() || !port.empty() || !user.empty() || !password.empty() ||
        !query.empty() || key.empty()) {
        errno = ENOENT;
        error_ = ENOENT;
        return false;
    }
    request_.method = "GET";
    request_.scheme = "https";
    request_.host = host;
    request_.path = key;
    return true;
}

void HTTPFile::fetchInfo()
{
    // The same request_ serves the later fills, so the method goes back to GET before any return
    // below.
    request_.method = "HEAD";
    bool ok = false;
    for (int t = 0; t < kTries && !ok; ++t) {
        // Cleared for each try, so the checks below see only the headers of the last answer.
        response_.headers.clear();
        response_.body.clear();
        ok = performHttpRequest(*client_, request_, response_, *auth_) && response_.status == 200;
    }
    request_.method = "GET";

    auto length = response_.headers.find("content-length");
    if (ok && length == response_.headers.end()) {
        // Without a size every read would end at once and look like an
        // empty file.
        dumpExchange(request_, response_);
        fputc('\n', stderr);
        ERRMSG_PRINT(stderr, "No size in the response to HEAD %s%s\n",
                request_.host.c_str(), request_.path.c_str());
        errno = error_ = EIO;
        return;
    }
    if (!ok) {
        dumpExchange(request_, response_);
        // Any other status, and no answer at all, counts as an I/O error.
        int code = response_.status == 403 ? EACCES : response_.status == 404 ? ENOENT : EIO;
        errno = error_ = code;
        return;
    }
    char* end = nullptr;
    // length is a valid entry here, as both cases without one have returned. Text without digits
    // leaves end at its start and is refused like a negative size.
    long long n = strtoll(length->second.c_str(), &end, 10);
    if (n < 0 || end == length->second.c_str()) {
        dumpExchange(request_, response_);
        errno = error_ = EIO;
        return;
    }
    size_ = n;
    auto modified = response_.headers.find("last-modified");
    // A missing or unreadable time is no error; it stays -1.
    mtime_ = modified == response_.headers.end() ? -1 : parseHttpDate(modified->second.c_str());
    response_.body.clear();
    response_.body.shrink_to_fit();
}

int HTTPFile::fill()
{
    // Range ends are inclusive, hence end - 1 below. With a capacity of 1048576 and a size of
    // 1500000, the first fill asks for 0-1048575 and the second for 1048576-1499999; a third finds
    // start at end and returns 0 with nothing available.
    int64_t start = offset_;
    int64_t end = std::min<int64_t>(start + static_cast<int64_t>(capacity_), size_);
    // Emptied first, so that neither the end of the data nor a failure leaves old bytes to be read
    // again.
    cursor_ = buffer_;
    avail_ = 0;
    if (start >= end)
        return 0;
    const size_t want = static_cast<size_t>(end - start);
    char range[64];
    snprintf(range, sizeof range, "bytes=%lld-%lld", static_cast<long long>(start),
             static_cast<long long>(end - 1));
    request_.headers["Range"] = range;
    bool ok = false;
    for (int t = 0; t < kTries && !ok; ++t) {
        response_.headers.clear();
        response_.body.clear();
        // Anything but exactly the asked bytes is a failed try: short bodies
        // would end the data early, longer ones (a server ignoring Range)
        // are not the asked bytes.
        ok = performHttpRequest(*client_, request_, response_, *auth_) && response_.status >= 200 &&
             response_.status <= 299 && response_.body.size() == want;
    }
    if (!ok) {
        if (response_.status >= 200 && response_.status <= 299) {
            // The data itself says nothing: print its length instead.
            size_t got = response_.body.size();
            response_.body.clear();
            dumpExchange(request_, response_);
            fputc('\n', stderr);
            ERRMSG_PRINT(stderr, "Expected %zu bytes from %s%s, received %zu\n", want,
                    request_.host.c_str(), request_.path.c_str(), got);
        } else {
            dumpExchange(request_, response_);
        }
        error_ = EIO;
        return -1;
    }
    memcpy(buffer_, response_.body.data(), want);
    avail_ = want;
    // Moves only on success and then stands past the buffered bytes, where the next fill begins.
    offset_ += static_cast<int64_t>(want);
    return 0;
}

int64_t HTTPFile::seek(int64_t target, int whence)
{
    // A plain question for the position; answering it here keeps the buffer untouched.
    if (target == 0 && whence == SEEK_CUR)
        return tell();
    int64_t position;
    switch (whence) {
    case SEEK_SET:
        position = target;
        break;
    case SEEK_CUR:
        // tell() and not offset_, which already stands behind bytes the reader has not taken yet.
        position = tell() + target;
        break;
    case SEEK_END:
        position = size_ + target;
        break;
    default:
        return fail(EINVAL);
    }
    // The position right at the end is allowed, and the next fill there returns nothing; one byte
    // further fails.
    if (position < 0 || position > size_)
        return fail(EINVAL);
    seekBuffer(position);
    return position;
}

int HTTPFile::setbuf(size_t size)
{
    // Each fill is a whole request: never ask for less than 1 MiB.
    if (size > 0 && size < kBufferSize)
        size = kBufferSize;
    // Taken before the base class changes the buffer, as the position depends on what is still
    // unread in it.
    int64_t position = tell();
    int r = BufferIOHandle::setbuf(size);
    offset_ = position;  // the dropped buffered bytes are fetched again
    return r;
}

IOHandle* HTTPFile::dup() { return new HTTPFile(*this, auth_); }

IOHandle* HTTPFile::open(const char* path, const char* mode) { return openIOHandle(path, mode); }

// Repeats an earlier failure, so a caller that missed a failed fill still learns of it.
int HTTPFile::close() { return error_ ? -1 : 0; }

int HTTPFile::flush() { return fail(EBADF); }

// ----------------------------------------------------------------- S3File

S3File::S3File(const char* path, const char* mode)
    : HTTPFile(&signer_), signer_(AWSCredentials::instance(), "s3", "")
{
    // The base got the address of signer_ before signer_ was built and only stored it. The first
    // request therefore has to wait for this body and cannot move into the base constructor.
    if (!acceptMode(mode) || !setObjectPath(path, "s3"))
        return;
    fetchInfo();
}

// Builds a signer of its own from the same credentials, service and region, so the duplicate does
// not depend on the original's signer.
S3File::S3File(const S3File& other)
    : HTTPFile(other, &signer_),
      signer_(other.signer_.credentials(), other.signer_.service(), other.signer_.region())
{
}

S3File::~S3File() = default;

IOHandle* S3File::dup() { return new S3File(*this); }

// ---------------------------------------------------------------- OSSFile

OSSFile::OSSFile(const char* path, const char* mode)
    : HTTPFile(&signer_), signer_(AliyunCredentials::instance(), "oss")
{
    // As in S3File, the signer exists only from here on, and a refused mode or path sends no
    // request.
    if (!acceptMode(mode) || !setObjectPath(path, "oss"))
        return;
    fetchInfo();
}

OSSFile::OSSFile(const OSSFile& other)
    : HTTPFile(other, &signer_), signer_(other.signer_.credentials(), other.signer_.service())
{
}

OSSFile::~OSSFile() = default;

IOHandle* OSSFile::dup() { return new OSSFile(*this); }
