/*
 * Sets up a scratch directory with two pseudo-random contigs in an indexed FASTA file and the
 * default amplicon table as text. Tests describe reads as SamRead values cut from those contigs,
 * and run() turns them into sorted SAM text, then a BAM, then the filtered reads. The free
 * functions at the end look up one read in that result and show its tags or qualities. The
 * builders slice chr1 and chr2, which are empty until SetUp has filled them.
 */
#ifndef VARIANT_TEST_ALGO_PRIMER_PRIMER_FIXTURE_H
#define VARIANT_TEST_ALGO_PRIMER_PRIMER_FIXTURE_H

// A small random reference, an amplicon table on it and SAM reads made by
// samtools, for the primer-trimming tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/bam_record.h"
#include "readdata/bamfile_fixture.h"
#include "readdata/bamfixture.h"
#include "readdata/filter_fixture.h"
#include "readdata/scratch.h"

namespace primerfix {

struct SamRead {
    std::string name;
    int flag = 0;
    int pos = 0; // 0-based
    std::string cigar;
    std::string seq;
    std::string mate = "="; // RNEXT
    int mpos = 0;           // 0-based
    int isize = 0;
    std::string tags;
    std::string contig = "chr1";
    std::string qual; // empty: 'I' (40) for every base

    // The record as SAM text, the one place where positions become 1-based: pos 100 prints 101,
    // and an mpos of -1 prints 0, SAM's value for no mate position. The read group g must match
    // the @RG line in samText().
    std::string line() const
    {
        std::ostringstream l;
        l << name << '\t' << flag << '\t' << contig << '\t' << pos + 1 << "\t60\t" << cigar << '\t'
          << mate << '\t' << mpos + 1 << '\t' << isize << '\t' << seq << '\t'
          << (qual.empty() ? std::string(seq.size(), 'I') : qual) << "\tRG:Z:g";
        // The separating tab is added here, so tags must not start with one.
        if (!tags.empty())
            l << '\t' << tags;
        return l.str();
    }
};

// Amplicons of the default table, 0-based [pcrStart, pcrEnd) and insert.
inline const char* kTable =
    "# amplicons\n"
    "track name=amp\n"
    "chr1\t100\t300\tamp0\t.\t+\t120\t280\n"   // 0
    "chr1\t500\t700\tamp1\t.\t+\t520\t680\n"   // 1
    "chr1\t1000\t1200\tamp2\t.\t+\t1025\t1180\n" // 2: 25-base left primer
    "chr1\t1500\t1700\tamp3\t.\t+\t1520\t1680\n" // 3
    "chr1\t1502\t1698\tamp4\t.\t+\t1522\t1678\n" // 4: as near as 3 to a read at 1501-1699
    "chr1\t1800\t1900\tamp5\t.\t+\t1815\t1885\n" // 5
    "chr1\t1850\t1960\tamp6\t.\t+\t1865\t1945\n" // 6: overlaps 5
    "chr2 20 220 amp7 . + 40 200\n";           // 7: blank-separated

class PrimerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_SAMTOOLS();
        // A fixed seed gives the same contigs in each run, so expected bases and positions stay
        // valid.
        std::mt19937 rng(11);
        for (std::string* c : {&chr1, &chr2}) {
            c->resize(c == &chr1 ? 2200 : 600);
            for (char& b : *c)
                b = "ACGT"[rng() % 4];
        }
        std::string fa;
        for (auto [name, seq] : {std::pair{"chr1", &chr1}, std::pair{"chr2", &chr2}}) {
            fa += std::string(">") + name + "\n";
            // substr stops at the contig's end, so only the last line may be shorter (2200 = 36 *
            // 60 + 40). faidx needs equal lengths in the lines before it.
            for (size_t i = 0; i < seq->size(); i += 60)
                fa += seq->substr(i, 60) + "\n";
        }
        faPath = dir.file("ref.fa");
        spit(faPath, fa);
        ASSERT_EQ(shell("samtools faidx " + testutil::quoted(faPath)), 0);
        ref = FAHandle::open(faPath.c_str());
        // run() reads tablePath at each call, so a test can assign the result of another
        // writeTable() to it first.
        tablePath = writeTable(kTable);
    }

    std::string writeTable(const std::string& text, const std::string& name = "amp.txt")
    {
        const std::string p = dir.file(name);
        spit(p, text);
        return p;
    }

    // A read of the reference: bases [pos, pos + n) of the contig.
    std::string bases(int pos, int n, const std::string& contig = "chr1") const
    {
        // Any name but chr1 selects chr2. A range past the contig's end comes back shorter than n
        // and would no longer fit the CIGAR.
        return (contig == "chr1" ? chr1 : chr2).substr(static_cast<size_t>(pos), static_cast<size_t>(n));
    }

    // A facing pair over [start, end): forward mate of len1 bases at start
    // (CIGAR cigar1, default all M), reverse mate of len2 bases ending at end.
    std::pair<SamRead, SamRead> pair(const std::string& name, int start, int end, int len1 = 100,
                                     int len2 = 100) const
    {
        SamRead f, r;
        f.name = r.name = name;
        // The flags add up to 99 for the first, forward mate and 147 for the second, reverse one.
        f.flag = 0x1 | 0x2 | 0x20 | 0x40;
        r.flag = 0x1 | 0x2 | 0x10 | 0x80;
        f.pos = start;
        f.cigar = std::to_string(len1) + "M";
        f.seq = bases(start, len1);
        // For [100, 300) with 100-base mates this is 200. The bases are not reverse-complemented,
        // as SAM stores them in reference direction.
        r.pos = end - len2;
        r.cigar = std::to_string(len2) + "M";
        r.seq = bases(end - len2, len2);
        f.mpos = r.pos;
        r.mpos = f.pos;
        f.isize = end - start;
        r.isize = -(end - start);
        return {f, r};
    }

    SamRead single(const std::string& name, int pos, int len) const
    {
        SamRead s;
        s.name = name;
        s.pos = pos;
        s.cigar = std::to_string(len) + "M";
        s.seq = bases(pos, len);
        s.mate = "*";
        s.mpos = -1;
        return s;
    }

    std::string samText(const std::vector<SamRead>& reads) const
    {
        std::ostringstream sam;
        sam << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:" << chr1.size() << "\n@SQ\tSN:chr2\tLN:"
            << chr2.size() << "\n@RG\tID:g\tSM:s\n";
        // The header claims coordinate order, so the reads are sorted here. Comparing contig names
        // works because chr1 and chr2 sort like the @SQ lines.
        std::vector<SamRead> sorted = reads;
        std::stable_sort(sorted.begin(), sorted.end(), [](const SamRead& a, const SamRead& b) {
            return a.contig != b.contig ? a.contig < b.contig : a.pos < b.pos;
        });
        for (const SamRead& r : sorted)
            sam << r.line() << "\n";
        return sam.str();
    }

    std::string makeBam(const std::vector<SamRead>& reads)
    {
        // The counter gives each BAM of a test its own name.
        return samtoolsBam(dir, "r" + std::to_string(++bams) + ".bam", samText(reads));
    }

    // The reads through the transform with these parameters.
    std::unique_ptr<filterfix::FilteredBam> run(const std::vector<SamRead>& reads, const std::string& params)
    {
        const std::string bam = makeBam(reads);
        std::string option = "TrimPrimerReadTransform,amplicon_table=" + tablePath;
        if (!params.empty())
            option += "," + params;
        return std::make_unique<filterfix::FilteredBam>(bam, std::vector<std::string>{option}, ref.get());
    }

    // Declared first and so destroyed last, after ref has let go of its handle.
    ScratchDir dir{"primer"};
    std::string chr1, chr2, faPath, tablePath;
    std::unique_ptr<FAHandle> ref;
    int bams = 0;
};

// The first read of that name with the flag bit set: 0x40 or 0x80 picks a mate, 0 takes either.
// Null when there is none.
inline const BAMRead* findRead(const filterfix::FilteredBam& run, const std::string& name, int flagBit)
{
    for (const auto& r : run.reads)
        if (name == r->name && (flagBit == 0 || (r->flag & flagBit)))
            return dynamic_cast<const BAMRead*>(r.get());
    return nullptr;
}

inline std::string tagText(const BAMRead* r, const char tag[2])
{
    const uint8_t* s = r ? bam1_aux_find(&r->bam, tag) : nullptr;
    return s && *s == 'Z' ? std::string(reinterpret_cast<const char*>(s + 1)) : std::string("<none>");
}

inline std::string quals(BAMRead* r)
{
    std::string q;
    for (int i = 0; i < r->len; ++i)
        q += static_cast<char>(r->quals()[i] + 33);
    return q;
}

} // namespace primerfix

#endif
