/*
 * Compares a call set with dbSNP and tallies SNP, indel and genotype metrics for the whole set and
 * for each sample. An engine walks both files window by window; RecordGenotypes splits a record
 * into alleles, genotype classes and depths, and VCCounter books it. Each engine hands its counts
 * over as a Result, which merge adds to the algo's totals. Ratios cannot be summed, so they are
 * derived once, in the algo's finish. The constructor opens both tables, and finish fills and
 * closes them.
 */
#include "algo/metrics/CollectVCMetrics.h"

#include <getopt.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "algo/metrics/MultiLevelMetrics.h"
#include "algo/vcf_genotype.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/errmsg.h"
#include "readdata/VCFHeader.h"

namespace {

using Event = VCFCache::Event;

// parse stores genotypeClass results directly as RecordGenotypes classes, so the two sets of
// values have to agree.
static_assert(int{RecordGenotypes::NO_CALL} == GT_NO_CALL && int{RecordGenotypes::HOM_REF} == GT_HOM_REF &&
              int{RecordGenotypes::HOM_VAR} == GT_HOM_VAR && int{RecordGenotypes::HET} == GT_HET);

const char kUsage[] = "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                      "         --algo %s [algo_options] --vcf/-v input.vcf \\\n"
                      "         --dbsnp/-d dbsnp.vcf outputPrefix\n\n";

const OptionDef kOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"vcf", 1, 'v', "Input VCF file for analysis"},
    {nullptr, 0, 0, nullptr},
};

// The columns follow the order in which VCSummaryMetrics::row writes its values; a change to one
// needs the same change in the other.
const char kSummaryTitle[] =
    "TOTAL_SNPS\tNUM_IN_DB_SNP\tNOVEL_SNPS\tFILTERED_SNPS\tPCT_DBSNP\tDBSNP_TITV\tNOVEL_TITV\t"
    "TOTAL_INDELS\tNOVEL_INDELS\tFILTERED_INDELS\tPCT_DBSNP_INDELS\tNUM_IN_DB_SNP_INDELS\t"
    "DBSNP_INS_DEL_RATIO\tNOVEL_INS_DEL_RATIO\tTOTAL_MULTIALLELIC_SNPS\t"
    "NUM_IN_DB_SNP_MULTIALLELIC\tTOTAL_COMPLEX_INDELS\tNUM_IN_DB_SNP_COMPLEX_INDELS\t"
    "SNP_REFERENCE_BIAS\tNUM_SINGLETONS";

// A decimal number at the start of [p, end); 0 when there is none.
int64_t leadingNumber(const char* p, const char* end)
{
    // A "." yields 0, which parse treats as no alternate allele in a genotype and as zero reads in
    // a depth list.
    int64_t v = 0;
    return scanDecimal(p, end, &v) ? v : 0;
}

// The n-th ':'-separated value of a sample column [s, end); empty when the
// column has fewer.
AlleleText nthValue(const char* s, const char* end, int n)
{
    // Skips n colons: in "0/1:12,9:30", n = 1 gives "12,9". The result points into the column and
    // is not copied.
    for (int i = 0; i < n; ++i) {
        const char* c = static_cast<const char*>(std::memchr(s, ':', static_cast<size_t>(end - s)));
        if (!c)
            return {end, 0};
        s = c + 1;
    }
    // The search is bounded by end, since the text of the next sample follows in the same string.
    const char* c = static_cast<const char*>(std::memchr(s, ':', static_cast<size_t>(end - s)));
    return {s, static_cast<size_t>((c ? c : end) - s)};
}

} // namespace

// ---------------------------------------------------------------- metrics

