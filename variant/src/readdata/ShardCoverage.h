#ifndef VARIANT_READDATA_SHARDCOVERAGE_H
#define VARIANT_READDATA_SHARDCOVERAGE_H

#include <cstdint>
#include <string>
#include <vector>

// What the partial files of a sharded run cover, checked as they are merged
// one after another: each file's run was given shard regions (--shard, on
// the command line its header records), and in file order these must
// follow the reference order and tile every contig they touch, with no gap
// and no overlap. A file given out of order would otherwise lose records
// in the merge, and a missing or repeated one would go unnoticed.
class ShardCoverage {
public:
    struct Shard {
        std::string contig;
        uint32_t start = 0; // 0-based, half-open
        uint32_t end = 0;   // UINT32_MAX: to the contig's end
    };

    // who names the merge in messages.
    explicit ShardCoverage(const std::string& who) : who_(who) {}

    // The next file, from its header text. Files whose run was not sharded,
    // or whose header names no contigs, end the checking; a partial file of a
    // sharded run after a file whose run was not sharded is refused, as the
    // merge cannot join it. Throws a RuntimeError naming the file when it
    // does not follow the one before. A file known to hold no block line
    // (blockLines false) is complete, whatever run line its header copied
    // (a merged output keeps its first partial file's).
    void add(const std::string& path, const std::string& headerText, bool blockLines = true);
    // After the last file: the contig it ends on must be covered to its end.
    void finish();
    // The length the first file's header gives the contig; -1 when it gives
    // none.
    int64_t contigLength(const std::string& contig) const;

    // The shard regions a run's header records, in the order given; empty
    // when the run had none. The run is algo's own line when the header has
    // one (a joint caller's header also carries its inputs' lines), else the
    // last run line.
    static std::vector<Shard> runShards(const std::string& headerText, const std::string& algo = "");

private:
    struct Contig {
        std::string name;
        int64_t length; // -1: unknown
    };

    int rank(const std::string& contig) const;
    std::string describe(const std::string& contig, uint32_t start, uint32_t end) const;
    [[noreturn]] void gap(const std::string& path, const char* where, const std::string& contig, uint32_t start,
                          uint32_t end) const;

    std::string who_;
    bool checking_ = true;
    std::string unshardedPath_; // the file whose run was not sharded, when one was
    std::vector<Contig> contigs_; // from the first file's header
    bool haveLast_ = false;
    Shard last_;
    std::string lastPath_;
};

#endif
