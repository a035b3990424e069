#ifndef VARIANT_READDATA_BAMHEADER_H
#define VARIANT_READDATA_BAMHEADER_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/Contig.h"

class BAMHandle;
class BamHeader;
class RawReadFilter;
struct bam1_t;

// The fields of one header line, key -> value; a repeated key keeps the
// later value.
typedef std::map<std::string, std::string> HeaderAttrs;

// Splits one header line (no terminator). False for lines that take no part:
// not starting with '@', or without a tab. The type is the text between '@'
// and the first tab; each tab-separated field is split at its first ':'.
bool parseHeaderLine(const std::string& line, std::string& type, HeaderAttrs& attrs);
// "@" type, then ID first and every other key in byte order, each as
// "\tKEY:VALUE"; no terminator.
std::string formatHeaderLine(const std::string& type, const HeaderAttrs& attrs);

// An option-driven rewrite of input header lines, applied before the merge.
class ReadHeaderModifier {
public:
    virtual ~ReadHeaderModifier();
    // May rewrite attrs of a line of the given type from input inputIndex;
    // true when it changed them (an emptied map drops the line).
    virtual bool modify(const std::string& type, HeaderAttrs& attrs, int inputIndex) = 0;
    // A transform that makes the records agree with the rewritten header, owned
    // by the caller, or null.
    virtual RawReadFilter* makeReadTransform() = 0;
};

// One merged @RG entry. The text pointers point at keys of the owning
// header's maps or at values of attributes, and live as long as the header.
struct ReadGroup {
    const char* id;
    HeaderAttrs attributes; // the first line seen with this ID, without PG
    const char* sample;     // SM, or null
    const char* platform;   // PL, or null
    const char* center;     // CN, or null
    const char* library;    // LB, or null
    const char* platformUnit; // PU, or null
    int32_t index;          // position in readGroups
    int32_t sampleIndex;    // position in samples, -1 without SM
    BamHeader* header;
};

// The one header that stands for all inputs of a run: the union of their
// contigs with a translation table per input, read groups merged by ID,
// samples, and the other header lines kept for output headers. Built once,
// then read-only (apart from checkContigsAgainstReference) and shared by all
// threads.
class BamHeader {
public:
    struct SqEntry {
        std::string text;  // the first @SQ line with this SN
        HeaderAttrs attrs; // the union of all @SQ lines with this SN
    };

    // Merges the headers of inputs (reading them when not yet loaded). Every
    // problem is printed as it is found; then one RuntimeError fails the lot.
    BamHeader(const std::vector<BAMHandle*>& inputs,
              const std::vector<ReadHeaderModifier*>* modifiers);
    BamHeader(const BamHeader&) = delete;
    BamHeader& operator=(const BamHeader&) = delete;
    ~BamHeader();

    // The record's read group; throws RuntimeError when it has none or one
    // this header does not know. Safe from every thread at once.
    const ReadGroup* getReadGroup(const bam1_t* rec, int inputIndex) const;
    // The same, trying last (the caller's, may be null) before the lookup:
    // runs of reads mostly carry one group. last becomes the group returned.
    const ReadGroup* getReadGroup(const bam1_t* rec, int inputIndex, const ReadGroup*& last) const;
    // Merged index of a contig name; -1 for an unknown or null name.
    int32_t getContigIndex(const char* name) const;

    std::vector<BAMHandle*> inputs; // not owned
    std::vector<std::vector<int32_t>> globalToLocal;
    std::vector<std::vector<const char*>> localNames;
    std::map<std::string, int32_t, std::less<>> contigMap;
    std::vector<Contig> contigs;
    std::map<std::string, std::string, std::less<>> sqMd5;
    std::map<std::string, SqEntry, std::less<>> sqEntries;
    std::map<std::string, int32_t, std::less<>> readGroupMap;
    std::vector<ReadGroup> readGroups;
    std::vector<std::string> rgLines;
    std::vector<std::string> pgLines;
    std::vector<std::string> coLines;
    std::vector<std::string> otherLines;
    std::vector<std::pair<std::string, int32_t>> pgSources;
    std::map<std::string, int32_t, std::less<>> sampleMap;
    std::vector<const char*> samples;

private:
    struct MergeState;
    void mergeLines(int k, const std::vector<ReadHeaderModifier*>* modifiers, MergeState& st);
    void addReadGroup(int k, HeaderAttrs& attrs, std::string& text, MergeState& st);
};

// Checks the merged contigs against the reference list and puts them in its
// order; -1 (with every problem printed) when a contig is missing or differs,
// or an input lists its contigs out of reference order.
int checkContigsAgainstReference(BamHeader* header, const std::vector<Contig>& reference);
// Replaces merged by its contigs in reference order; -1 (list unchanged) when
// any is missing from the reference or differs in size.
int orderContigsByReference(std::vector<Contig>& merged, const std::vector<Contig>& reference);

#endif