void VCSummaryMetrics::add(const VCSummaryMetrics& o)
{
    // Raw counts are summed here, while derive recomputes the novel counts and the ratios from
    // them. A new raw count has to be added to this list, or merging shards would lose it.
    totalSnps += o.totalSnps;
    numInDbSnp += o.numInDbSnp;
    filteredSnps += o.filteredSnps;
    totalIndels += o.totalIndels;
    filteredIndels += o.filteredIndels;
    numInDbSnpIndels += o.numInDbSnpIndels;
    totalMultiallelicSnps += o.totalMultiallelicSnps;
    numInDbSnpMultiallelic += o.numInDbSnpMultiallelic;
    totalComplexIndels += o.totalComplexIndels;
    numInDbSnpComplexIndels += o.numInDbSnpComplexIndels;
    numSingletons += o.numSingletons;
    refDepth += o.refDepth;
    altDepth += o.altDepth;
    novelDeletions += o.novelDeletions;
    novelInsertions += o.novelInsertions;
    novelTransitions += o.novelTransitions;
    novelTransversions += o.novelTransversions;
    knownDeletions += o.knownDeletions;
    knownInsertions += o.knownInsertions;
    knownTransitions += o.knownTransitions;
    knownTransversions += o.knownTransversions;
}

void VCSummaryMetrics::derive()
{
    // Each division below is guarded, so a ratio whose denominator is zero keeps the value it had.
    const auto ratio = [](int64_t a, int64_t b) {
        return static_cast<double>(a) / static_cast<double>(b);
    };
    novelSnps = totalSnps - numInDbSnp;
    novelIndels = totalIndels - numInDbSnpIndels;
    if (totalSnps > 0)
        pctDbsnp = static_cast<float>(numInDbSnp) / static_cast<float>(totalSnps);
    if (totalIndels > 0)
        pctDbsnpIndels = static_cast<float>(ratio(numInDbSnpIndels, totalIndels));
    // The reference share of the depth at het SNPs: 30 reference and 20 alternate reads give 0.6.
    if (refDepth + altDepth > 0)
        snpReferenceBias = ratio(refDepth, refDepth + altDepth);
    if (knownTransversions > 0)
        dbsnpTitv = ratio(knownTransitions, knownTransversions);
    if (novelTransversions > 0)
        novelTitv = ratio(novelTransitions, novelTransversions);
    if (knownDeletions > 0)
        dbsnpInsDelRatio = ratio(knownInsertions, knownDeletions);
    if (novelDeletions > 0)
        novelInsDelRatio = ratio(novelInsertions, novelDeletions);
}

std::string VCSummaryMetrics::row() const
{
    std::string out;
    char buf[64];
    // The separator is left out while the row is empty. The first column has to go through here,
    // because real puts a tab before each value.
    auto integer = [&](int64_t v) {
        std::snprintf(buf, sizeof buf, "%s%ld", out.empty() ? "" : "\t", static_cast<long>(v));
        out += buf;
    };
    auto real = [&](double v) {
        std::snprintf(buf, sizeof buf, "\t%g", v);
        out += buf;
    };
    integer(totalSnps);
    integer(numInDbSnp);
    integer(novelSnps);
    integer(filteredSnps);
    real(pctDbsnp);
    real(dbsnpTitv);
    real(novelTitv);
    integer(totalIndels);
    integer(novelIndels);
    integer(filteredIndels);
    real(pctDbsnpIndels);
    integer(numInDbSnpIndels);
    real(dbsnpInsDelRatio);
    real(novelInsDelRatio);
    real(totalMultiallelicSnps);
    real(numInDbSnpMultiallelic);
    real(totalComplexIndels);
    real(numInDbSnpComplexIndels);
    real(snpReferenceBias);
    integer(numSingletons);
    return out;
}

void VCDetailMetrics::add(const VCDetailMetrics& o)
{
    VCSummaryMetrics::add(o);
    hetCount += o.hetCount;
    homvarCount += o.homvarCount;
}

void VCDetailMetrics::derive()
{
    VCSummaryMetrics::derive();
    if (homvarCount > 0)
        hetHomvarRatio = static_cast<double>(hetCount) / static_cast<double>(homvarCount);
}

// ---------------------------------------------------------------- alleles

bool AlleleText::operator==(const AlleleText& o) const
{
    // Alleles are slices of a longer text, so the length decides where the comparison stops, not a
    // terminator.
    return length == o.length && std::memcmp(text, o.text, length) == 0;
}

