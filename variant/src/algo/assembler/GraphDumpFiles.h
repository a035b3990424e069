#ifndef VARIANT_ALGO_ASSEMBLER_GRAPHDUMPFILES_H
#define VARIANT_ALGO_ASSEMBLER_GRAPHDUMPFILES_H

#include <string>

// Where the debug graph files of one assembly go. Files are written only
// under a directory the user named; every name is made safe (a contig name
// is outside input) and starts with a number unique to the assembly in this
// process, so regions on different threads never write the same file. A
// symbolic link in the directory is never followed.
class GraphDumpFiles {
public:
    GraphDumpFiles() = default;
    explicit GraphDumpFiles(std::string dir);

    bool enabled() const { return !dir_.empty(); }
    // dir/<number>.<name with unsafe bytes replaced>; empty when disabled.
    std::string pathFor(const std::string& name) const;
    // Writes text to pathFor(name), replacing an earlier file; false when
    // disabled or when the file cannot be written (debug output never stops
    // an assembly).
    bool write(const std::string& name, const std::string& text) const;

private:
    std::string dir_;
    unsigned number_ = 0;
};

#endif
