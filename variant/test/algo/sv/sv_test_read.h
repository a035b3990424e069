/*
 * Wraps a Read around strings and a CIGAR that the test object owns itself, without going through
 * a BAM record. The read's length, end and bases all follow from the CIGAR text unless bases are
 * given.
 */
#ifndef VARIANT_TEST_ALGO_SV_SV_TEST_READ_H
#define VARIANT_TEST_ALGO_SV_SV_TEST_READ_H

#include <memory>
#include <string>

#include "algo/assembler/CigarUtils.h"
#include "readdata/Read.h"

// A read made from a CIGAR text, with generated bases unless given.
struct TestRead {
    std::string name;
    std::string seq;
    Cigar cigar;
    Read read;

    TestRead(std::string readName, uint32_t pos, const std::string& cigarText, uint16_t flag = 0,
             std::string bases = std::string())
        : name(std::move(readName)), seq(std::move(bases)), cigar(parseCigar(cigarText))
    {
        const int64_t len = cigar.getReadLength();
        // The pattern depends only on the index, so reads of equal length get equal bases.
        if (seq.empty())
            for (int64_t i = 0; i < len; ++i)
                seq += "ACGGTCATTGCA"[(i * 7 + i / 5) % 12];
        read.name = name.c_str();
        read.pos = pos;
        read.end = pos + static_cast<uint32_t>(cigar.getReferenceLength());
        read.flag = flag;
        read.mapq = 60;
        read.tid = 0;
        read.len = static_cast<int32_t>(seq.size());
        read.bases_ = seq.data();
        read.cigar = reinterpret_cast<cigar_word_t*>(cigar.data());
        read.n_cigar = static_cast<int32_t>(cigar.size());
    }
    // A copied read would still point into the name, bases and CIGAR of the object it came from.
    TestRead(const TestRead&) = delete;
    TestRead& operator=(const TestRead&) = delete;
};

#endif