void splitAlleles(const char* alt, std::vector<AlleleText>& out)
{
    out.clear();
    // An empty string still yields one empty allele, so the list has at least one entry;
    // countRecord relies on that when it takes the first. The slices point into alt, which has to
    // outlive them.
    for (const char* p = alt;;) {
        const char* c = std::strchr(p, ',');
        out.push_back({p, c ? static_cast<size_t>(c - p) : std::strlen(p)});
        if (!c)
            break;
        p = c + 1;
    }
}

int classifyAlleles(const AlleleText& ref, const std::vector<AlleleText>& alts,
                    const std::vector<uint8_t>* carried)
{
    // The classes of the alleles are combined. A record with both a SNP and an indel allele
    // therefore equals neither single class, and the comparisons in countRecord pass it over.
    int bits = 0;
    for (size_t i = 0; i < alts.size(); ++i) {
        // Without a carried list every allele is judged, as for dbSNP records, whose genotypes are
        // not consulted.
        if (carried && !(*carried)[i])
            continue;
        const AlleleText& a = alts[i];
        // A missing allele or one equal to REF adds no class; a record with nothing else returns 0
        // and is not counted.
        if ((a.length == 1 && a.text[0] == '.') || a == ref)
            continue;
        const char first = a.length ? a.text[0] : 0, last = a.length ? a.text[a.length - 1] : 0;
        // Symbolic forms are sorted out before lengths are compared, since the length of "<DEL>"
        // says nothing about the sequence and would make it an indel.
        if (a.length >= 3 && ((first == '<' && last == '>') || (first == '.' && last == '.'))) {
            bits |= ALLELE_SYMBOLIC;
            continue;
        }
        // A breakend: its mate's position in brackets of either kind.
        if (std::memchr(a.text, '[', a.length) || std::memchr(a.text, ']', a.length)) {
            bits |= ALLELE_SYMBOLIC;
            continue;
        }
        // With equal lengths above one the allele is an MNP even if a single base differs, as in
        // AC to AT.
        if (a.length != ref.length)
            bits |= ALLELE_INDEL;
        else
            bits |= a.length == 1 ? ALLELE_SNP : ALLELE_MNP;
    }
    return bits;
}

bool isTransition(const AlleleText& ref, const AlleleText& alt)
{
    // A to G is a transition, A to C is not; countRecord books a SNP that fails this test as a
    // transversion.
    if (ref.length != 1 || alt.length != 1)
        return false;
    const char r = ref.text[0], a = alt.text[0];
    return (r == 'A' && a == 'G') || (r == 'G' && a == 'A') || (r == 'C' && a == 'T') ||
           (r == 'T' && a == 'C');
}

