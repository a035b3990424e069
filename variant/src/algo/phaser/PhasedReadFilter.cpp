/*
 * Wraps ReadPhaser as a read filter: option text goes in, and apply returns the read itself, a
 * tagged copy, or null for a read to drop. The calls must come in the order parse, init, apply,
 * because parse opens the VCF cache, init checks it against the BAM contigs and builds the phaser
 * on it, and apply uses that phaser without testing it. A clone gets its own cache and phaser and
 * so needs no init.
 */
#include "algo/phaser/PhasedReadFilter.h"

#include <cstdio>
#include <map>
#include <string>

#include "algo/phaser/ReadPhaser.h"
#include "base/Assert.h"
#include "base/RunFiles.h"
#include "base/string_parse.h"
#include "base/text.h"
#include "readdata/BamHeader.h"
#include "readdata/VCFCache.h"

REGISTER_READ_FILTER(PhasedReadFilter, "PhasedReadFilter", "PhasedReadFilter");

PhasedReadFilter::PhasedReadFilter(const char* name) : ReadFilter(name) {}

// The phaser reads through the cache: it goes first.
PhasedReadFilter::~PhasedReadFilter()
{
    phaser_.reset();
    vcfcache_.reset();
}

void PhasedReadFilter::printHelp(const char* name)
{
    std::fprintf(stderr, "%s option:\n", name);
    std::fprintf(stderr, "\n  --read_filter %s,phased_vcf=STRING,phase_select=INT\n", name);
    std::fprintf(stderr, "\n");
}

// Goes through all the options even after a bad one, so that one run can report several mistakes,
// and then returns false. The options sit in a map, so they are handled in key order, not in the
// order typed.
bool PhasedReadFilter::parse(const char* text)
{
    const char* label = name.c_str();
    if (!text) {
        std::fprintf(stderr, "%s: missing option phased_vcf\n", label);
        return false;
    }
    std::map<std::string, std::string> kv;
    parse_key_values(text, ",", "=", kv);
    // Cleared first because phases are ORed in below; a mask still 0 after parsing selects tagging
    // instead of dropping.
    phaseSelectMask = 0;
    phaseTag[0] = 'H';
    phaseTag[1] = 'P';
    bool ok = true;
    for (const auto& [key, value] : kv) {
        if (key == "phased_vcf") {
            RunFiles::instance().addInput(value, "phased VCF");
            vcfcache_ = std::make_unique<VCFCache>(value, GenomeIndex::Param());
        } else if (key == "phase_select") {
            // The tag must have exactly two characters: tag:XY has size 6 and sets X and Y, tag:X
            // is refused, and a bare tag keeps HP.
            if (value.compare(0, 3, "tag") == 0) {
                if (value.size() == 6 && value[3] == ':') {
                    phaseTag[0] = value[4];
                    phaseTag[1] = value[5];
                } else if (value.size() >= 4) {
                    std::fprintf(stderr, "%s: wrong format for phase_select=tag:TAG (default : HP)\n", label);
                    ok = false;
                }
                continue;
            }
            // Phases joined by '+'; the list ends at the first bad one.
            for (size_t from = 0;;) {
                // For 1+2 the first piece sets bit 1, from moves to 2, and the second piece sets
                // bit 2, which gives mask 6.
                const size_t plus = value.find('+', from);
                const std::string number = value.substr(from, plus == std::string::npos ? plus : plus - from);
                int64_t phase = 0;
                if (parse_integer(number.c_str(), 0, INT64_MIN, INT64_MAX, phase) != 0) {
                    std::fprintf(stderr, "%s: Invalid phase_select %s\n", label, value.c_str());
                    ok = false;
                    break;
                }
                // The mask has 32 bits, and a shift outside 0 to 31 would be undefined.
                if (phase < 0 || phase >= 32) {
                    std::fprintf(stderr, "%s: Invalid phase %lld\n", label, static_cast<long long>(phase));
                    ok = false;
                    break;
                }
                phaseSelectMask |= 1u << phase;
                if (plus == std::string::npos)
                    break;
                from = plus + 1;
            }
        } else if (key == "dbg") {
            debug = true;
        } else {
            std::fprintf(stderr, "%s: Unknown option %s\n", label, key.c_str());
            ok = false;
        }
    }
    if (!kv.count("phased_vcf")) {
        std::fprintf(stderr, "%s: missing option phased_vcf\n", label);
        return false;
    }
    return ok;
}

bool PhasedReadFilter::init(BamHeader* header, FAHandle*, thread_coop*)
{
    const std::vector<Contig> contigs = header->contigs;
    std::map<std::string, int> nameMap;
    // emplace does not overwrite, so a contig name that occurs twice keeps its first index.
    for (size_t i = 0; i < contigs.size(); ++i)
        nameMap.emplace(contigs[i].name, static_cast<int>(i));
    VASSERT_TEXT(!phaser_, "!phaser");
    VASSERT_TEXT(vcfcache_, "vcfcache");
    if (!vcfcache_->checkHeader(contigs, nameMap, false)) {
        std::fprintf(stderr, "%s: contigs in phased vcf are not compatible with the bam/cram input\n",
                     name.c_str());
        return false;
    }
    // The phaser only borrows the cache, so the cache has to outlive it.
    phaser_ = std::make_unique<ReadPhaser>(phaseSelectMask, phaseTag, vcfcache_.get(), debug);
    return true;
}

ReadFilter* PhasedReadFilter::clone(FAHandle*)
{
    auto copy = std::make_unique<PhasedReadFilter>(name.c_str());
    copy->phaseSelectMask = phaseSelectMask;
    copy->phaseTag[0] = phaseTag[0];
    copy->phaseTag[1] = phaseTag[1];
    copy->debug = debug;
    copy->ownRead = ownRead;
    copy->vcfcache_ = std::make_unique<VCFCache>(*vcfcache_);
    // Built on the copy's cache, not on this filter's: the phaser moves its cache along with its
    // own site window.
    copy->phaser_ = std::make_unique<ReadPhaser>(phaseSelectMask, phaseTag, copy->vcfcache_.get(), debug);
    return copy.release();
}

Read* PhasedReadFilter::apply(Read* r)
{
    return phaser_->phaseRead(r);
}
