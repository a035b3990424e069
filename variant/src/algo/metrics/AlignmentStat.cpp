/*
 * Gathers alignment summary metrics: read and base totals, mismatches, indels, chimeras, adapter
 * reads and bad sequencing cycles. The algorithm's constructor registers a builder that holds the
 * adapter k-mers, and the metrics it creates test reads against them. handleRead() sorts a read by
 * its flags and adds to raw counters, merge() adds up the counters of two metrics, and finalize()
 * derives the rates from the sums. It must therefore run after the last merge and before the text
 * output, which prints both kinds of value.
 */
#include "algo/metrics/AlignmentStat.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "algo/metrics/histogram_median.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "readdata/bam_record.h"

namespace {

const char kUsage[] = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s [algo_options] aln_metrics.txt\n\n";

const OptionDef kOptions[] = {
    {"adapter_seq", 1, 0, "Comma separated list of adapters\n(default: 6 illumina adapters)"},
    {nullptr, 0, 0, nullptr},
};

const char* const kDefaultAdapters[] = {
    "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
    "AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG",
    "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
    "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACNNNNNNNNATCTCGTATGCCGTCTTCTGCTTG",
    "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
    "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG",
};

constexpr size_t kKmer = 16;
constexpr int kMinMapq = 20;
constexpr int kMinBaseQual = 20;
// Share of all counted reads that must have a mismatch or no-call at a cycle for finalize() to
// call the cycle bad.
constexpr double kBadCycleFraction = 0.8;

// The pieces of a comma-separated list, empty ones kept; none for "".
std::vector<std::string> splitCommas(const std::string& text)
{
    std::vector<std::string> out;
    if (text.empty())
        return out;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        // With no comma left, comma is npos and the count is huge, so substr() stops at the end of
        // the text. "A,,C" gives "A", "" and "C", and "A," gives "A" and "".
        out.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos)
            return out;
        start = comma + 1;
    }
}

std::string reverseComplement(const std::string& s)
{
    std::string rc(s.rbegin(), s.rend());
    // Whatever is not an upper-case A, C, G or T turns into N, lower-case bases included: "AACN"
    // becomes "NGTT".
    for (char& c : rc)
        c = c == 'A' ? 'T' : c == 'T' ? 'A' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'N';
    return rc;
}

bool isNoCall(char b)
{
    return b == '.' || b == 'N' || b == 'n';
}

// Equal, or equal once lower case is folded to upper case.
bool sameBase(uint8_t a, uint8_t b)
{
    if (a == b)
        return true;
    if (a > 'Z')
        a = static_cast<uint8_t>(a - 32);
    if (b > 'Z')
        b = static_cast<uint8_t>(b - 32);
    return a == b;
}

// Sequencing cycle (1-based) of stored base i.
int cycleOf(const Read& read, int32_t i)
{
    // A reverse-strand read is stored reverse-complemented, so its last stored base was sequenced
    // first: with 100 bases, i = 99 is cycle 1 and i = 0 is cycle 100.
    return (read.flag & 0x10) ? read.len - i : i + 1;
}

// Returns null when the read lacks the tag. The cast is unchecked, so the read must really be a
// BAMRead.
const uint8_t* aux(Read& read, const char tag[2])
{
    return bam1_aux_find(&static_cast<BAMRead&>(read).bam, tag);
}

} // namespace

AlignmentStat::AlignmentStat(AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0])
{
    std::vector<std::string> adapters(std::begin(kDefaultAdapters), std::end(kDefaultAdapters));
    quoteEmptyArguments_ = true;
    auto option = [&](int c, int, const OptionParser& parser) {
        if (c != 0)
            throw InvalidArgument(name_ + ": invalid option " + static_cast<char>(c));
        // The given list replaces the default adapters instead of extending them. An empty text
        // leaves no adapters and hence no k-mers, and then no read counts as an adapter read.
        adapters = splitCommas(parser.text() ? parser.text() : "");
    };
    if (!parseCommandLine(argc, argv, kUsage, kOptions, option))
        return;
    addFactory(std::make_unique<MultiCategroyAlignmentSummaryMetricBuilder>(adapters));
}

// ---------------------------------------------------------------- builder

