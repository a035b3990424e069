/*
 * Turns short field lists into BAMRead objects, so that tests can pass a list of Read pointers
 * without a BAM file. Reads sets up one read group per library first; each added Spec then becomes
 * a record tied to the group it picks by index. The object owns its reads, so the pointers it
 * gives out are good only while it lives.
 */
#ifndef VARIANT_TEST_ALGO_DEMO_DEDUP_FIXTURE_H
#define VARIANT_TEST_ALGO_DEMO_DEDUP_FIXTURE_H

// Reads made from SAM-like fields, with read groups, for the duplicate
// marking tests.

#include <memory>
#include <string>
#include <vector>

#include "readdata/BamHeader.h"
#include "readdata/Read.h"
#include "readdata/bam_record_builder.h"

namespace deduptest {

// Tests fill this by position, as in {"r", 0, 0, 100, "50M"}, so keep the order of the fields and
// add new ones at the end.
struct Spec {
    std::string name;
    uint16_t flag = 0;
    int32_t tid = 0;
    int32_t pos = 0; // 0-based
    std::string cigar = "50M";
    int32_t mtid = -1;
    int32_t mpos = -1;
    int qual = 30; // every base
    // Index into the libraries given to Reads; it must be below their number.
    int rg = 0;
    int32_t isize = 0;
};

class Reads {
public:
    explicit Reads(std::vector<std::string> libraries = {"lib1", "lib2"}) : libraries_(std::move(libraries))
    {
        // Sized once, because reads are handed the addresses of these elements.
        groups_.resize(libraries_.size());
        for (size_t i = 0; i < groups_.size(); ++i) {
            ids_.push_back("rg" + std::to_string(i));
            groups_[i].id = ids_.back().c_str();
            groups_[i].library = libraries_[i].c_str();
            groups_[i].index = static_cast<int32_t>(i);
            groups_[i].sampleIndex = -1;
            groups_[i].header = nullptr;
        }
    }

    Read* add(const Spec& s)
    {
        RecordFields f;
        f.name = s.name;
        f.flag = s.flag;
        f.tid = s.tid;
        f.pos = s.pos;
        f.cigar = s.cigar;
        f.mtid = s.mtid;
        f.mpos = s.mpos;
        f.isize = s.isize;
        int len = 0;
        // Counts the operations that consume read bases: 5H10S40M gives 50 and 20M30N20M gives 40.
        for (uint32_t w : cigarWords(s.cigar))
            if (bam_cigar_type(bam_cigar_op(w)) & 1)
                len += static_cast<int>(bam_cigar_oplen(w));
        if (len == 0)
            len = 50; // an unaligned read still has its bases
        f.seq.assign(static_cast<size_t>(len), 'A');
        f.qual.assign(static_cast<size_t>(len), static_cast<char>(33 + s.qual));
        BamPtr rec = makeRecord(f);
        reads_.emplace_back(new BAMRead(rec.get(), &groups_[static_cast<size_t>(s.rg)], 0, 0));
        // Later additions leave this pointer valid, since growing the vector moves the owners and
        // not the reads.
        list.push_back(reads_.back().get());
        return list.back();
    }

    Read* operator[](size_t i) const { return list[i]; }

    std::vector<Read*> list; // in the order added

private:
    std::vector<std::string> libraries_;
    std::vector<std::string> ids_;
    std::vector<ReadGroup> groups_;
    std::vector<std::unique_ptr<BAMRead>> reads_;
};

} // namespace deduptest

#endif
