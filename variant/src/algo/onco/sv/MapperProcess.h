#ifndef VARIANT_ALGO_ONCO_SV_MAPPERPROCESS_H
#define VARIANT_ALGO_ONCO_SV_MAPPERPROCESS_H

// Runs the external mapper of the SV realignment as a child process,
// without a shell: the configured command is cut into words, the words are
// the argument vector, and the standard streams are files the caller has
// opened.

#include <string>
#include <vector>

// The words of a command line, split at blanks and tabs; no quoting, no
// expansion.
std::vector<std::string> commandWords(const std::string& text);

struct ProcessOutcome {
    bool started = false;
    int exitStatus = -1; // when it exited
    int signal = 0;      // when a signal ended it
    std::string error;   // why it could not be started

    bool succeeded() const { return started && signal == 0 && exitStatus == 0; }
    // "exited with status N", "was killed by signal N" or the start error.
    std::string describe() const;
};

// Starts argv[0] (looked up in PATH when it holds no '/') with argv, its
// standard input and output the given descriptors and its error output
// dropped unless keepStderr, and waits for it.
ProcessOutcome runProcessWithFiles(const std::vector<std::string>& argv, int stdinFd, int stdoutFd,
                                   bool keepStderr);

#endif
