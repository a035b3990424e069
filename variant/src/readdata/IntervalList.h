#ifndef VARIANT_READDATA_INTERVALLIST_H
#define VARIANT_READDATA_INTERVALLIST_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/Region.h"

class IOHandle;
struct Contig;

// One interval of an IntervalList, 0-based and half-open.
struct NamedInterval {
    const char* contig = nullptr; // the list's own copy of the name
    uint32_t start = 0;
    uint32_t end = 0;
    bool minus_strand = false; // "-" in a Picard list
    std::string name;          // empty when the source has none
};

// Named intervals grouped by contig, read from Picard interval lists, BED
// files, VCF files, files of region strings, or region strings. Problems are
// reported on stderr with their line number and make the load fail; the
// intervals added before a failure stay.
class IntervalList {
public:
    enum Format : int {
        FORMAT_NONE = 0,
        FORMAT_REGIONS = 1,
        FORMAT_PICARD = 2,
        FORMAT_BED = 4,
        FORMAT_VCF = 8,
        FORMAT_READ_ERROR = -1,
    };
    static constexpr uint32_t UNKNOWN_LENGTH = 0xffffffffu;

    struct ContigEntry {
        const char* name;
        uint32_t start = 0;
        uint32_t length = UNKNOWN_LENGTH;
    };

    IntervalList() = default;
    IntervalList(const IntervalList&) = delete;
    IntervalList& operator=(const IntervalList&) = delete;

    // Reads one interval file, plain or (".gz") bgzip-compressed.
    bool load(const std::string& path);
    // The kind of the stream's content, read from its current position.
    int detectFormat(IOHandle* in);
    bool loadPicard(IOHandle* in);
    bool loadBed(IOHandle* in);
    bool loadVcf(IOHandle* in);
    bool loadRegions(IOHandle* in);
    // Comma-separated region strings.
    bool parse(const std::string& text);

    // Widens (or, negative, narrows) every non-empty interval.
    void pad(int64_t amount);
    // Per contig: sorts, drops empty intervals and joins overlapping or
    // touching ones, joining their names with "|".
    void merge();
    // Cuts intervals of at least twice size bases into near-equal pieces.
    void split(uint32_t size);
    // Moves the seam of overlapping neighbours to the middle of the overlap.
    void shrinkOverlaps();
    // -1 when a contig length differs, 1 when every contig of the list is in
    // contigs, else 0.
    int checkContigs(const std::vector<Contig>& contigs) const;
    // A sorted copy per contig; only lists loaded from Picard or BED files.
    bool exportSorted(std::map<std::string, std::vector<NamedInterval>>& out) const;
    // (contig, start, end) per interval, in list order.
    void toMap(RegionMap& out) const;

    int formats() const { return formats_; }
    const std::vector<ContigEntry>& contigs() const { return contigs_; }
    // Intervals of each dictionary contig, in dictionary order.
    const std::vector<std::vector<NamedInterval>>& intervals() const { return intervals_; }
    // Intervals in the list after the last file load.
    uint64_t loadedCount() const { return loaded_count_; }
    uint64_t size() const;

private:
    // Index of the contig, entered with length when new.
    size_t addContig(const std::string& name, uint32_t length);
    const size_t* findContig(const std::string& name) const;
    void add(size_t contig, uint32_t start, uint32_t end, bool minus, std::string name);
    bool addRegionText(char* text);

    int formats_ = 0;
    std::vector<ContigEntry> contigs_;
    std::map<std::string, size_t> contig_index_; // owns the name text
    std::vector<std::vector<NamedInterval>> intervals_;
    uint64_t loaded_count_ = 0;
};

#endif
