#ifndef VARIANT_READDATA_S3FILE_H
#define VARIANT_READDATA_S3FILE_H

#include <cstdint>

#include "base/http/AWSAuth.h"
#include "base/http/AliyunAuth.h"
#include "base/http/HTTPRequest.h"
#include "readdata/IOHandle.h"

class HTTPAuth;
class HTTPClient;

// A read-only stream over one http:// or https:// URL. Opening learns size
// and modification time with a HEAD request; each fill is one ranged GET of
// a whole buffer (1 MiB or more) over the shared client's pooled
// connections. Each reading thread uses its own duplicate.
class HTTPFile : public BufferIOHandle {
public:
    static constexpr size_t kBufferSize = 1 << 20;

    // Mode "r" or "q"; 'w' is refused with EROFS. error() is 0 when usable.
    HTTPFile(const char* url, const char* mode);
    ~HTTPFile() override;

    IOHandle* dup() override;
    IOHandle* open(const char* path, const char* mode) override;
    [[nodiscard]] int close() override;
    int setbuf(size_t size) override;
    int64_t seek(int64_t target, int whence) override;
    [[nodiscard]] int flush() override;
    int64_t size() override { return size_; }
    int64_t mtime() override { return mtime_; }
    int fill() override;

    const HTTPRequest& request() const { return request_; }

protected:
    // For the object-store kinds, which set the request up themselves.
    explicit HTTPFile(HTTPAuth* auth);
    // A duplicate of other signed by auth.
    HTTPFile(const HTTPFile& other, HTTPAuth* auth);

    // Refuses write modes; false (error set) when refused.
    bool acceptMode(const char* mode);
    // HEAD: size and modification time, or the error code.
    void fetchInfo();
    // Splits scheme://bucket/key into the signed store request.
    bool setObjectPath(const char* path, const char* scheme);

    HTTPClient* client_;
    HTTPAuth* auth_;
    HTTPRequest request_;
    HTTPResponse response_;  // reused so fills keep its capacity
    int64_t size_ = -1;
    int64_t mtime_ = -1;
};

// s3://bucket/key, signed with Signature Version 4.
class S3File : public HTTPFile {
public:
    // Throws RuntimeError when the credentials cannot be built.
    S3File(const char* path, const char* mode);
    ~S3File() override;
    IOHandle* dup() override;

private:
    S3File(const S3File& other);
    AWSAuth signer_;
};

// oss://bucket/key, signed with the OSS header signature.
class OSSFile : public HTTPFile {
public:
    // Throws RuntimeError when the credentials cannot be built.
    OSSFile(const char* path, const char* mode);
    ~OSSFile() override;
    IOHandle* dup() override;

private:
    OSSFile(const OSSFile& other);
    AliyunAuth signer_;
};

// The factory's opener of remote paths, installed before main.
IOHandle* openRemoteFile(RemoteKind kind, const char* path, const char* mode);

// Parses a Last-Modified value in any of the three HTTP date layouts; -1
// when none accepts it.
int64_t parseHttpDate(const char* text);

#endif