AlignmentSummaryMetricBuilder::AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters)
{
    // The set drops k-mers shared by several adapters; the default list repeats one sequence three
    // times. An adapter of 20 bases yields 5 windows, and one shorter than 16 yields none.
    std::set<std::string> kmers;
    for (const std::string& a : adapters)
        for (size_t i = 0; i + kKmer <= a.size(); ++i) {
            const std::string k = a.substr(i, kKmer);
            // matchesAdapter() forgives one difference, and an N in a k-mer differs from any
            // called base. One N uses up that allowance; with two, a read of called bases could
            // never match.
            if (std::count(k.begin(), k.end(), 'N') > 1)
                continue;
            kmers.insert(k);
            kmers.insert(reverseComplement(k));
        }
    kmers_.assign(kmers.begin(), kmers.end());
    // The metrics reach the k-mers through this pointer, so the builder has to outlive them and
    // kmers_ has to stay in place.
    settings_.adapterKmers = &kmers_;
}

ReadMetrics* AlignmentSummaryMetricBuilder::create() const
{
    return new AlignmentSummaryMetric(settings_);
}

// ---------------------------------------------------------------- metric

bool AlignmentSummaryMetric::matchesAdapter(const char* bases, int32_t len,
                                            const std::vector<std::string>& kmers)
{
    if (len < static_cast<int32_t>(kKmer))
        return false;
    // The read's first 16 stored bases are compared with each k-mer, with no search further along
    // the read. The inner loop stops at the second difference, and the first k-mer with at most
    // one ends the search.
    for (const std::string& k : kmers) {
        int diff = 0;
        for (size_t j = 0; j < kKmer && diff <= 1; ++j)
            diff += bases[j] != k[j];
        if (diff <= 1)
            return true;
    }
    return false;
}

void AlignmentSummaryMetric::handleRead(Read& read, const std::string& ref, uint32_t refStart)
{
    const uint16_t flag = read.flag;
    // Secondary and supplementary records repeat a read that has its own primary record, so they
    // are left out of even the total.
    if (flag & (0x100 | 0x800))
        return;
    const int32_t len = std::max(read.len, 0);
    ++c_.totalReads;
    c_.readBases += len;
    // A read that failed quality control adds to the total, the base sum and the no-call cycles,
    // but to none of the counters below.
    if (flag & 0x200) {
        countNoCalls(read);
        return;
    }
    ++c_.pfReads;
    const uint8_t* xn = aux(read, "XN");
    if (xn && bam1_aux2i(xn) == 1)
        ++c_.pfNoiseReads;
    // The adapter test is made for unmapped reads alone, whereas finalize() divides its count by
    // all reads that passed quality control.
    if (flag & 0x4) {
        if (len > 0 && matchesAdapter(read.bases(), len, *settings_->adapterKmers))
            ++c_.adapterReads;
        countNoCalls(read);
        return;
    }
    ++c_.pfAlignedReads;
    if (!(flag & 0x10))
        ++c_.pfPositiveStrandReads;
    countChimera(read);
    countAlignedBases(read, ref, refStart);
}

void AlignmentSummaryMetric::countChimera(Read& read)
{
    const uint16_t flag = read.flag;
    const bool hasSA = aux(read, "SA") != nullptr;
    // 0x1 is paired and 0x8 is mate unmapped, so the masked value is 0x1 just for a pair with both
    // ends aligned; 0x9 means the mate is not.
    if ((flag & 0x9) != 0x1) {
        // Unpaired, or the mate is not aligned: only a split alignment tells.
        if (read.mapq >= kMinMapq) {
            ++c_.chimeraCandidates;
            c_.chimeras += hasSA;
        }
        return;
    }
    ++c_.readsAlignedInPairs;
    const uint8_t* mq = aux(read, "MQ");
    // With an MQ tag, both ends need a mapping quality of 20 or more. Without the tag the pair is
    // a candidate whatever the read's own quality.
    if (mq && !(read.mapq >= kMinMapq && bam1_aux2i(mq) >= kMinMapq))
        return;
    ++c_.chimeraCandidates;
    // Either sign alone makes the pair chimeric: too large an insert, different contigs, both ends
    // on the same strand, a split alignment, or ends that do not face each other. For the last, a
    // forward read needs a positive insert size, and a reverse read a mate that starts before the
    // read's end.
    const bool reverse = flag & 0x10;
    // Contig numbers of reads from the read source are those of the merged
    // header: equal numbers, equal contigs.
    const bool chimeric =
        std::llabs(static_cast<long long>(read.isize)) > settings_->maxInsertSize ||
        read.tid != read.mtid || reverse == bool(flag & 0x20) || hasSA ||
        (reverse ? read.mpos >= read.end : read.isize <= 0);
    c_.chimeras += chimeric;
}

