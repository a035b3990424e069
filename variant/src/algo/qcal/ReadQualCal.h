#ifndef VARIANT_ALGO_QCAL_READQUALCAL_H
#define VARIANT_ALGO_QCAL_READQUALCAL_H

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/qcal/QCalDataUnit.h"
#include "algo/qcal/QuantizationMap.h"
#include "algo/qcal/RecalArguments.h"

class IOHandle;
class thread_coop;
struct RecalRowLayout;

// A recalibration table loaded from its text file. After loading (unless it
// is read for plotting) every read group gets three lookup buffers, one per
// event, that hold the final quality of every reported quality, context and
// cycle; recalibrating a read is then one byte load per base and event.
// Once prepared the table is read-only and shared by all threads.
class ReadQualCal {
public:
    enum MUTATION { M = 0, I = 1, D = 2 };
    static constexpr int kEvents = 3;

    // Quality range of one read group and event; {255, 0} is empty.
    struct DimensionIndex {
        uint8_t min = 255;
        uint8_t max = 0;
        bool empty() const { return min > max; }
        void widen(uint8_t k)
        {
            min = k < min ? k : min;
            max = k > max ? k : max;
        }
    };

    typedef std::map<int, QCalDataUnit> EventCells;
    typedef std::map<int, std::map<uint8_t, QCalDataUnit>> QualityCells;
    typedef std::map<int, std::map<uint8_t, std::map<std::string, QCalDataUnit>>> CovariateCells;
    typedef std::array<DimensionIndex, kEvents> Ranges;

    // The largest lookup buffer a table may need; a file that declares more
    // is refused rather than allocated.
    static constexpr int64_t kMaxLookupBytes = int64_t(1) << 30;

    ReadQualCal(const std::string& path, bool noLookup);
    ReadQualCal(const ReadQualCal&) = delete;
    ReadQualCal& operator=(const ReadQualCal&) = delete;
    ~ReadQualCal();

    // Static quantization levels applied when the lookups are built.
    void setStaticLevels(const std::vector<int32_t>& levels);
    // Reads the file; unless noLookup, numbers the read groups and, unless
    // deferred, builds the lookups at once. Throws InvalidArgument naming the
    // file when it cannot be read or fails a check (after the reader's own
    // message); a line too long throws RuntimeError.
    void load(int32_t deferred);
    // Stores the pool; builds a deferred table's lookups on it, once.
    void setThreadPool(thread_coop* pool);

    // Read group index in the table, or -1. With a PL text, also binds the
    // read group's platform; -1 when the platform is unknown.
    int bindReadGroup(const char* id, const char* pl);
    // Platform index of a PL text (upper-cased, then matched), or -1.
    static int platformIndex(const char* text);

    // Rewrites, in place, the base qualities and (when not null) the BI and
    // BD texts of a read of the given read group. Throws InvalidArgument for
    // a read longer than the cycle limit or an unsupported platform, before
    // anything is rewritten.
    // bases and flag are the read's (its decoded bases and BAM flag).
    void recalibrateRead(const char* bases, int32_t len, uint16_t flag, uint8_t* quals, char* bi,
                         char* bd, int readGroup) const;

    // Pieces shared with the collection side.
    // Four tables of N entries (forward first-of-pair, reverse first-of-pair,
    // forward second-of-pair, reverse second-of-pair) giving the cycle slot
    // of each read offset; slots as cycleSlot.
    static std::vector<int32_t> makeCycleTables(int32_t maxCycleValue, int32_t minCycle,
                                                int32_t maxCycle);
    static int32_t cycleSlot(int64_t cycle, int32_t minCycle, int32_t maxCycle)
    {
        const int32_t count = maxCycle >= minCycle ? maxCycle - minCycle + 2 : 1;
        return cycle >= minCycle && cycle <= maxCycle ? static_cast<int32_t>(cycle - minCycle)
                                                      : count - 1;
    }
    // Cycle slots of every base: for M, and for I and D. Throws the cycle
    // error for a read longer than maxCycleValue and the platform error for
    // an unsupported platform.
    static void computeCycles(const char* bases, int32_t len, int platform, bool secondOfPair,
                              bool reverse, int32_t maxCycleValue, int32_t minCycle,
                              int32_t maxCycle, const int32_t* cycleTables, int32_t* cyclesM,
                              int32_t* cyclesID);
    // Context slot of every base (4^k for none) over the range [s0, s0 + n)
    // between the low-quality tails.
    static void computeContexts(const char* bases, int32_t len, int k, int32_t s0, int32_t n,
                                bool reverse, int32_t* contexts);
    // The range of bases between the low-quality tails of a read: first
    // and count (0 when every base is at or below the tail quality).
    static void tailRange(const uint8_t* quals, int32_t len, uint8_t tailQuality, int32_t& first,
                          int32_t& count);

    // The table's cells (released once the lookups exist).
    std::map<std::string, EventCells> readGroupTable;
    std::map<std::string, QualityCells> qualityScoreTable;
    std::map<std::string, CovariateCells> contextTable;
    std::map<std::string, CovariateCells> cycleTable;
    int32_t minCycle = 2147483647;
    int32_t maxCycle = -2147483647;
    std::map<std::string, int32_t> readGroupIndex;
    std::string path;
    bool noLookup;
    bool staticLevelsGiven = false;
    bool roundingDown = false;
    std::vector<int32_t> staticLevels;
    std::map<std::string, Ranges> qualityRange;
    RecalArguments args;
    QuantizationMap quantizationMap;
    int32_t deferred = 0;

    // Lookups: buffer 3 * index + event (empty when the read group has no
    // cell of the event) and the quality range it covers.
    std::vector<std::vector<uint8_t>> lookupBuffers;
    std::vector<DimensionIndex> lookupRanges;
    std::vector<int32_t> platformByReadGroup;
    std::vector<int32_t> cycleIndexTables;
    thread_coop* pool = nullptr;

    // The file reader, on an open stream; false after printing why.
    bool readFile(IOHandle* in);
    bool parseReadGroupRow(const std::string& line);
    bool parseQualityScoreRow(const std::string& line);
    bool parseCovariateRow(const std::string& line);
    // Builds the lookups and releases the cells.
    void buildLookupTables();
    void buildReadGroupLookup(const std::string& name, EventCells& cells,
                              const Ranges& ranges, DimensionIndex* outRanges,
                              std::vector<uint8_t>* outBuffers);

private:
    int splitRow(const std::string& line, const RecalRowLayout& layout,
                 std::vector<std::string>& f, int& event, int& key, QCalDataUnit& cell);
    bool checkLookupSizes() const;
    int contextSize(int event) const
    {
        return event == M ? args.mismatches_context_size : args.indels_context_size;
    }
    int32_t cycleSlots() const { return maxCycle >= minCycle ? maxCycle - minCycle + 2 : 1; }
    // The output byte of a real quality for an event.
    uint8_t qualityByte(double x, int event) const;
};

// A read stored without qualities ("*" in SAM) holds 0xff in their place.
// It is neither counted nor recalibrated: any quality given to it would be
// made up, and pass downstream for a measured one.
inline bool storedWithoutQualities(const uint8_t* quals, int32_t len)
{
    return len > 0 && quals && quals[0] == 0xff;
}

// One line of a table file without its newline; false at the end of the
// stream. A line of kMaxTableLine bytes or more throws RuntimeError.
constexpr int kMaxTableLine = 4095;
bool readTableLine(IOHandle* in, std::string& line);
// 0, 1 or 2 for "M", "I" or "D"; 3 after printing why for any other text.
int parseEventType(const std::string& text);

#endif
