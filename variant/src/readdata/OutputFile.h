#ifndef VARIANT_READDATA_OUTPUTFILE_H
#define VARIANT_READDATA_OUTPUTFILE_H

#include <sys/types.h>
#include <cstdio>
#include <string>

class IOHandle;

// The process's umask, read without changing it: a file made under a
// private temporary name gets the mode of one created in place.
mode_t currentUmask();

// One final output file of a run. It is written under a temporary name in
// the directory of the file the path names (links followed) and renamed over
// it by commit, so a failed or interrupted run leaves a previous output as
// it was; an uncommitted output is removed when the object goes. Outputs
// that cannot be replaced are written in place: "-" (standard output) and
// paths that name something other than a regular file (devices, pipes);
// these get no index beside them.
//
// Opening claims the output in the run's file list (RunFiles): an input of
// the run, or an output open at the same time, is refused before anything
// is created.
class OutputFile {
public:
    // owner names the writer or algo in messages. Throws InvalidArgument for
    // a refused path, RuntimeError when the temporary cannot be made (with
    // the system's error number in *error when error is given).
    OutputFile(const std::string& path, const std::string& owner, int* error = nullptr);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // As given: what messages name.
    const std::string& path() const { return path_; }
    // Written in place: no temporary, no rename, no index beside it.
    bool inPlace() const { return inPlace_; }
    bool isStdout() const { return path_ == "-"; }
    // The file the writer fills: the temporary, or the path itself in place.
    const std::string& writePath() const { return writePath_; }

    // A new write stream on writePath, owned by the caller. Null with errno
    // set when the output cannot be opened.
    IOHandle* openStream();
    // The same as a stdio stream ("-": stdout, which the caller must not
    // close).
    FILE* openFile();

    // Renames the finished temporary into place, or while an OutputCommits
    // holds the run's renames, closes it and leaves it ready for them.
    // Throws RuntimeError.
    void commit();
    // commit() for the index of data: at once when data is a part file.
    void commitIndexOf(const OutputFile& data);
    // Removes the temporary; nothing was written in place of the output.
    void abandon();

private:
    void commitAs(bool partFile);
    // Ends the claim and closes the temporary; true when there is one to
    // rename or remove.
    bool finish();

    std::string path_;
    std::string target_;    // path_ with its links followed
    std::string writePath_;
    bool inPlace_ = false;
    bool done_ = false;
    int fd_ = -1; // the temporary, created exclusively
};

// A run replaces its earlier outputs all together or not at all. While
// one lives, OutputFile::commit only marks an output ready (a part file the
// run made and reads back goes into place at once): it stays a registered
// temporary, which a failure or a signal removes, and
// removeStaleIndex only notes the index. commitAll then renames the ready
// outputs into place and removes the noted indexes, in the order they came
// (a writer commits its data before its index). Without commitAll the
// ready temporaries are removed when it goes. One at a time; without one,
// outputs are committed at once.
class OutputCommits {
public:
    OutputCommits();
    ~OutputCommits();
    OutputCommits(const OutputCommits&) = delete;
    OutputCommits& operator=(const OutputCommits&) = delete;

    // Throws RuntimeError naming the first output that could not be put in
    // place; the temporaries of those after it are removed.
    void commitAll();
};

// Removes an index file left beside a rewritten output that now has none,
// or has one of another kind; links and other kinds of file are left alone.
void removeStaleIndex(const std::string& indexPath);

// Outputs the run itself reads back before it ends (an algo's named
// intermediate file and its index): their commit renames them into place at
// once instead of holding them for OutputCommits::commitAll, so that the
// later stage finds them under their own names. Call before the output is
// committed.
void commitAtOnce(const std::string& path);

// A stream the caller asked for (as openStream gives it), or RuntimeError
// "Failed to open <path>: <reason>" when it could not be opened.
IOHandle* requireStream(IOHandle* stream, const std::string& path);

#endif
