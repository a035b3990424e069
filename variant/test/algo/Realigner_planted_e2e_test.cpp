// Realigner on the callers' simulated sample (reads from art_illumina over
// two haplotypes with planted indels, aligned by bwa mem): the reads over
// each planted indel come to agree on its representation.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/planted_variants_fixture.h"
#include "test_util.h"

namespace {

using planted::lines;

struct Indel {
    int64_t start; // 0-based reference position where it begins
    char kind;     // 'D' or 'I'
    int64_t length;
};

// A VCF indel record begins with the base before the event and POS is 1-based, so POS taken as a
// 0-based number is already the first base after that anchor. POS 100 with REF ACG and ALT A gives
// {100, 'D', 2}. Records with REF and ALT of equal length are skipped.
std::vector<Indel> plantedIndels(const std::string& truthVcf)
{
    std::vector<Indel> out;
    for (const std::string& l : lines(testutil::readFile(truthVcf))) {
        if (l.empty() || l[0] == '#')
            continue;
        std::istringstream f(l);
        std::string chrom, pos, id, ref, alt;
        f >> chrom >> pos >> id >> ref >> alt;
        if (ref.size() != alt.size())
            out.push_back({std::stol(pos), ref.size() > alt.size() ? 'D' : 'I',
                           static_cast<int64_t>(ref.size() > alt.size() ? ref.size() - alt.size()
                                                                         : alt.size() - ref.size())});
    }
    return out;
}

// Counts pairs of a site and a nearby indel, not reads: a read over two sites can add to agree
// twice, and one without an indel near a site adds nothing. realigned counts records wherever they
// lie.
struct Tally {
    int agree = 0;
    std::vector<std::string> disagree;
    std::vector<std::string> realignedDisagree;
    int realigned = 0;
};

// Every indel of a primary alignment within 10 bases of a planted one must
// be it; an insertion cut by the read's end may be shorter.
Tally tally(const std::string& bam, const std::vector<Indel>& sites)
{
    Tally t;
    // 0x904 drops unmapped (0x4), secondary (0x100) and supplementary (0x800) records. An unmapped
    // record can have "*" as its CIGAR, on which stol below would throw.
    for (const std::string& line : lines(testutil::shellOk("samtools view -F 0x904 " + testutil::quoted(bam)))) {
        std::istringstream f(line);
        std::string name, flag, chrom, pos, mapq, cigar;
        f >> name >> flag >> chrom >> pos >> mapq >> cigar;
        // The OC tag holds the CIGAR from before realignment, so its presence marks a moved read.
        // The leading tab ties the match to the start of a field.
        const bool realigned = line.find("\tOC:Z:") != std::string::npos;
        t.realigned += realigned;
        std::vector<std::pair<Indel, bool>> events; // indel, at the read's end
        int64_t r = std::stol(pos) - 1;
        size_t at = 0;
        std::vector<std::pair<int64_t, char>> ops;
        // stol stops at the operation letter and reports the digits it used: for "50M2D" it gives
        // n 50 and used 2, cigar[2] is 'M', and the next round starts at 3.
        while (at < cigar.size()) {
            size_t used = 0;
            const int64_t n = std::stol(cigar.substr(at), &used);
            ops.push_back({n, cigar[at + used]});
            at += used + 1;
        }
        for (size_t k = 0; k < ops.size(); ++k) {
            const auto [n, op] = ops[k];
            const bool end = k == 0 || k + 1 == ops.size();
            if (op == 'D')
                events.push_back({{r, 'D', n}, end});
            else if (op == 'I')
                events.push_back({{r, 'I', n}, end});
            // Moving r only after the event is recorded gives a deletion the position of its first
            // deleted base: from r 100, 50M2D records start 150 and leaves r at 152. Insertions
            // and clips use no reference, so r stays.
            if (op == 'M' || op == 'D' || op == 'N' || op == '=' || op == 'X')
                r += n;
        }
        for (const Indel& s : sites)
            for (const auto& [e, end] : events) {
                if (e.start < s.start - 10 || e.start > s.start + 10)
                    continue;
                // For a site with 6 inserted bases, 4I as the first or last operation also agrees,
                // since the read may stop inside the insertion. The start must still match, and an
                // insertion next to a soft clip is not at the end.
                const bool same = e.start == s.start && e.kind == s.kind &&
                                  (e.length == s.length || (end && e.kind == 'I' && e.length < s.length));
                if (same) {
                    ++t.agree;
                } else {
                    t.disagree.push_back(name + " " + pos + " " + cigar);
                    if (realigned)
                        t.realignedDisagree.push_back(name + " " + pos + " " + cigar);
                }
            }
    }
    return t;
}

class RealignerPlanted : public planted::PlantedVariantsTest {};

} // namespace

TEST_F(RealignerPlanted, ReadsOverEachPlantedIndelAgree)
{
    const std::vector<Indel> sites = plantedIndels(file("truth.vcf"));
    ASSERT_GE(sites.size(), 10u);
    const Tally before = tally(file("reads.bam"), sites);

    const std::string one = file("ra1.bam"), eight = file("ra8.bam");
    auto r = runAlgo("Realigner", {"-t", "1"}, {one});
    ASSERT_EQ(r.status, 0) << r.err;
    r = runAlgo("Realigner", {"-t", "8", "--traverse_param", "2000/300"}, {eight});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& out : {one, eight}) {
        int st = -1;
        testutil::shellOut("samtools quickcheck " + testutil::quoted(out), &st);
        EXPECT_EQ(st, 0) << out;
    }
    // Without a header option, view prints records only, so header differences do not matter.
    // Comparing inside EXPECT_TRUE keeps a failure from printing both texts in full.
    const std::string records = testutil::shellOk("samtools view " + testutil::quoted(one));
    EXPECT_TRUE(records == testutil::shellOk("samtools view " + testutil::quoted(eight)));
    EXPECT_EQ(testutil::shellOk("samtools view -c " + testutil::quoted(one)),
              testutil::shellOk("samtools view -c " + testutil::quoted(file("reads.bam"))));

    const Tally after = tally(one, sites);
    EXPECT_GE(after.realigned, 5);
    EXPECT_GT(after.agree, before.agree);
    EXPECT_LT(after.disagree.size(), before.disagree.size());
    // Every read the realigner moved carries the planted indel.
    EXPECT_TRUE(after.realignedDisagree.empty()) << after.realignedDisagree.front();

    // Known sites: the planted indels themselves.
    testutil::shellOk("bgzip -c " + testutil::quoted(file("truth.vcf")) + " > " +
                      testutil::quoted(file("known.vcf.gz")) + " && tabix -p vcf " +
                      testutil::quoted(file("known.vcf.gz")));
    const std::string known = file("known.bam");
    r = runAlgo("Realigner", {"-t", "4"}, {"-k", file("known.vcf.gz"), known});
    ASSERT_EQ(r.status, 0) << r.err;
    const Tally withKnown = tally(known, sites);
    EXPECT_GE(withKnown.agree, after.agree);
    // The streamed message is evaluated only on failure, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(withKnown.realignedDisagree.empty()) << withKnown.realignedDisagree.front();
}
