#ifndef VARIANT_ALGO_METRICS_METRICSFILE_H
#define VARIANT_ALGO_METRICS_METRICSFILE_H

#include <cstdio>
#include <memory>
#include <string>

class OutputFile;

// One text table file of a metrics algo: written under a temporary name
// and renamed into place by close, so a run that fails leaves no table that
// looks complete (and any previous one as it was).
class MetricsFile {
public:
    MetricsFile();
    ~MetricsFile();
    MetricsFile(const MetricsFile&) = delete;
    MetricsFile& operator=(const MetricsFile&) = delete;

    // Opens path for writing on behalf of algo. When the file cannot be made
    // throws InvalidArgument failureLead + path + failureSep + the system
    // error, which also goes to *error when error is given. "-" names a file
    // in the working directory.
    void open(const std::string& path, const std::string& algo,
              const std::string& failureLead = "cannot open file ", const char* failureSep = ", ",
              int* error = nullptr);
    FILE* file() const { return file_; }
    // The file opened: the path, "./-" for "-".
    const std::string& target() const { return target_; }
    bool isOpen() const { return file_ != nullptr; }
    // Flushes, closes and commits. A failed write or close throws
    // RuntimeError "<algo>: Failed to close file <path>: <system error>".
    void close();

private:
    std::string path_;
    std::string target_;
    std::string algo_;
    std::unique_ptr<OutputFile> output_;
    FILE* file_ = nullptr;
};

// Closes f: the first of a write error, a failed flush and a failed close
// as an error number, 0 when all went well.
int closeStream(FILE* f);

#endif
