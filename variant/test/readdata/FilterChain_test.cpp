// Read transforms running inside the read source, over inputs that number
// their contigs differently from the merged header.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bamfile_fixture.h"
#include "filter_fixture.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/Read.h"
#include "test_util.h"

namespace {

// Complements while walking the reversed copy, so AACG becomes CGTT. The last branch stands for T,
// so the input must be plain upper-case ACGT.
std::string revcomp(const std::string& s)
{
    std::string out(s.rbegin(), s.rend());
    for (char& c : out)
        c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
    return out;
}

TEST(FilterChain, ReplacedAndMarkedReadsKeepMergedContigNumbers)
{
    REQUIRE_SAMTOOLS();
    ScratchDir dir("chain");
    std::mt19937 rng(3);
    std::string chr1(2000, 'A'), chr2(400, 'C');
    for (char& c : chr1)
        c = "ACGT"[rng() % 4];
    const std::string fa = dir.file("ref.fa");
    spit(fa, ">chr1\n" + chr1 + "\n>chr2\n" + chr2 + "\n");
    ASSERT_EQ(shell("samtools faidx " + testutil::quoted(fa)), 0);
    std::unique_ptr<FAHandle> ref = FAHandle::open(fa.c_str());

    const std::string rg = "@RG\tID:g\tSM:s\n";
    const std::string hd = "@HD\tVN:1.6\tSO:coordinate\n";
    const std::string sq1 = "@SQ\tSN:chr1\tLN:2000\n", sq2 = "@SQ\tSN:chr2\tLN:400\n";
    // Input 0 sets the merged order: chr1 is 0. Input 1 lists chr2 first, so
    // its own number for chr1 is 1.
    const std::string in0 = bamfix::makeBam(
        dir, "a", hd + sq1 + sq2 + rg + "plain\t0\tchr1\t101\t30\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g\n",
        true);
    // The mate fields put the fragment at 1000 to 1300, counted from 0. The first 15 bases are the
    // reverse complement of its last 15, 1285 to 1300, and the other 85 match the reference from
    // 1005. With 10S90M at 1000, ten of the palindromic bases are soft clipped and five are
    // aligned over 1000 to 1004.
    const std::string pal = revcomp(chr1.substr(1285, 15)) + chr1.substr(1005, 85);
    const std::string in1 = bamfix::makeBam(
        dir, "b",
        hd + sq2 + sq1 + rg + "dupme\t0\tchr1\t501\t30\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g\n" +
            "pal\t99\tchr1\t1001\t60\t10S90M\t=\t1211\t300\t" + pal + "\t" + std::string(100, 'I') +
            "\tRG:Z:g\n",
        true);

    std::vector<std::unique_ptr<BAMHandle>> owned;
    std::vector<BAMHandle*> handles;
    for (const std::string& p : {in0, in1}) {
        owned.emplace_back(BAMHandle::create(p.c_str(), nullptr, true));
        handles.push_back(owned.back().get());
    }
    ReadCache master(handles);
    std::vector<ReadFilter*> filters;
    for (const char* option : {"ReadNameFilter,read_name=dupme,exclude=true,mark_dup=1",
                             "ClipPalindromeReadTransform"}) {
        filters.push_back(filterfix::makeFilter(option).release());
        ASSERT_TRUE(filters.back());
        ASSERT_TRUE(filters.back()->init(master.header(), ref.get(), nullptr));
    }
    // The filters must be set before the clone, as only the worker loads reads here.
    master.setReadFilters(filters);
    FAHandle workerRef(*ref);
    std::unique_ptr<ReadCache> worker(master.clone(&workerRef));

    ASSERT_NE(worker->setContig("chr1"), nullptr);
    worker->fill(0, 2000);
    std::vector<Read*> reads;
    worker->getReads(0, 2000, 0, reads);
    // Position order is plain, dupme, pal. With mark_dup=1 the name filter flags dupme and leaves
    // it in the source, so the count is three and not two.
    ASSERT_EQ(reads.size(), 3u);
    for (Read* r : reads) {
        auto* br = dynamic_cast<BAMRead*>(r);
        ASSERT_TRUE(br) << r->name;
        EXPECT_EQ(r->tid, 0) << r->name;
        EXPECT_STREQ(br->contigName(), "chr1") << r->name;
    }
    EXPECT_STREQ(reads[1]->name, "dupme");
    EXPECT_EQ(reads[1]->flag & BAM_FDUP, BAM_FDUP);
    EXPECT_EQ(reads[1]->input, 1);
    EXPECT_STREQ(reads[2]->name, "pal");
    EXPECT_EQ(reads[2]->cigarString(), "10H90M");
    // The mate contig is given as =, so it too was number 1 in the input's own header and has to
    // come out as 0, like tid.
    EXPECT_EQ(reads[2]->mtid, 0);
    EXPECT_STREQ(dynamic_cast<BAMRead*>(reads[2])->mateContigName(), "chr1");
    EXPECT_EQ(reads[2]->input, 1);
    EXPECT_EQ(reads[0]->flag & BAM_FDUP, 0);
    // Flag masks of the engines see the mark.
    reads.clear();
    // The third argument names flags that keep a read out: with BAM_FDUP the three reads become
    // two.
    worker->getReads(0, 2000, BAM_FDUP, reads);
    EXPECT_EQ(reads.size(), 2u);
    // The worker was cloned with workerRef, so it is destroyed before that handle lets go.
    worker.reset();
    workerRef.release();
}

} // namespace
