/*
 * Builds BAM reads from a few SAM-like fields, so that a test can name only what it cares about.
 * The fields become a BAM record first, and the read is made from that.
 */
#ifndef VARIANT_TEST_ALGO_SV_SV_READS_FIXTURE_H
#define VARIANT_TEST_ALGO_SV_SV_READS_FIXTURE_H

// Reads from SAM-like fields, for the consensus and region tests of the
// long-read caller.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/sv/breakend_fixture.h" // randomBases
#include "readdata/Read.h"
#include "readdata/bam_record_builder.h"

namespace svtest {

class Reads {
public:
    // The returned pointer is only borrowed: it stays valid as long as this object lives.
    Read* add(const std::string& name, const std::string& seq, const std::string& cigar = "*",
              int32_t pos = 0, uint16_t flag = 0, uint8_t mapq = 60)
    {
        RecordFields f;
        f.name = name;
        f.flag = flag;
        f.pos = pos;
        f.mapq = mapq;
        f.cigar = cigar;
        f.seq = seq;
        BamPtr rec = makeRecord(f);
        reads_.emplace_back(new BAMRead(rec.get(), nullptr, 0, 0));
        return reads_.back().get();
    }

private:
    // Held by pointer, so reads handed out earlier stay in place when the vector grows.
    std::vector<std::unique_ptr<BAMRead>> reads_;
};

} // namespace svtest

#endif