int RecordGenotypes::parse(const Event& ev, size_t nSamples)
{
    // Overwrites all that the previous record left behind. The alleles point into the event's
    // text, so they are usable no longer than that text is.
    const char* refText = ev.has(Event::REF) ? ev.column(Event::REF) : "";
    ref = {refText, std::strlen(refText)};
    splitAlleles(ev.has(Event::ALT) ? ev.column(Event::ALT) : "", alts);
    carried.assign(alts.size(), 0);
    classes.assign(nSamples, NO_CALL);
    depths.resize(nSamples);
    // A single zero stands for "no depths": countRecord wants at least two values and so skips
    // such a sample.
    for (auto& d : depths)
        d.assign(1, 0);

    // Where GT and AD sit among the FORMAT keys.
    int gt = -1, ad = -1;
    // Positions count from 0 and -1 means absent: "GT:AD:DP" gives gt = 0 and ad = 1. The first of
    // a repeated key wins.
    if (ev.has(Event::SAMPLE)) {
        int k = 0;
        for (const char* p = ev.column(Event::FORMAT); *p; ++k) {
            const char* c = std::strchr(p, ':');
            const size_t n = c ? static_cast<size_t>(c - p) : std::strlen(p);
            if (n == 2 && p[0] == 'G' && p[1] == 'T' && gt < 0)
                gt = k;
            else if (n == 2 && p[0] == 'A' && p[1] == 'D' && ad < 0)
                ad = k;
            if (!c)
                break;
            p = c + 1;
        }
    }
    hasGenotypes = gt >= 0 && nSamples > 0;
    // Without GT all alleles are taken as carried, so the returned class describes the whole
    // record. countRecord still leaves it out, as hasGenotypes is false.
    if (gt < 0) {
        std::fill(carried.begin(), carried.end(), 1);
        return classifyAlleles(ref, alts, &carried);
    }

    const char* s = ev.column(Event::SAMPLE);
    // If the line has fewer columns than samples, the loop ends early and the remaining samples
    // stay no-calls.
    for (size_t i = 0; i < nSamples && s; ++i) {
        const char* tab = std::strchr(s, '\t');
        const char* end = tab ? tab : s + std::strlen(s);
        const AlleleText v = nthValue(s, end, gt);
        // Every allele number named carries its allele.
        for (const char* p = v.text; p <= v.text + v.length;) {
            // Phased and unphased genotypes split alike: "1|2" marks the first and second ALT as
            // carried.
            const char* q = p;
            while (q < v.text + v.length && *q != '/' && *q != '|')
                ++q;
            const int64_t n = leadingNumber(p, q);
            // Reference (0), missing (read as 0) and numbers beyond the ALT list mark nothing.
            if (n >= 1 && static_cast<uint64_t>(n) <= alts.size())
                carried[static_cast<size_t>(n - 1)] = 1;
            // At the last piece q is the end, so this step goes beyond it and ends the loop.
            p = q + 1;
        }
        const int cls = genotypeClass(v.text, v.text + v.length);
        // GT_OTHER is folded into no-call, so such a sample counts neither as het nor as hom-var.
        classes[i] = static_cast<uint8_t>(cls == GT_OTHER ? GT_NO_CALL : cls);
        if (ad >= 0) {
            const AlleleText d = nthValue(s, end, ad);
            std::vector<int64_t>& out = depths[i];
            // Drops the placeholder zero. "12,9" then gives 12 and 9, while "." gives one zero,
            // which is again too few to be used.
            out.clear();
            for (const char* p = d.text; p <= d.text + d.length;) {
                const char* q = static_cast<const char*>(
                    std::memchr(p, ',', static_cast<size_t>(d.text + d.length - p)));
                if (!q)
                    q = d.text + d.length;
                out.push_back(leadingNumber(p, q));
                p = q + 1;
            }
        }
        s = tab ? tab + 1 : nullptr;
    }
    // Alleles that no sample carries have no say in the class. With REF A, ALT "G,ATT" and 0/1 as
    // the one genotype, the record is a SNP, though alts still holds two entries.
    return classifyAlleles(ref, alts, &carried);
}

// ---------------------------------------------------------------- counting

void VCCounter::clear()
{
    summary = VCSummaryMetrics();
    // The entries are zeroed but their number stays, because it tells parse how many samples to
    // read.
    std::fill(samples.begin(), samples.end(), VCDetailMetrics());
}

// Adds one to a summary field and to the same field of each sample that is het or hom-var. It
// reads the classes left by the latest parse, so it has to run after parse for the same record.
template <class T>
void VCCounter::count(T VCSummaryMetrics::*field)
{
    summary.*field += 1;
    for (size_t i = 0; i < samples.size(); ++i)
        if (g_.classes[i] == RecordGenotypes::HET || g_.classes[i] == RecordGenotypes::HOM_VAR)
            samples[i].*field += 1;
}

