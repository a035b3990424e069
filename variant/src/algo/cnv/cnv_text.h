#ifndef VARIANT_ALGO_CNV_CNV_TEXT_H
#define VARIANT_ALGO_CNV_CNV_TEXT_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class Matrix;
class MetricsFile;
class OutputFile;
struct Target;

// s without leading and trailing white space.
std::string trimWhitespace(const std::string& s);
// A coordinate: a plain decimal number that fits 32 bits.
bool parseCoordinate(const std::string& s, uint32_t& out);

// A text file of the copy-number work, written under a temporary name and
// put in place by close (when the run succeeds, inside a driver run).
// Opening or closing failures throw RuntimeError "CNV: Failed to open file
// <path>: <error>" or "CNV: Failed to close file <path>: <error>"; a file
// dropped without close is removed.
class CnvTextFile {
public:
    explicit CnvTextFile(const std::string& path);
    ~CnvTextFile();
    CnvTextFile(const CnvTextFile&) = delete;
    CnvTextFile& operator=(const CnvTextFile&) = delete;

    FILE* get() const;
    void close();

private:
    std::unique_ptr<MetricsFile> file_;
};

// Any other output of the copy-number work (the panel), claimed for path and
// written at its writePath; a file that cannot be made throws
// InvalidArgument "CNV: Failed to open file <path>: <error>".
std::unique_ptr<OutputFile> openCnvOutput(const std::string& path);

// Tab-separated values with "%g", one matrix row per line, no tab at a line's
// end. A non-empty header is the first line; a row whose entry in rowNames
// is not empty starts with that name (rowNames, when given, covers every
// row).
void writeMatrixText(const Matrix& m, const std::string& path, const std::string& header,
                     const std::vector<std::string>& rowNames);
// One "%g" value per line.
void writeValuesText(const std::string& path, const std::vector<double>& values);
// contig, start + 1, end, name: one 1-based inclusive range per line.
void writeTargetListText(const std::string& path, const std::vector<Target>& targets);

#endif
