#include "base/temp_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace {

struct Registry {
    std::mutex mutex;
    std::set<std::string> files;
    std::set<std::string> dirs;
    // Set by removeAllTempFilesForExit: nothing is made or renamed any more.
    bool closed = false;
};

Registry& registry()
{
    // Never destroyed: a signal may arrive while static objects go away.
    static Registry* r = new Registry;
    return *r;
}

template <class F>
auto locked(F&& f)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return f(r);
}

void removeAllLocked(Registry& r)
{
    for (const std::string& f : r.files)
        unlink(f.c_str());
    r.files.clear();
    // Deepest first: a directory made inside another goes before it.
    for (auto it = r.dirs.rbegin(); it != r.dirs.rend(); ++it)
        rmdir(it->c_str());
    r.dirs.clear();
}

std::mutex& cleanupHold()
{
    // Never destroyed, as the registry.
    static std::mutex* m = new std::mutex;
    return *m;
}

// A signal the process was started ignoring (nohup, a background job of a
// script) stays ignored: waiting for it would end the run it was meant to
// spare.
sigset_t cleanupSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current;
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        sigaddset(&set, sig);
    }
    return set;
}

} // namespace

int createTempFile(std::string& tmpl, int suffixLength)
{
    // Registered under the lock that creates it, so that a signal between
    // the two cannot leave it behind.
    return locked([&](Registry& r) {
        if (r.closed) {
            errno = ECANCELED;
            return -1;
        }
        const int fd = mkostemps(tmpl.data(), suffixLength, O_CLOEXEC);
        if (fd >= 0)
            r.files.insert(tmpl);
        return fd;
    });
}

int renameTempFile(const std::string& path, const std::string& target, bool keepRegistered)
{
    return locked([&](Registry& r) {
        if (r.closed) {
            errno = ECANCELED;
            return -1;
        }
        if (std::rename(path.c_str(), target.c_str()) != 0)
            return -1;
        r.files.erase(path);
        if (keepRegistered)
            r.files.insert(target);
        return 0;
    });
}

int removeTempFile(const std::string& path)
{
    return locked([&](Registry& r) {
        r.files.erase(path);
        return unlink(path.c_str());
    });
}

bool isTempFile(const std::string& path)
{
    return locked([&](Registry& r) { return r.files.count(path) != 0; });
}

void registerTempDir(const std::string& path)
{
    locked([&](Registry& r) { r.dirs.insert(path); });
}

void forgetTempDir(const std::string& path)
{
    locked([&](Registry& r) { r.dirs.erase(path); });
}

bool remakeTempDir(const std::string& path)
{
    return locked([&](Registry& r) {
        if (r.closed || r.dirs.count(path) == 0)
            return false;
        return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
    });
}

std::unique_lock<std::mutex> holdSignalCleanup()
{
    return std::unique_lock<std::mutex>(cleanupHold());
}

void removeAllTempFiles()
{
    locked(removeAllLocked);
}

void removeAllTempFilesForExit()
{
    locked([](Registry& r) {
        r.closed = true;
        removeAllLocked(r);
    });
}

void removeTempFilesOnSignals()
{
    // A handler could not take the registry's lock; a thread that waits for
    // the signals can, and every other thread inherits the blocked mask.
    sigset_t set = cleanupSignals();
    if (sigisemptyset(&set))
        return;
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        // Kept to the end: no commit starts after this.
        std::lock_guard<std::mutex> hold(cleanupHold());
        Registry& r = registry();
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            std::fprintf(stderr, "Interrupted by signal %d (%s), temporary files removed\n", sig,
                         strsignal(sig));
            removeAllLocked(r);
            // Held on: nothing registers or renames any more.
            std::signal(sig, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            raise(sig);
        }
        std::_Exit(128 + sig);
    }).detach();
}
