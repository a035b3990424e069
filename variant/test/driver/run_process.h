/*
 * Runs programs for tests and hands back what they printed and how they ended. runProcess forks
 * and execs directly, sending both streams to scratch files that are read once the child has
 * ended. shellOut goes through a shell and a pipe for standard output alone, and shellOk adds a
 * test expectation on its status.
 */
#ifndef VARIANT_TEST_DRIVER_RUN_PROCESS_H
#define VARIANT_TEST_DRIVER_RUN_PROCESS_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "readdata/scratch.h"
#include "test_util.h"

namespace testutil {

struct ProcessResult {
    // Exit codes stop at 255, so the ranges cannot overlap: exit 3 gives 3, death by signal 9
    // gives 1009.
    int status = -1; // exit status, or 1000 + signal
    std::string out;
    std::string err;
};

inline std::string readFile(const std::string& path)
{
    return slurp(path);
}

// Runs program with args, capturing both output streams. env entries are
// set (an empty value unsets); beforeExec runs in the child, whose process
// id the program keeps.
inline ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env = {},
                                const std::function<void()>& beforeExec = nullptr)
{
    const std::string dir = scratchDir("proc");
    const std::string outPath = dir + "/out", errPath = dir + "/err";
    const pid_t pid = fork();
    if (pid == 0) {
        // Files, unlike pipes, cannot fill up and block the child while the parent sits in
        // waitpid.
        const int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit skips the atexit handlers and stdio buffers inherited from the test process.
        if (o < 0 || e < 0)
            _exit(120);
        dup2(o, 1);
        dup2(e, 2);
        for (const auto& [k, v] : env) {
            if (v.empty())
                unsetenv(k.c_str());
            else
                setenv(k.c_str(), v.c_str(), 1);
        }
        // Runs after the redirection and environment changes, so its output is captured too.
        if (beforeExec)
            beforeExec();
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        // execv needs a null-terminated array; the pointers borrow from program and args.
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only if execv fails; the caller sees status 121.
        _exit(121);
    }
    ProcessResult r;
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    rmdir(dir.c_str());
    return r;
}

// Runs a shell command and returns its standard output; status gets what
// pclose returned.
inline std::string shellOut(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // This is a wait status, not an exit code: on Linux, exit 1 arrives as 256.
    const int st = pclose(p);
    if (status)
        *status = st;
    return out;
}

// Standard output of a shell command that must succeed.
inline std::string shellOk(const std::string& cmd)
{
    // Stays -1 if popen fails, so the expectation below fails too.
    int st = -1;
    std::string out = shellOut(cmd, &st);
    EXPECT_EQ(st, 0) << cmd;
    return out;
}

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

inline std::string driverPath()
{
    return kDriverPath;
}

inline std::string testAlgosDriverPath()
{
    return kTestAlgosDriverPath;
}

} // namespace testutil

#endif
