// VIdevurizida's assembly of an active region: which assemblers run, the
// haplotypes of given alleles, and the trimming back to the region.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/Haplotype.h"
#include "algo/onco/VIdevurizida.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"
#include "videvurizida_fixture.h"

namespace {

using namespace videvurizida;

// Checks assembly at three levels: the choice of assemblers as a pure function of mode, depth and
// given alleles, the splicing of one allele into a reference haplotype, and whole regions run
// through an engine. The region tests share a fixture whose helper builds an engine, fetches
// reads, wraps them as clips, assembles them over a 200-base window and returns the haplotypes as
// plain strings. Expected strings are cut from the same genome, so position P falls at index 100
// of each window-long haplotype.
TEST(VIdevurizidaAssemblers, ModeDepthAndGivenAllelesChooseThem)
{
    // The depth limit passed below is 10000 and is inclusive: in mode 1, 9999 still selects read
    // threading, while 10000 swaps it for the feature graph. Mode 0 ignores the limit. Given
    // alleles override both mode and depth and leave read threading alone, as the last two rows
    // show.
    const struct Case {
        const char* name;
        int mode, depth;
        bool given;
        size_t readThreadingHaplotypes;
        bool readThreading, multiKmer, featureGraph;
    } cases[] = {
        {"mode 1 shallow", 1, 9999, false, 3, true, false, false},
        {"mode 1 at the depth", 1, 10000, false, 0, false, false, true},
        {"mode 4, 15 haplotypes", 4, 100, false, 15, true, false, true},
        {"mode 4, 16 haplotypes", 4, 100, false, 16, true, false, false},
        {"mode 4 deep", 4, 10000, false, 0, false, false, true},
        {"mode 9", 9, 100, false, 3, true, true, false},
        {"mode 9 deep", 9, 10000, false, 0, false, true, true},
        {"mode 0", 0, 10000, false, 3, true, false, false},
        {"mode 2", 2, 100, false, 0, false, false, true},
        {"mode 3", 3, 100, false, 3, true, false, true},
        {"mode 5", 5, 100, false, 0, false, false, false},
        {"given, mode 2", 2, 100, true, 3, true, false, false},
        {"given, mode 1 deep", 1, 10000, true, 3, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TNAssemblers a = tumorNormalAssemblers(c.mode, c.depth, 10000, c.given);
        EXPECT_EQ(a.readThreading, c.readThreading);
        EXPECT_EQ(a.multiKmer, c.multiKmer);
        // The feature graph is decided last because the answer can depend on how many haplotypes
        // read threading found: in mode 4, 15 still lets it run and 16 does not. Rows without read
        // threading pass 0.
        EXPECT_EQ(a.runFeatureGraph(c.readThreadingHaplotypes), c.featureGraph);
    }
}

TEST(VIdevurizidaAssemblers, GivenAllelesSpliceIntoTheReference)
{
    const std::string r = "ACGTACGTTGCAACGTTAGCCGATCGATGGCATTACGA";
    const GenomeLoc loc{1000, 1000 + static_cast<int32_t>(r.size()), "chr1"};
    Haplotype ref(r.data(), r.size(), loc, true, 0);
    ref.cigar.add(static_cast<uint32_t>(r.size()), BAM_CMATCH);
    // L counts the bases before the allele and S those after a three-base REF. With 38 bases, S is
    // 38 - 20 - 3 = 15, so the deletion reads 21M2D15M: the anchor base joins the left match and
    // two bases go. The insertion's REF is one base, hence S + 2 = 17 on its right.
    const int64_t L = 20, S = static_cast<int64_t>(r.size()) - L - 3;
    const struct Case {
        const char* name;
        int64_t refLength;
        std::string alt;
        std::string bases;
        std::string cigar;
    } cases[] = {
        // An anchored 3-base deletion: REF of 3, ALT of its first base.
        {"deletion", 3, r.substr(20, 1), r.substr(0, 21) + r.substr(23),
         std::to_string(L + 1) + "M2D" + std::to_string(S) + "M"},
        {"insertion", 1, r.substr(20, 1) + "TT", r.substr(0, 21) + "TT" + r.substr(21),
         std::to_string(L + 1) + "M2I" + std::to_string(S + 2) + "M"},
        {"substitution", 2, "GG", r.substr(0, 20) + "GG" + r.substr(22), std::to_string(r.size()) + "M"},
        {"at the end", 1, "A", r.substr(0, r.size() - 1) + "A", std::to_string(r.size()) + "M"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case sits on the final reference base, 1037, so no reference follows the
        // allele; the others start at 1020, which is index 20.
        const int64_t pos = std::string(c.name) == "at the end" ? 1000 + static_cast<int64_t>(r.size()) - 1 : 1020;
        std::unique_ptr<Haplotype> h(spliceAllele(ref, pos, c.refLength, c.alt.data(), static_cast<int64_t>(c.alt.size())));
        EXPECT_EQ(std::string(h->bases, h->length), c.bases);
        EXPECT_EQ(cigarOpsToString(h->cigar), c.cigar);
        // The start stays at the reference's even when the allele changes the haplotype's length.
        EXPECT_EQ(h->genomeLoc.start, 1000);
        EXPECT_FALSE(h->isRef);
    }
}

class VIdevurizidaAssemblyTest : public testing::Test {
protected:
    VIdevurizidaAssemblyTest() : dir("videvurizida_assembly") {}

    // The region [P - 100, P + 100) of chr1 assembled from the run's reads
    // with these options; given alleles as listed.
    std::vector<std::string> assemble(CallerRun& run, const std::vector<std::string>& args,
                                      const VIdevurizida::AlleleEventMap& given, std::string* err = nullptr)
    {
        auto a = makeAlgo(dir, run, withPair(args));
        // The engine is built on the algorithm object and the run's context, so both have to
        // outlive it.
        VIdevurizida::Engine e(run.ctx, *a);
        prepare(run, e, 0, 3000);
        const Region window{"chr1", P - 100, P + 100};
        std::vector<Read*> reads;
        e.fetchRegion(window, reads);
        std::vector<ReadClip> clips;
        for (Read* r : reads) {
            ReadClip c;
            c.read = r;
            // Each clip covers its whole read, from first to last aligned position and up to the
            // full read length, so nothing is trimmed before assembly.
            c.rstart = r->pos;
            c.rstop = r->end;
            c.qstop = r->len;
            clips.push_back(c);
        }
        const std::string bases(e.refWindow.begin(), e.refWindow.end());
        Haplotype ref(bases.data(), bases.size(), GenomeLoc{int32_t{P - 100}, int32_t{P + 100}, "chr1"}, true, 0);
        // The match length has to equal the 200 bases of the window and of the haplotype's locus.
        ref.cigar.add(200, BAM_CMATCH);
        AssemblyResultSet out;
        if (err)
            testing::internal::CaptureStderr();
        // Standard error is captured around this call alone, so messages from the set-up and the
        // fetch stay out of the text.
        e.assembleRegion(window, ref, clips, out, 20, given);
        if (err)
            *err = testing::internal::GetCapturedStderr();
        // The bases are copied into strings because the result set ends with this function.
        std::vector<std::string> texts;
        for (const Haplotype* h : out.haplotypes)
            texts.push_back(std::string(h->bases, h->length));
        // The caller owns what finish returns.
        delete e.finish();
        return texts;
    }

    ScratchDir dir;
    Genome genome;
};

TEST_F(VIdevurizidaAssemblyTest, GivenAllelesGoThroughReadThreading)
{
    CallerRun run(dir, genome, {});
    const std::string& chr1 = genome.seq("chr1");
    const std::string refBases = chr1.substr(P - 100, 200);
    const std::string alt(1, dravolin::otherBase(chr1[P]));
    VIdevurizida::AlleleEventMap given;
    VIdevurizida::AlleleEvent ev;
    // The event holds bare pointers into the genome's sequence and the local alt string, so both
    // must stay alive until assembly is done.
    ev.ref = chr1.data() + P;
    ev.refLength = 1;
    ev.alt = alt.data();
    ev.altLength = 1;
    given[P].push_back(ev);
    // Without reads and with the feature graph only, the given allele still
    // reaches the haplotypes.
    std::string withAllele = refBases;
    withAllele[100] = alt[0];
    const std::vector<std::string> texts = assemble(run, {"--assemble_mode", "2"}, given);
    // The comparison is exact, order included: the reference comes first, then the given allele.
    EXPECT_EQ(texts, (std::vector<std::string>{refBases, withAllele}));
    for (const std::string& t : assemble(run, {"--assemble_mode", "2"}, {}))
        EXPECT_EQ(t, refBases);
}

TEST_F(VIdevurizidaAssemblyTest, ModesAssembleTheReadsOrNothing)
{
    const std::vector<SamRead> reads = dravolin::tiledReads(genome, "chr1", P - 150, P + 150, {P});
    CallerRun run(dir, genome, reads);
    const std::string& chr1 = genome.seq("chr1");
    std::string snp = chr1.substr(P - 100, 200);
    snp[100] = dravolin::otherBase(snp[100]);
    for (const char* mode : {"0", "1", "9"}) {
        SCOPED_TRACE(mode);
        const std::vector<std::string> texts = assemble(run, {"--assemble_mode", mode}, {});
        // The multi-k-mer assembler may keep read bases beyond the window.
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                                [&](const std::string& t) { return t.find(snp) != std::string::npos; }));
    }
    // Mode 5 selects no assembler, so not even the reference haplotype comes out.
    EXPECT_TRUE(assemble(run, {"--assemble_mode", "5"}, {}).empty());
}

// The tumor-normal callers recover dangling heads of any length: reads whose
// variant lies two bases from their start still make its haplotype, where
// the germline callers' minimum branch of four would drop it.
TEST_F(VIdevurizidaAssemblyTest, ShortDanglingHeadsJoinTheReference)
{
    const std::string& chr1 = genome.seq("chr1");
    std::vector<SamRead> reads;
    for (int i = 0; i < 5; i++) {
        SamRead r = dravolin::matchingRead(genome, "near_start_" + std::to_string(i), "chr1", P - 2, 60);
        // Reads start at P - 2, so index 2 is P. With k-mers of 10, those starting at indexes 0 to
        // 2 all contain the variant, and the first to match the reference starts at index 3. The
        // variant's branch therefore has no reference k-mer before it to hang on to.
        r.seq[2] = dravolin::otherBase(r.seq[2]);
        reads.push_back(r);
    }
    CallerRun run(dir, genome, reads);
    std::string snp = chr1.substr(P - 100, 200);
    snp[100] = dravolin::otherBase(snp[100]);
    const std::vector<std::string> texts = assemble(run, {"--assemble_mode", "0", "--kmer_sizes", "10"}, {});
    EXPECT_NE(std::find(texts.begin(), texts.end(), snp), texts.end()) << texts.size() << " haplotypes";
}

TEST_F(VIdevurizidaAssemblyTest, BitEightUsesTheSmallestKmerSize)
{
    CallerRun run(dir, genome, {});
    // The variable has to be set before the helper runs, since the messages checked below come
    // from within it.
    setenv("dbgloc", "chr1#4", 1);
    std::string err;
    // The smallest size stands in the middle of the list, so taking the first or the last one
    // would fail the check for 12.
    assemble(run, {"--assemble_mode", "9", "--kmer_sizes", "25,12,30"}, {}, &err);
    // The debug state is the process's: leave it off.
    setenv("dbgloc", "#0", 1);
    // The loci are read again while the variable still holds the off value; only then is it
    // removed.
    VIdevurizida::readDebugLoci();
    unsetenv("dbgloc");
    EXPECT_NE(err.find("minKmerSize=12 "), std::string::npos) << err;
    // The message counts from one with an inclusive end: the half-open window from 400 to 600
    // prints as 401-600.
    EXPECT_NE(err.find("extened active region chr1:401-600\n"), std::string::npos) << err;
    EXPECT_NE(err.find("haplotype after assembleReads:1\n"), std::string::npos) << err;
}

} // namespace
