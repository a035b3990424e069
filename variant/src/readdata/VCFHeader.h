#ifndef VARIANT_READDATA_VCFHEADER_H
#define VARIANT_READDATA_VCFHEADER_H

#include <map>
#include <string>
#include <vector>

#include "readdata/Contig.h"

class IOHandle;

// The header of a VCF file: plain "##key=value" lines, structured
// "##kind=<ID=...,...>" definitions grouped by kind, and the sample names.
// The fileformat line is not stored; write() produces its own.
class VCFHeader {
public:
    struct Definition {
        std::string id;
        // Every other piece of the line as written ("Number=1",
        // "Description=\"...\""), quotes kept.
        std::vector<std::string> attributes;
    };

    // Replaces the header with the header lines of the stream and leaves
    // it at the first data line. True when the stream had no error, a
    // fileformat line and a column line with FORMAT and samples.
    bool read(IOHandle* in);
    // Writes the header text (INFO and FORMAT definitions sorted by ID).
    bool write(IOHandle* out);
    // The header text write() produces.
    std::string text();

    // Adds other's samples, plain lines and definitions; indexMap gets,
    // per sample of other, its index here. False at the first contig of
    // other that this header lacks.
    bool merge(const VCFHeader& other, std::vector<int>& indexMap);
    bool uniquifySamples();

    void addSample(const std::string& name) { samples.push_back(name); }
    void addMeta(const std::string& key, const std::string& value);
    // Name/value pairs follow the ID, ended by a null.
    void addDefinition(const char* kind, const char* id, ...) __attribute__((sentinel));
    void addDefinition(const std::string& kind, const std::string& id,
                       const std::vector<std::pair<std::string, std::string>>& attrs);
    // The run line "##QuorvaneCommandLine.<algo>=<ID=<algo>,Version=...,
    // Date=...,CommandLine=...>": the program version, the current UTC time
    // and the command line, quoted.
    void addRunLine(const std::string& algo, const std::string& commandLine);
    void addInfo(const char* id, const char* number, const char* type, const char* description);
    void addFormat(const char* id, const char* number, const char* type, const char* description);
    void addStandardFormat(const char* id);
    void removeMeta(const char* key);
    void removeDefinition(const char* kind, const char* id);
    void removeInfo(const char* id) { removeDefinition("INFO", id); }
    void removeFormat(const char* id) { removeDefinition("FORMAT", id); }

    // Next plain line from cursor: the whole line for a null key, else the
    // value of the next line with that key.
    const char* getMeta(const char* key, unsigned& cursor) const;
    Definition* findDefinition(const char* kind, const char* id, unsigned& cursor);
    bool getInfo(const char* id, const char*& number, const char*& type,
                 const char*& description) const;
    bool getFormat(const char* id, const char*& number, const char*& type,
                   const char*& description) const;

    // Contig definitions grouped by assembly name; names point into this
    // header while its contig definitions are unchanged.
    std::map<std::string, std::vector<Contig>> getContigs() const;
    void setContigs(const std::vector<Contig>& contigs, const char* assembly);

    // A header attribute value: the text in double quotes with backslashes,
    // quotes, newlines, carriage returns and tabs escaped, so that free text
    // such as a command line cannot end the line or the value early.
    static std::string quote(const std::string& text);

    std::vector<std::string> metaLines;
    std::vector<std::string> samples;
    std::map<std::string, std::vector<Definition>> definitions;

private:
    bool getDefinitionFields(const char* kind, const char* id, const char*& number,
                             const char*& type, const char*& description) const;
};

#endif
