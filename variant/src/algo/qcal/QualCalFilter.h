#ifndef VARIANT_ALGO_QCAL_QUALCALFILTER_H
#define VARIANT_ALGO_QCAL_QUALCALFILTER_H

#include <cstdint>
#include <vector>

#include "readdata/ReadFilter.h"

class ReadQualCal;
struct ReadGroup;
struct bam1_t;

// The read transform that applies recalibration tables on input: each
// instance loads one table (or, with use_oq, puts back the qualities saved
// in OQ) and rewrites the base qualities and the BI and BD texts of every
// read whose read group the table holds. Selected with --read_filter or the
// driver's -q.
class QualCalFilter : public ReadFilter {
public:
    enum Flag {
        NO_INDEL = 1,     // BI and BD are neither checked, added nor recalibrated
        KEEP_OQ = 2,      // a read without OQ gets its qualities before recalibration
        USE_OQ = 4,       // restore mode: qualities come from OQ
        REMOVE_BI_BD = 8, // restore mode drops BI and BD
        REMOVE_OQ = 16,   // restore mode drops OQ after using it
    };

    explicit QualCalFilter(const char* name);
    QualCalFilter(const QualCalFilter&) = default;

    Read* apply(Read* r) override;
    bool parse(const char* text) override;
    // Binds the input read groups to the tables and prepares the tables on
    // the pool: all tables parsed so far on the first call, and any parsed
    // since on a later one.
    bool init(BamHeader* header, FAHandle* reference, thread_coop* pool) override;
    int extraSpace(const ReadGroup* rg, const bam1_t* rec) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void printHelp(const char* name);

    ReadQualCal* table = nullptr; // owned by the process-wide table set
    int flags = 0;
};

// The tables of all instances of a process, and the binding of every input
// read group to at most one of them. Written on the main thread before the
// walk, read-only during it.
class QualCalTableSet {
public:
    struct Binding {
        int32_t table = -1;
        int32_t readGroup = -1; // index in that table
    };

    static QualCalTableSet& instance();
    QualCalTableSet() = default;
    QualCalTableSet(const QualCalTableSet&) = delete;
    QualCalTableSet& operator=(const QualCalTableSet&) = delete;
    ~QualCalTableSet();

    // Takes the table (null in restore mode) with its instance's flags.
    void add(ReadQualCal* table, int flags);
    // Binds the tables not bound yet; false on a read group in two tables.
    bool init(const BamHeader* header, thread_coop* pool);
    Read* apply(const ReadQualCal* table, int flags, Read* r) const;
    int extraSpace(const ReadGroup* rg, const bam1_t* rec) const;
    // Transforms a packed record in place; readFlag is the read's BAM flag.
    // 0: no reallocation; 1: the buffer grew in place; 2: it moved.
    int applyRecord(const ReadQualCal* table, const Binding& binding, int flags, uint16_t readFlag,
                    bam1_t* rec) const;
    // Forgets every table and binding (tests).
    void reset();

    std::vector<ReadQualCal*> tables;
    std::vector<int> flags;
    std::vector<Binding> bindings; // by read-group index of the merged header
    std::vector<int32_t> claims;   // the last table that knows each read group
    size_t boundTables = 0;        // tables [0, boundTables) are bound
    bool initialised = false;
};

#endif
