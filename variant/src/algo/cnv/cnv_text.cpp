#include "algo/cnv/cnv_text.h"

#include <cerrno>
#include <cstring>

#include "algo/cnv/PanelOfNormals.h"
#include "algo/metrics/MetricsFile.h"
#include "base/Assert.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/OutputFile.h"

std::string trimWhitespace(const std::string& s)
{
    const char* ws = " \t\n\r\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos)
        return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

bool parseCoordinate(const std::string& s, uint32_t& out)
{
    if (s.empty() || s.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > UINT32_MAX)
        return false;
    out = uint32_t(v);
    return true;
}

namespace {

std::string openFailure(const std::string& path, int err)
{
    return ERRMSG_FORMAT("%s: Failed to open file %s: %s\n", "CNV", path.c_str(), strerror(err));
}

} // namespace

std::unique_ptr<OutputFile> openCnvOutput(const std::string& path)
{
    int err = 0;
    try {
        return std::make_unique<OutputFile>(path, "CNV", &err);
    } catch (const RuntimeError&) {
        if (err == 0)
            throw;
        throw InvalidArgument(openFailure(path, err));
    }
}

CnvTextFile::CnvTextFile(const std::string& path) : file_(std::make_unique<MetricsFile>())
{
    int err = 0;
    try {
        file_->open(path, "CNV", "", "", &err);
    } catch (const InvalidArgument&) {
        throw RuntimeError(openFailure(path, err));
    }
}

CnvTextFile::~CnvTextFile() = default;

FILE* CnvTextFile::get() const
{
    return file_->file();
}

void CnvTextFile::close()
{
    file_->close();
}

void writeMatrixText(const Matrix& m, const std::string& path, const std::string& header,
                     const std::vector<std::string>& rowNames)
{
    VASSERT(rowNames.empty() || rowNames.size() >= size_t(m.nRows));
    CnvTextFile out(path);
    FILE* f = out.get();
    if (!header.empty())
        fprintf(f, "%s\n", header.c_str());
    for (int32_t i = 0; i < m.nRows; ++i) {
        const bool named = !rowNames.empty() && !rowNames[size_t(i)].empty();
        if (named)
            fputs(rowNames[size_t(i)].c_str(), f);
        for (int32_t j = 0; j < m.nCols; ++j)
            fprintf(f, j || named ? "\t%g" : "%g", m.get(i, j));
        fputc('\n', f);
    }
    out.close();
}

void writeValuesText(const std::string& path, const std::vector<double>& values)
{
    CnvTextFile out(path);
    for (double v : values)
        fprintf(out.get(), "%g\n", v);
    out.close();
}

void writeTargetListText(const std::string& path, const std::vector<Target>& targets)
{
    CnvTextFile out(path);
    for (const Target& t : targets)
        fprintf(out.get(), "%s\t%u\t%u\t%s\n", t.contig.c_str(), t.start + 1, t.end, t.name.c_str());
    out.close();
}
