/*
 * Runs a GVCFtyper inside the test process on small GVCFs and hands back the lines it emits, so
 * that a test can check one site at a time. The Typer constructor writes one compressed, indexed
 * input per sample, builds a command line over them, then sets up the algorithm and a capturing
 * engine. A site() call parses one line per input, loads the results into the engine's per-sample
 * sites and genotypes the position, and emit() appends to a list that grows over the calls. The
 * free functions at the end split such a line by FORMAT or INFO key.
 */
#ifndef VARIANT_TEST_ALGO_VCALL_GVCFTYPER_FIXTURE_H
#define VARIANT_TEST_ALGO_VCALL_GVCFTYPER_FIXTURE_H

// A GVCFtyper built outside the driver on tiny hand-written GVCFs (one
// sample each, on the two-contig ACGT reference of vcall_fixture.h), and an
// engine that hands records to the test instead of a file.

#include <getopt.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/GVCFtyper.h"
#include "algo/vcall_fixture.h"
#include "base/string_parse.h"
#include "base/text.h"
#include "readdata/VCFCache.h"
#include "test_util.h"

namespace gvcftest {

using vcalltest::dataLines;
using vcalltest::refBase;
using vcalltest::tabs;

// The text in extra lands right before the #CHROM line, so it has to be whole header lines, each
// ending in a newline.
inline std::string gvcfHeader(const std::string& sample, const std::string& extra = "")
{
    return "##fileformat=VCFv4.2\n"
           "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele\">\n"
           "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
           "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Read depth\">\n"
           "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n"
           "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
           "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Minimum DP\">\n"
           "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Likelihoods\">\n"
           "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Combined depth across samples\">\n"
           "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n"
           "##contig=<ID=chr1,length=1000>\n"
           "##contig=<ID=chr2,length=500>\n"
           "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n"
           "##GVCFBlock20-2147483647=minGQ=20(inclusive),maxGQ=2147483647(exclusive)\n" +
           extra + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + sample + "\n";
}

// Writes a bgzip-compressed, tabix-indexed GVCF; returns its path.
inline std::string writeGVCF(const ScratchDir& dir, const std::string& name, const std::string& text)
{
    const std::string plain = dir.file(name);
    spit(plain, text);
    // bgzip replaces the plain file by its .gz form, which tabix needs, so the order of the two
    // commands matters.
    shell("bgzip -f " + testutil::quoted(plain) + " && tabix -f -p vcf " + testutil::quoted(plain + ".gz"));
    return plain + ".gz";
}

class Typer {
public:
    // Captures what the engine emits, as text lines.
    class Engine : public GVCFtyper::Engine {
    public:
        using GVCFtyper::Engine::Engine;
        // Left empty so that no interval is traversed; site() drives the genotyping instead.
        void exec(uint32_t, uint32_t) override {}
        void emit(VCFRecord& rec) override
        {
            std::string line;
            rec.appendLine(line, *samples);
            // Drops the last character that appendLine() wrote, so the captured lines carry no
            // terminator.
            line.pop_back();
            lines.push_back(line);
        }
        std::vector<std::string> lines;
    };

    // One input per first record ("" for a header-only file); samples S1, S2, ...
    Typer(const std::vector<std::string>& firstRecords, const std::vector<std::string>& options = {})
        : dir("gvcftyper"), ref(dir)
    {
        run.reference = ref.fa.get();
        run.cmdline = "driver";
        std::vector<std::string> args = {"GVCFtyper"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(dir.file("out.vcf.gz"));
        for (size_t i = 0; i < firstRecords.size(); i++) {
            const std::string s = "S" + std::to_string(i + 1);
            std::string text = gvcfHeader(s);
            if (!firstRecords[i].empty())
                text += firstRecords[i] + "\n";
            args.push_back(writeGVCF(dir, "in" + std::to_string(i + 1) + ".g.vcf", text));
        }
        // The pointers lead into the strings of args, so args must be complete by now: a later
        // push_back could move them.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        // getopt keeps its position in this global, so a second Typer in the same process would
        // otherwise start scanning where the first one stopped.
        optind = 1;
        algo = std::make_unique<GVCFtyper>(run, static_cast<int>(argv.size()), argv.data());
        algo->init();
        engine = std::make_unique<Engine>(run, *algo);
        for (uint32_t i = 0; i < 1000; i++)
            bases.push_back(refBase(i)[0]);
    }
    ~Typer()
    {
        // The engine was built on *algo, so it goes first, while the algorithm is still whole.
        engine.reset();
        algo->finish();
    }

    // Genotypes 1-based POS of chr1 from one line per input ("" for none);
    // returns the lines emitted.
    std::vector<std::string> site(uint32_t pos, const std::vector<std::string>& lines)
    {
        std::vector<const VCFCache::Event*> records;
        for (const std::string& l : lines) {
            if (l.empty()) {
                records.push_back(nullptr);
                continue;
            }
            // The event is parsed from a mutable buffer, so both are kept until the Typer dies;
            // the unique_ptrs hold their addresses steady while the vectors grow.
            texts.push_back(std::make_unique<std::string>(l));
            events.push_back(std::make_unique<VCFCache::Event>());
            events.back()->parse(texts.back()->data());
            records.push_back(events.back().get());
        }
        for (size_t i = 0; i < records.size(); i++)
            engine->loadSampleSite(engine->sites[i], records[i]);
        // Lines of earlier calls stay in the list: with two already there, this call returns those
        // from index 2 on.
        const size_t before = engine->lines.size();
        engine->genotypeSite("chr1", pos - 1, engine->sites, 0, 1000, bases, noDbsnp);
        return std::vector<std::string>(engine->lines.begin() + static_cast<std::ptrdiff_t>(before),
                                        engine->lines.end());
    }

    // Declaration order matters: ref is built from dir, and run points into ref, so they outlive
    // the algorithm that uses them.
    ScratchDir dir;
    vcalltest::Reference ref;
    AlgoContext run;
    std::unique_ptr<GVCFtyper> algo;
    std::unique_ptr<Engine> engine;
    std::vector<char> bases;
    std::vector<const VCFCache::Event*> noDbsnp;
    std::vector<std::unique_ptr<std::string>> texts;
    std::vector<std::unique_ptr<VCFCache::Event>> events;
};

// FORMAT values of one sample column of an output line.
inline std::map<std::string, std::string> sampleFields(const std::string& line, size_t sample)
{
    std::vector<std::string> f = tabs(line);
    std::map<std::string, std::string> out;
    std::vector<std::string> keys, values;
    split_string(f[8], ":", keys);
    // Column 9 is the first sample, so sample counts from 0.
    split_string(f[9 + sample], ":", values);
    for (size_t i = 0; i < keys.size() && i < values.size(); i++)
        out[keys[i]] = values[i];
    return out;
}

// INFO values of an output line.
inline std::map<std::string, std::string> infoFields(const std::string& line)
{
    std::map<std::string, std::string> out;
    parse_key_values(tabs(line)[7], ";", "=", out);
    return out;
}

} // namespace gvcftest

#endif
