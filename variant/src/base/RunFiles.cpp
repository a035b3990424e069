#include "base/RunFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/Exception.h"
#include "base/errmsg.h"

namespace {

constexpr int kMaxLinkHops = 40; // as the kernel's own limit

bool isRemote(const std::string& path)
{
    return path.find("://") != std::string::npos && path.rfind("mmap://", 0) != 0;
}

std::string localPath(const std::string& path)
{
    return path.rfind("mmap://", 0) == 0 ? path.substr(7) : path;
}

// The names an index of a data file may have beside it, of whatever kind:
// our readers and those of other tools look for them. "x.bam" is indexed
// by "x.bam.bai" or "x.bai", a FASTA "x.fa" by "x.fa.fai" or "x.fai".
std::vector<std::string> indexesBeside(const std::string& path)
{
    static const char* const kAppended[] = {".bai", ".crai", ".csi", ".tbi", ".idx", ".fai", ".gzi"};
    static const char* const kReplacing[] = {".bai", ".crai", ".csi", ".fai"};
    std::vector<std::string> names;
    for (const char* suffix : kAppended)
        names.push_back(path + suffix);
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1))
        for (const char* suffix : kReplacing)
            names.push_back(path.substr(0, dot) + suffix);
    return names;
}

// No file has an empty name; an empty output would be made as a hidden
// temporary in the working directory and renamed onto nothing.
void refuseEmptyName(const std::string& path, const std::string& owner)
{
    if (path.empty())
        throw InvalidArgument(ERRMSG_FORMAT("%s: output file name is empty\n", owner.c_str()));
}

} // namespace

std::string resolveLinks(const std::string& path)
{
    if (path == "-" || isRemote(path))
        return path;
    std::string p = localPath(path);
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return p;
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4095) + 1, '\0');
        const ssize_t n = readlink(p.c_str(), target.data(), target.size());
        if (n <= 0)
            return p;
        target.resize(static_cast<size_t>(n));
        const size_t slash = p.rfind('/');
        if (target[0] != '/' && slash != std::string::npos)
            target = p.substr(0, slash + 1) + target;
        p = target;
    }
    return p;
}

FileIdentity fileIdentity(const std::string& path)
{
    FileIdentity id;
    struct stat st;
    if (path == "-") {
        if (fstat(STDOUT_FILENO, &st) == 0) {
            id.known = true;
            id.dev = st.st_dev;
            id.ino = st.st_ino;
        }
        return id;
    }
    if (path.empty() || isRemote(path))
        return id;
    const std::string local = localPath(path);
    if (stat(local.c_str(), &st) == 0) {
        id.known = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        return id;
    }
    // Not there yet (or behind a dangling link): the directory it will be
    // made in, and its name there.
    const std::string r = resolveLinks(local);
    const size_t slash = r.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : r.substr(0, slash);
    if (stat(dir.c_str(), &st) != 0)
        return id;
    id.known = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.name = slash == std::string::npos ? r : r.substr(slash + 1);
    return id;
}

RunFiles& RunFiles::instance()
{
    static RunFiles files;
    return files;
}

void RunFiles::addInput(const std::string& path, const std::string& what)
{
    // Kept even when it is not there yet: an output of the same run by that
    // name stays under a temporary name until the run ends, so the reader
    // would find nothing; such a run is refused before it starts.
    addExisting(path, what, true);
    for (const std::string& index : indexesBeside(path))
        addExisting(index, what + " index");
}

void RunFiles::addExisting(const std::string& path, const std::string& what, bool evenAbsent)
{
    FileIdentity id = fileIdentity(path);
    // An input that is not there fails when it is opened, not here.
    if (!id.known || (!id.name.empty() && !evenAbsent))
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    inputs_.push_back({path, what, id});
}

void RunFiles::declareOutput(const std::string& path, const std::string& owner)
{
    refuseEmptyName(path, owner);
    std::lock_guard<std::mutex> lock(mutex_);
    declared_.push_back({path, owner, FileIdentity()});
}

const RunFiles::Entry* RunFiles::findInput(const FileIdentity& id) const
{
    for (const Entry& in : inputs_)
        if (in.id == id)
            return &in;
    return nullptr;
}

bool RunFiles::checkDeclaredOutputs() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<FileIdentity> ids;
    bool ok = true;
    for (size_t i = 0; i < declared_.size(); ++i) {
        const Entry& out = declared_[i];
        ids.push_back(fileIdentity(out.path));
        if (const Entry* in = findInput(ids[i])) {
            std::fprintf(stderr, "%s: output %s is the %s %s\n", out.label.c_str(),
                         out.path.c_str(), in->label.c_str(), in->path.c_str());
            ok = false;
            continue;
        }
        for (size_t j = 0; j < i; ++j) {
            if (ids[j] == ids[i]) {
                std::fprintf(stderr, "Output %s of %s and output %s of %s are the same file\n",
                             declared_[j].path.c_str(), declared_[j].label.c_str(),
                             out.path.c_str(), out.label.c_str());
                ok = false;
                break;
            }
        }
    }
    return ok;
}

void RunFiles::claimOutput(const std::string& path, const std::string& owner)
{
    refuseEmptyName(path, owner);
    const FileIdentity id = fileIdentity(path);
    std::lock_guard<std::mutex> lock(mutex_);
    if (const Entry* in = findInput(id))
        throw InvalidArgument(ERRMSG_FORMAT("%s: output %s is the %s %s\n", owner.c_str(),
                                            path.c_str(), in->label.c_str(), in->path.c_str()));
    for (const Entry& other : claimed_)
        if (other.id == id)
            throw InvalidArgument(ERRMSG_FORMAT(
                "Output %s of %s and output %s of %s are the same file\n", other.path.c_str(),
                other.label.c_str(), path.c_str(), owner.c_str()));
    claimed_.push_back({path, owner, id});
}

void RunFiles::releaseOutput(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(claimed_.begin(), claimed_.end(),
                           [&](const Entry& e) { return e.path == path; });
    if (it != claimed_.end())
        claimed_.erase(it);
}

void RunFiles::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    inputs_.clear();
    declared_.clear();
    claimed_.clear();
}