void VCCounter::countRecord(const Event& ev, bool knownSnp, bool knownIndel)
{
    using M = VCSummaryMetrics;
    // Passing samples.size() gives classes and depths one entry per counter, so one index serves
    // all three.
    const int cls = g_.parse(ev, samples.size());
    if (cls == 0 || !g_.hasGenotypes ||
        std::all_of(g_.classes.begin(), g_.classes.end(),
                    [](uint8_t c) { return c == RecordGenotypes::HOM_REF; }))
        return;
    const char* filter = ev.has(Event::FILTER) ? ev.column(Event::FILTER) : "";
    // PASS and "." go on. Other records add at most to the filtered counts and leave genotypes,
    // singletons and dbSNP matches untouched.
    if (std::strcmp(filter, "PASS") != 0 && std::strcmp(filter, ".") != 0) {
        if (cls == ALLELE_SNP)
            count(&M::filteredSnps);
        else if (cls == ALLELE_INDEL)
            count(&M::filteredIndels);
        return;
    }

    // Sums one per het and two per hom-var sample. A total of 1 therefore means a single het
    // sample, and lastHet is that sample; two hets give 2 and are no singleton. This happens
    // before the split by class, so MNPs and mixed records take part too.
    int64_t s = 0;
    size_t lastHet = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (g_.classes[i] == RecordGenotypes::HET) {
            ++samples[i].hetCount;
            ++s;
            lastHet = i;
        } else if (g_.classes[i] == RecordGenotypes::HOM_VAR) {
            ++samples[i].homvarCount;
            s += 2;
        }
    }
    if (s == 1) {
        ++summary.numSingletons;
        ++samples[lastHet].numSingletons;
    }

    const size_t nalt = g_.alts.size();
    const AlleleText& ref = g_.ref;
    const AlleleText& alt = g_.alts[0];
    // The class comes from carried alleles but nalt from the whole ALT column, so a SNP record
    // with an extra uncarried ALT goes to the multiallelic branch.
    if (cls == ALLELE_SNP && nalt == 1) {
        count(&M::totalSnps);
        if (knownSnp) {
            count(&M::numInDbSnp);
            count(isTransition(ref, alt) ? &M::knownTransitions : &M::knownTransversions);
        } else {
            count(isTransition(ref, alt) ? &M::novelTransitions : &M::novelTransversions);
        }
        for (size_t i = 0; i < samples.size(); ++i) {
            const std::vector<int64_t>& ad = g_.depths[i];
            // Only hets are used: both alleles are expected there in similar depth, while a
            // homozygous sample would skew the reference share. The first two depths are those of
            // REF and the single ALT.
            if (g_.classes[i] != RecordGenotypes::HET || ad.size() < 2)
                continue;
            samples[i].refDepth += ad[0];
            samples[i].altDepth += ad[1];
            summary.refDepth += ad[0];
            summary.altDepth += ad[1];
        }
    } else if (cls == ALLELE_SNP) {
        // Multiallelic SNPs stay out of totalSnps and of the transition and transversion counts,
        // which need one ALT.
        count(&M::totalMultiallelicSnps);
        if (knownSnp)
            count(&M::numInDbSnpMultiallelic);
    } else if (cls == ALLELE_INDEL && nalt == 1 && ref.length > 0 && alt.length > 0 &&
               ref.text[0] == alt.text[0] && (ref.length == 1 || alt.length == 1)) {
        // A simple indel shares its first base with REF and has one side of length 1. A to ATG is
        // an insertion and ATG to A a deletion; ATG to AT has neither side of length 1 and falls
        // to the complex branch.
        const bool insertion = ref.length == 1;
        count(&M::totalIndels);
        if (knownIndel) {
            count(&M::numInDbSnpIndels);
            count(insertion ? &M::knownInsertions : &M::knownDeletions);
        } else {
            count(insertion ? &M::novelInsertions : &M::novelDeletions);
        }
    } else if (cls == ALLELE_INDEL) {
        // What is left of the indels: several ALTs, a different first base, or both alleles longer
        // than one base.
        count(&M::totalComplexIndels);
        if (knownIndel)
            count(&M::numInDbSnpComplexIndels);
    }
}

// ---------------------------------------------------------------- algo

class CollectVCMetrics::Result : public Algo::Result {
public:
    VCSummaryMetrics summary;
    std::vector<VCDetailMetrics> samples;
};

// Counts the records of one shard. init selects the contig and clears the counters, exec is run on
// windows of it, and finish passes the counts on.
class CollectVCMetrics::Engine : public Algo::Engine {
public:
    Engine(AlgoContext& ctx, CollectVCMetrics& algo)
        : Algo::Engine(ctx, algo), calls_(algo.calls()), dbsnp_(algo.dbsnp()),
          counter_(algo.sampleNames().size())
    {
    }

