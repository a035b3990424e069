/*
 * Draws a 32-bit seed from the system's random device, reading until four bytes have arrived and
 * throwing RuntimeError when it cannot supply them.
 */
#include "base/JavaRandom.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/Exception.h"

namespace JavaUtil {

int32_t randomSeed()
{
    static const char* const kDevice = "/dev/urandom";
    const int fd = ::open(kDevice, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw RuntimeError(std::string(kDevice) + ": " + std::strerror(errno));
    unsigned char buf[4];
    size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The reason is taken before close, which may overwrite errno. A read of 0 bytes sets no
        // errno, so it gets its own text.
        const std::string why = n < 0 ? std::strerror(errno) : "short read";
        ::close(fd);
        throw RuntimeError(std::string(kDevice) + ": " + why);
    }
    ::close(fd);
    int32_t v;
    std::memcpy(&v, buf, sizeof v);
    return v;
}

} // namespace JavaUtil
