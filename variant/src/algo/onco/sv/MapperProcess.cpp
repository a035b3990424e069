/*
 * Cuts a command line into words, spawns it with its streams redirected to given descriptors, and
 * blocks until the child ends. The outcome separates three cases that describe() tests in order:
 * not started, killed by a signal, exited.
 */
#include "algo/onco/sv/MapperProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

std::vector<std::string> commandWords(const std::string& text)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        // Skipping to the next non-blank means runs of blanks yield no empty words: "map -t  4"
        // gives three. Blank text gives none, which runProcessWithFiles reports as a missing
        // command.
        const size_t start = text.find_first_not_of(" \t", i);
        if (start == std::string::npos)
            break;
        const size_t end = text.find_first_of(" \t", start);
        words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        i = end == std::string::npos ? text.size() : end;
    }
    return words;
}

std::string ProcessOutcome::describe() const
{
    if (!started)
        return error;
    if (signal)
        return "was killed by signal " + std::to_string(signal);
    return "exited with status " + std::to_string(exitStatus);
}

namespace {

// Frees the spawn attributes on every path.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    bool ready = false;
    SpawnActions() { ready = posix_spawn_file_actions_init(&actions) == 0; }
    ~SpawnActions()
    {
        // Destroying is valid only after a successful init; copying is deleted because two owners
        // would destroy the same actions.
        if (ready)
            posix_spawn_file_actions_destroy(&actions);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

} // namespace

ProcessOutcome runProcessWithFiles(const std::vector<std::string>& argv, int stdinFd, int stdoutFd,
                                   bool keepStderr)
{
    ProcessOutcome outcome;
    if (argv.empty()) {
        outcome.error = "no command given";
        return outcome;
    }
    SpawnActions spawn;
    // The spawn calls return their error number instead of setting errno, so rc carries the first
    // failure past the remaining steps to strerror.
    int rc = spawn.ready ? 0 : ENOMEM;
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(&spawn.actions, stdinFd, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(&spawn.actions, stdoutFd, 1);
    // The originals are not the child's business once duplicated.
    if (rc == 0 && stdinFd > 2)
        rc = posix_spawn_file_actions_addclose(&spawn.actions, stdinFd);
    // Descriptors up to 2 stay open as standard streams, and a descriptor used for both streams is
    // closed just once.
    if (rc == 0 && stdoutFd > 2 && stdoutFd != stdinFd)
        rc = posix_spawn_file_actions_addclose(&spawn.actions, stdoutFd);
    if (rc == 0 && !keepStderr)
        rc = posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0);
    // The pointers refer to argv's own strings, which must outlive the spawn; the list needs the
    // closing null pointer.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (rc == 0)
        rc = posix_spawnp(&pid, args[0], &spawn.actions, nullptr, args.data(), environ);
    if (rc != 0) {
        outcome.error = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return outcome;
    }
    outcome.started = true;
    int status = 0;
    pid_t w;
    // A signal handler can interrupt the wait; without the retry the child would be left unreaped.
    do
        w = waitpid(pid, &status, 0);
    while (w < 0 && errno == EINTR);
    // The child's fate is unknown here, so exit status -1 keeps succeeded() false although started
    // is true.
    if (w < 0) {
        outcome.signal = 0;
        outcome.exitStatus = -1;
        return outcome;
    }
    if (WIFSIGNALED(status))
        outcome.signal = WTERMSIG(status);
    else
        outcome.exitStatus = WEXITSTATUS(status);
    return outcome;
}