    void init() override
    {
        Algo::Engine::init();
        calls_.setContig(ctx_->shard.contig);
        dbsnp_.setContig(ctx_->shard.contig);
        counter_.clear();
    }

    void exec(uint32_t start, uint32_t end) override
    {
        fetch_start_ = end;
        // Each record once: in the window holding its start, or in a
        // region's first window for those that start before it.
        const uint32_t low = ownReadsFrom(start);
        calls_.advance(start, end);
        events_.clear();
        calls_.getEvents(start, end, events_);
        own_.clear();
        // The lookup start moves back to the earliest counted record: for a window from 1000 with
        // a record at 990, dbSNP is read from 990.
        uint32_t from = start;
        for (const Event* e : events_) {
            if (static_cast<uint32_t>(e->start) < low)
                continue;
            own_.push_back(e);
            from = std::min(from, static_cast<uint32_t>(e->start));
        }
        // With no record to look up, dbSNP is not read for this window.
        if (own_.empty())
            return;
        // dbSNP from the first record's start, so that a record starting
        // before the window is looked up at its own position.
        dbsnp_.advance(from, end);
        known_.clear();
        dbsnp_.getEvents(from, end, known_);
        // Each dbSNP record is classified once here, not again for every call it is compared with.
        knownClass_.clear();
        for (const Event* k : known_) {
            splitAlleles(k->has(Event::ALT) ? k->column(Event::ALT) : "", alts_);
            const char* ref = k->has(Event::REF) ? k->column(Event::REF) : "";
            knownClass_.push_back(classifyAlleles({ref, std::strlen(ref)}, alts_));
        }
        for (const Event* e : own_) {
            bool snp = false, indel = false;
            for (size_t i = 0; i < known_.size(); ++i) {
                const Event* k = known_[i];
                // Stopping early relies on the dbSNP records coming in order of start.
                if (k->start > e->start)
                    break;
                if (k->start == e->start) {
                    // A match goes by position and class, not by allele: a dbSNP A to G also makes
                    // a call A to T at that position known.
                    snp |= knownClass_[i] == ALLELE_SNP;
                    indel |= knownClass_[i] == ALLELE_INDEL;
                } else if (k->end > e->start) {
                    // An earlier dbSNP indel that reaches past the call's start makes an indel
                    // there known too: one with start 100 and end 104 covers a call at 102, but
                    // not one at 104. A SNP needs the same start.
                    indel |= knownClass_[i] == ALLELE_INDEL;
                }
            }
            counter_.countRecord(*e, snp, indel);
        }
    }

    Algo::Result* finish() override
    {
        // merge takes ownership of this object. The counters are cleared after the copy, so
        // nothing is handed over twice.
        auto* r = new Result;
        r->summary = counter_.summary;
        r->samples = counter_.samples;
        counter_.clear();
        return r;
    }

private:
    VCFCache calls_, dbsnp_;
    VCCounter counter_;
    std::vector<const Event*> events_, own_, known_;
    // Parallel to known_: entry i is the class of known_[i].
    std::vector<int> knownClass_;
    std::vector<AlleleText> alts_;
};

