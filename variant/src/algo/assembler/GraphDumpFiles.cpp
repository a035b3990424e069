/*
 * Writes the debug text files of one assembly. The constructor draws a number from a process-wide
 * atomic counter, pathFor puts it in front of the cleaned name, and write stores the text under
 * that path. With an empty directory no number is drawn and nothing is written.
 */
#include "algo/assembler/GraphDumpFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<unsigned> assemblyNumber{0};

bool safeByte(char c)
{
    // A slash is not in the set, so a name stays one path component.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == ':' || c == '=' || c == '+';
}

} // namespace

GraphDumpFiles::GraphDumpFiles(std::string dir) : dir_(std::move(dir))
{
    if (!dir_.empty())
        number_ = ++assemblyNumber;
}

std::string GraphDumpFiles::pathFor(const std::string& name) const
{
    if (dir_.empty())
        return std::string();
    std::string file = std::to_string(number_) + ".";
    for (char c : name)
        file += safeByte(c) ? c : '_';
    if (file.size() > 250) // within NAME_MAX
        file.resize(250);
    return dir_ + "/" + file;
}

bool GraphDumpFiles::write(const std::string& name, const std::string& text) const
{
    if (dir_.empty())
        return false;
    const std::string path = pathFor(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    // A single write may take only part of the text, so the loop resumes at done.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // Errors may surface only at close, so its outcome counts too.
    const bool ok = ::close(fd) == 0 && done == text.size();
    return ok;
}