void AlignmentSummaryMetric::countAlignedBases(Read& read, const std::string& ref, uint32_t refStart)
{
    const bool hq = read.mapq >= kMinMapq;
    if (hq)
        ++c_.pfHqAlignedReads;
    const char* bases = read.bases();
    const uint8_t* quals = read.quals();
    const uint32_t refEnd = refStart + static_cast<uint32_t>(ref.size());
    int64_t hqMismatches = 0;
    // Makes room for the read's cycles before the loop below indexes the counters by them.
    reserveCycles(read.len);
    BlockIter it;
    // Cutting the walk at refEnd keeps ref[r - refStart] inside the string when the read runs past
    // the loaded reference. The start is not cut, so refStart must not lie beyond the read's first
    // position.
    Read::initBlockIter(&read, &it, read.pos, std::min(read.end, refEnd), BLOCK_ALIGNED);
    while (Read::nextBlock(&read, &it)) {
        for (uint32_t r = it.rbeg, j = it.qbeg; r < it.rend && j < static_cast<uint32_t>(read.len);
             ++r, ++j) {
            const char b = bases[j];
            const bool mismatch = !sameBase(static_cast<uint8_t>(b),
                                            static_cast<uint8_t>(ref[r - refStart]));
            ++c_.pfAlignedBases;
            c_.mismatches += mismatch;
            if (hq) {
                ++c_.pfHqAlignedBases;
                // 255: the read carries no qualities.
                c_.pfHqAlignedQ20Bases += quals[j] >= kMinBaseQual && quals[j] != kNoQuality;
                hqMismatches += mismatch;
            }
            // A base that is both a mismatch and a no-call adds one to its cycle, not two. An N
            // facing an N in the reference is no mismatch but still counts here.
            if (mismatch || isNoCall(b))
                ++badCycleCounts_[cycleOf(read, static_cast<int32_t>(j))];
        }
    }
    // Every aligned read that passed quality control gets an entry. For one below the mapping
    // quality limit hqMismatches stays 0, so it enters the median as a zero and adds nothing to
    // the high-quality error sum.
    ++hqMismatchHistogram_[hqMismatches];
    // This walk needs no reference bases and so covers the whole alignment. Each block is one
    // event whatever its length: a deletion of five bases counts once.
    Read::initBlockIter(&read, &it, read.pos, read.end, BLOCK_INSERTION | BLOCK_DELETION);
    while (Read::nextBlock(&read, &it))
        ++c_.indelEvents;
}

void AlignmentSummaryMetric::countNoCalls(Read& read)
{
    if (read.len <= 0)
        return;
    const char* bases = read.bases();
    reserveCycles(read.len);
    for (int32_t i = 0; i < read.len; ++i)
        if (isNoCall(bases[i]))
            ++badCycleCounts_[cycleOf(read, i)];
}

void AlignmentSummaryMetric::merge(const ReadMetrics& other)
{
    // The cast is unchecked: the other metric must be of this same class. Derived values are not
    // merged, since rates cannot be added; finalize() recomputes them from the summed counters.
    const auto& o = static_cast<const AlignmentSummaryMetric&>(other);
    const Counts& b = o.c_;
    c_.totalReads += b.totalReads;
    c_.readBases += b.readBases;
    c_.pfReads += b.pfReads;
    c_.pfNoiseReads += b.pfNoiseReads;
    c_.adapterReads += b.adapterReads;
    c_.pfAlignedReads += b.pfAlignedReads;
    c_.pfPositiveStrandReads += b.pfPositiveStrandReads;
    c_.readsAlignedInPairs += b.readsAlignedInPairs;
    c_.chimeraCandidates += b.chimeraCandidates;
    c_.chimeras += b.chimeras;
    c_.pfHqAlignedReads += b.pfHqAlignedReads;
    c_.pfAlignedBases += b.pfAlignedBases;
    c_.pfHqAlignedBases += b.pfHqAlignedBases;
    c_.pfHqAlignedQ20Bases += b.pfHqAlignedQ20Bases;
    c_.mismatches += b.mismatches;
    c_.indelEvents += b.indelEvents;
    // The two metrics may have seen different read lengths, so this side grows to the longer one
    // before the addition.
    if (badCycleCounts_.size() < o.badCycleCounts_.size())
        badCycleCounts_.resize(o.badCycleCounts_.size());
    for (size_t cycle = 0; cycle < o.badCycleCounts_.size(); ++cycle)
        badCycleCounts_[cycle] += o.badCycleCounts_[cycle];
    for (const auto& [mismatches, n] : o.hqMismatchHistogram_)
        hqMismatchHistogram_[mismatches] += n;
}

void AlignmentSummaryMetric::reset()
{
    c_ = Counts{};
    d_ = Derived{};
    badCycleCounts_.clear();
    hqMismatchHistogram_.clear();
}

