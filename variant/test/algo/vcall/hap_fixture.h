#ifndef VARIANT_TEST_ALGO_VCALL_HAP_FIXTURE_H
#define VARIANT_TEST_ALGO_VCALL_HAP_FIXTURE_H

// Haplotypes and reads for the haplotype-BAM tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/BamHeader.h"
#include "readdata/bam_record.h"
#include "readdata/bam_record_builder.h"
#include "readdata/Read.h"

namespace hapfix {

// A haplotype as the assemblers hand it over.
struct FakeHaplotype {
    const char* bases;
    size_t length;
    struct {
        int32_t start, end;
    } genomeLoc;
    std::vector<uint32_t> cigar;
};

inline void tag(bam1_t* b, const char* name, const std::string& value)
{
    ASSERT_EQ(bam1_aux_append(b, name, 'Z', static_cast<int>(value.size() + 1), value.c_str()), 0);
}

// A read of the given CIGAR at pos, with one base per read-consuming
// base (ACGT repeated) and an NM tag the realigned copy must not keep.
class ReadOf {
public:
    ReadOf(int32_t pos, const std::string& cigar)
    {
        rg.id = "g";
        RecordFields f;
        f.pos = pos;
        f.cigar = cigar;
        int n = 0;
        for (uint32_t w : cigarWords(cigar))
            if (bam_cigar_type(bam_cigar_op(w)) & 1)
                n += static_cast<int>(bam_cigar_oplen(w));
        for (int i = 0; i < n; ++i)
            f.seq += "ACGT"[i % 4];
        f.qual = std::string(static_cast<size_t>(n), 'I');
        rec = makeRecord(f);
        tag(rec.get(), "NM", "1");
        read = std::make_unique<BAMRead>(rec.get(), &rg, 0);
    }
    ReadGroup rg{};
    BamPtr rec;
    std::unique_ptr<BAMRead> read;
};

} // namespace hapfix

#endif
