#ifndef VARIANT_BASE_RUNFILES_H
#define VARIANT_BASE_RUNFILES_H

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

// What a path names once every symbolic link on the way is followed: an
// existing file by device and inode; a file still to be made by its
// directory's device and inode and its name there.
struct FileIdentity {
    bool known = false; // false for URLs and unreachable directories
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name; // empty for an existing file

    bool operator==(const FileIdentity& o) const
    {
        return known && o.known && dev == o.dev && ino == o.ino && name == o.name;
    }
};

// The path with every symbolic link of its last component followed, also a
// link to a file that does not exist yet; "-" and URLs stay as they are.
std::string resolveLinks(const std::string& path);
// "-" is standard output; "mmap://" names a local file.
FileIdentity fileIdentity(const std::string& path);

// The files of one run: what it reads and what it writes. An output that is
// the same file as an input, or as another output, is refused before it is
// opened: the driver checks the outputs each algo declared against every
// input once all algos are made, and every writer claims its output when it
// opens it (OutputFile), which catches the rest.
class RunFiles {
public:
    static RunFiles& instance();

    // An input file and every index beside it that a reader may take for
    // its own (x.bam.bai, x.bai, x.csi, ...; "<what> index" in messages).
    // what: "input", "reference", "interval file", ...
    void addInput(const std::string& path, const std::string& what);
    // owner: the algo's name. Throws InvalidArgument for an empty path.
    void declareOutput(const std::string& path, const std::string& owner);
    // One line on standard error per declared output that is an input or
    // another declared output; false when there is any.
    bool checkDeclaredOutputs() const;

    // Throws InvalidArgument when the output is an input of the run, an
    // output claimed and not yet released, or an empty path.
    void claimOutput(const std::string& path, const std::string& owner);
    void releaseOutput(const std::string& path);

    // Forgets everything (tests run several set-ups in one process).
    void clear();

private:
    struct Entry {
        std::string path;
        std::string label; // "what" of an input, owner of an output
        FileIdentity id;
    };
    const Entry* findInput(const FileIdentity& id) const;
    // Files that are not there are left out unless evenAbsent.
    void addExisting(const std::string& path, const std::string& what, bool evenAbsent = false);

    mutable std::mutex mutex_;
    std::vector<Entry> inputs_;
    std::vector<Entry> declared_;
    std::vector<Entry> claimed_;
};

#endif