CollectVCMetrics::CollectVCMetrics(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    // A help run leaves here with no file opened, which finish later detects.
    if (printHelp(parser, kUsage))
        return;
    // Before parsing: the scanner permutes argv.
    const std::string header = ReadMetricsAlgo::headerLine(ctx.cmdline, argc, argv);
    int row = -1;
    int c;
    // A long option returns 0 and is mapped to its short letter, so both spellings share one path.
    // If an option is repeated, the last path stays.
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        if (c == 0)
            c = kOptions[row].letter;
        if (c != 'd' && c != 'v')
            throw InvalidArgument(name_ + ": unknown option");
        (c == 'd' ? dbsnpPath_ : vcfPath_) = optarg;
        if (!check_vcf_file(ctx.reference, optarg, 1))
            throw InvalidArgument(name_ + ": Contigs in vcf " + optarg +
                                  " are not compatible with reference");
    }
    // After parsing, optind is the first argument that is not an option: the output prefix, of
    // which there has to be exactly one.
    if (optind >= argc)
        throw InvalidArgument(name_ + ": missing output file");
    if (argc - optind > 1)
        throw InvalidArgument(name_ + ": extra argument after output");
    if (!ctx.reference)
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing reference", name_.c_str()));
    // The inputs before any output exists: a run that cannot start leaves
    // nothing behind.
    if (dbsnpPath_.empty())
        throw InvalidArgument(name_ + ": no reference dbSNP file");
    if (vcfPath_.empty())
        throw InvalidArgument(name_ + ": no vcf file for analysis");
    if (ctx.files) {
        ctx.files->addInput(vcfPath_, "call set");
        ctx.files->addInput(dbsnpPath_, "dbSNP file");
    }
    calls_ = std::make_unique<VCFCache>(vcfPath_, GenomeIndex::Param());
    dbsnp_ = std::make_unique<VCFCache>(dbsnpPath_, GenomeIndex::Param());
    VCFHeader vcfHeader;
    calls_->readHeader(vcfHeader);
    // The header's sample order fixes the index used by the counters, the merged details and the
    // names in the detail table.
    samples_ = vcfHeader.samples;

    const std::string prefix = argv[optind];
    // The command line is written as soon as a table is opened, so it precedes the column titles
    // that finish adds.
    auto open = [&](const std::string& path, MetricsFile& out) {
        declareOutput(path);
        out.open(path, name_, name_ + ": cannot open file ");
        std::fprintf(out.file(), "%s\n", header.c_str());
    };
    open(prefix + ".variant_calling_summary_metrics", summaryOut_);
    open(prefix + ".variant_calling_detail_metrics", detailOut_);
}

// Unfinished tables are not left behind: the outputs remove their
// temporaries.
CollectVCMetrics::~CollectVCMetrics() = default;

void CollectVCMetrics::init()
{
    if (ctx_->mode == MODE_HELP)
        return;
    Algo::init();
    // Sized before any merge, because merge adds by index and ignores entries beyond this length.
    details_.assign(samples_.size(), VCDetailMetrics());
}

Algo::Engine* CollectVCMetrics::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

void CollectVCMetrics::merge(const ShardRecord*, Algo::Result* result)
{
    // The result is owned from here on and freed on each way out; a null one adds nothing.
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r)
        return;
    summary_.add(r->summary);
    for (size_t i = 0; i < details_.size() && i < r->samples.size(); ++i)
        details_[i].add(r->samples[i]);
}

void CollectVCMetrics::writeTable(MetricsFile& out, const std::string& text)
{
    std::fputs(text.c_str(), out.file());
    out.close();
}

void CollectVCMetrics::finish()
{
    // Neither table is written unless both were opened, which covers the help run.
    if (!summaryOut_.isOpen() || !detailOut_.isOpen())
        return;
    // By now the shard counts have to be merged, as the ratios are taken from the totals.
    summary_.derive();
    writeTable(summaryOut_,
               std::string(kSummaryTitle) + "\n" + summary_.row() + "\n\n");
    std::string detail = std::string("SAMPLE_ALIAS\tHET_HOMVAR_RATIO\t") + kSummaryTitle + "\n";
    char buf[64];
    for (size_t i = 0; i < details_.size(); ++i) {
        details_[i].derive();
        // The ratio stands between the sample name and the summary columns, matching the two
        // titles put before kSummaryTitle.
        std::snprintf(buf, sizeof buf, "\t%g\t", details_[i].hetHomvarRatio);
        detail += samples_[i] + buf + details_[i].row() + "\n";
    }
    writeTable(detailOut_, detail + "\n");
    calls_.reset();
    dbsnp_.reset();
}

REGISTER_ALGO(CollectVCMetrics, "CollectVCMetrics", "CollectVCMetrics", kOptions);
