/*
 * Creates the run's temporary directory, or accepts an existing one after checking its type, owner
 * and permissions, and removes it again.
 */
#include "driver/RunTempDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool fail(const std::string& path, const char* why)
{
    std::fprintf(stderr, "Failed to create temporary directory %s: %s\n", path.c_str(), why);
    return false;
}

} // namespace

bool createRunTempDir(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) == 0)
        return true;
    // Saved at once, since later library calls may overwrite errno.
    const int err = errno;
    if (err != EEXIST)
        return fail(path, std::strerror(err));
    struct stat st;
    // lstat describes a symbolic link itself; stat would follow it and hide the link.
    if (lstat(path.c_str(), &st) != 0)
        return fail(path, std::strerror(errno));
    if (S_ISLNK(st.st_mode))
        return fail(path, "it exists as a symbolic link");
    if (!S_ISDIR(st.st_mode))
        return fail(path, std::strerror(EEXIST));
    if (st.st_uid != geteuid())
        return fail(path, "it exists and belongs to another user");
    // Mode 0755 passes; 0775 fails on the group's write bit.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return fail(path, "it exists and other users can write to it");
    return true;
}

void removeRunTempDir(const std::string& path)
{
    rmdir(path.c_str());
}