void AlignmentSummaryMetric::finalize()
{
    // Starting from zeroed values lets the method run again after more merges, and leaves zeros
    // when no read was counted.
    d_ = Derived{};
    if (c_.totalReads <= 0)
        return;
    const auto ratio = [](int64_t a, int64_t b) {
        return b > 0 ? static_cast<double>(a) / static_cast<double>(b) : 0.0;
    };
    const double total = static_cast<double>(c_.totalReads);
    d_.pctPfReads = ratio(c_.pfReads, c_.totalReads);
    // No read passing QC: 0, not "nan".
    d_.pctAdapter = ratio(c_.adapterReads, c_.pfReads);
    d_.meanReadLength = ratio(c_.readBases, c_.totalReads);
    // With 100 reads, a cycle counted bad in 80 of them reaches 0.8 and adds one, while 79 adds
    // nothing. The divisor is all reads, including those too short to have that cycle.
    for (const int64_t n : badCycleCounts_)
        d_.badCycles += static_cast<double>(n) / total >= kBadCycleFraction;
    d_.pctPfReadsAligned = ratio(c_.pfAlignedReads, c_.pfReads);
    d_.pctReadsAlignedInPairs = ratio(c_.readsAlignedInPairs, c_.pfAlignedReads);
    d_.strandBalance = ratio(c_.pfPositiveStrandReads, c_.pfAlignedReads);
    d_.pctChimeras = ratio(c_.chimeras, c_.chimeraCandidates);
    d_.mismatchRate = ratio(c_.mismatches, c_.pfAlignedBases);
    d_.hqMedianMismatches = countHistogramMedian(hqMismatchHistogram_);
    int64_t hqMismatches = 0;
    // Bins {0: 5, 2: 3} stand for eight reads with 0 * 5 + 2 * 3 = 6 mismatches in total.
    for (const auto& [mismatches, n] : hqMismatchHistogram_)
        hqMismatches += mismatches * n;
    d_.hqErrorRate = ratio(hqMismatches, c_.pfHqAlignedBases);
    d_.indelRate = ratio(c_.indelEvents, c_.pfAlignedBases);
}

void AlignmentSummaryMetric::getTitles(std::vector<std::string>& out) const
{
    // The 21 titles must keep the order of the values in getTextOutputs(), as nothing but position
    // links them. The PCT_ columns hold fractions from 0 to 1, not percentages.
    out.emplace_back("TOTAL_READS\tPF_READS\tPCT_PF_READS\tPF_NOISE_READS\tPF_READS_ALIGNED\t"
                     "PCT_PF_READS_ALIGNED\tPF_ALIGNED_BASES\t"
                     "PF_HQ_ALIGNED_READS\tPF_HQ_ALIGNED_BASES\tPF_HQ_ALIGNED_Q20_BASES\t"
                     "PF_HQ_MEDIAN_MISMATCHES\tPF_MISMATCH_RATE\t"
                     "PF_HQ_ERROR_RATE\tPF_INDEL_RATE\tMEAN_READ_LENGTH\tREADS_ALIGNED_IN_PAIRS\t"
                     "PCT_READS_ALIGNED_IN_PAIRS\t"
                     "BAD_CYCLES\tSTRAND_BALANCE\tPCT_CHIMERAS\tPCT_ADAPTER");
}

void AlignmentSummaryMetric::getTextOutputs(std::vector<std::vector<std::string>>& out) const
{
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "%ld\t%ld\t%lf\t%ld\t%ld\t%lf\t%ld\t"
                  "%ld\t%ld\t%ld\t%lf\t%lf\t"
                  "%lf\t%lf\t%lf\t%ld\t%lf\t"
                  "%ld\t%lf\t%lf\t%lf",
                  long(c_.totalReads), long(c_.pfReads), d_.pctPfReads, long(c_.pfNoiseReads),
                  long(c_.pfAlignedReads), d_.pctPfReadsAligned, long(c_.pfAlignedBases),
                  long(c_.pfHqAlignedReads), long(c_.pfHqAlignedBases),
                  long(c_.pfHqAlignedQ20Bases), d_.hqMedianMismatches, d_.mismatchRate,
                  d_.hqErrorRate, d_.indelRate, d_.meanReadLength, long(c_.readsAlignedInPairs),
                  d_.pctReadsAlignedInPairs, long(d_.badCycles), d_.strandBalance, d_.pctChimeras,
                  d_.pctAdapter);
    out.push_back({buf});
}

REGISTER_ALGO(AlignmentStat, "AlignmentStat", "AlignmentStat", kOptions);
