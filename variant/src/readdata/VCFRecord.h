#ifndef VARIANT_READDATA_VCFRECORD_H
#define VARIANT_READDATA_VCFRECORD_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class IOHandle;
struct GQBlock;

// One VCF data line in the making. The caller owns and reuses it; REF and
// ALT bytes are borrowed and must outlive write().
struct VCFRecord {
    // An allele's bytes; one byte holding a symbolic code stands for the
    // symbolic allele.
    struct Allele {
        const char* bases = nullptr;
        int32_t length = 0;

        // A symbolic code byte, or a text such as "<DEL>" kept as it stands.
        bool isSymbolic() const;
    };
    typedef std::vector<std::string> Values;

    enum : unsigned char { SYMBOLIC_DEL = 4, SYMBOLIC_NON_REF = 14 };

    VCFRecord();
    // The reference-block record of a block; borrows its first base as REF.
    VCFRecord(const GQBlock& block, const char* contig, const char* sample);
    // What that record's appendLine(line, sampleNames) appends, written
    // straight from the block: GVCF output is mostly these lines.
    static void appendBlockLine(std::string& line, const GQBlock& block, const char* contig, const char* sample,
                                const std::vector<std::string>& sampleNames);

    // Empties everything but the reference bases.
    void clear();

    void setInfo(const char* key, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void setInfoV(const char* key, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));
    void setInfoInt(const char* key, int value);
    void setInfoFloat(const char* key, double value);
    void setInfoFlag(const char* key, bool on);
    void setFormat(const char* sample, const char* key, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    void setFormatV(const char* sample, const char* key, const char* fmt, va_list ap)
        __attribute__((format(printf, 4, 0)));
    void setFormatInt(const char* sample, const char* key, int value);
    void setFormatSize(const char* sample, const char* key, size_t value);

    // Appends the data line, newline included, to `line`.
    void appendLine(std::string& line, const std::vector<std::string>& sampleNames) const;
    // Writes the line; the caller checks the stream's error state.
    void write(IOHandle* out, const std::vector<std::string>& sampleNames) const;

    const char* ref = nullptr;
    int32_t refLength = 0;
    std::vector<Allele> alts;
    std::string contig;
    int32_t position = 0; // 0-based
    int32_t end = 0;      // 0-based exclusive; the extent used for indexing
    std::string id;
    std::set<std::string> filters;
    double quality;
    std::map<std::string, Values> info;
    std::map<std::string, std::map<std::string, Values>> format;

    // The allele of a REF or ALT text: the code byte of "<*:DEL>" and
    // "<NON_REF>", the text itself (borrowed) otherwise.
    static Allele alleleOf(const char* text, size_t length);

    static const Allele nonRefAllele;
    static const Allele spanningDeletionAllele;
    static const Allele emptyAllele;
    static const Values noValues;
};

// Pointer to a static byte with the code of "<*:DEL>" or "<NON_REF>", or to
// a static zero byte (empty text) for any other text.
const char* lookupSymbolicAllele(const char* text, size_t length);
std::string alleleToString(const VCFRecord::Allele& allele);

#endif
