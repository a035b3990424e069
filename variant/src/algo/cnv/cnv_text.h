#ifndef VARIANT_ALGO_CNV_CNV_TEXT_H
#define VARIANT_ALGO_CNV_CNV_TEXT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class Matrix;
struct Target;

// s without leading and trailing white space.
std::string trimWhitespace(const std::string& s);
// A coordinate: a plain decimal number that fits 32 bits.
bool parseCoordinate(const std::string& s, uint32_t& out);

// A text file of the copy-number work, written in place. Opening or closing
// failures throw RuntimeError "CNV: Failed to open file <path>: <error>" or
// "CNV: Failed to close file <path>: <error>"; a file dropped without close
// is closed quietly.
class CnvTextFile {
public:
    explicit CnvTextFile(const std::string& path);
    ~CnvTextFile();
    CnvTextFile(const CnvTextFile&) = delete;
    CnvTextFile& operator=(const CnvTextFile&) = delete;

    FILE* get() const { return file_; }
    void close();

private:
    std::string path_;
    FILE* file_ = nullptr;
};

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
