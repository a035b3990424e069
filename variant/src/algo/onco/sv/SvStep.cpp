/*
 * Runs the structural-variant step from the evidence file to the sorted VCF. RunSVDetection builds
 * one SvStepRun, which holds the settings, loaded records, candidate lists and open output that
 * the passes share. Loading fills the record lists and contig ordinals, and the counts taken from
 * them fix the read and pair support before a pass runs. The passes append to an unsorted
 * temporary file, which must be closed before the sort reads it. The destructor of SvStepRun
 * closes and deletes that file, so an exception leaves none behind.
 */
#include "algo/onco/sv/SvStep.h"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <iostream>
#include <string_view>
#include <unistd.h>

#include "algo/onco/sv/SvRecords.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/string_parse.h"
#include "base/tempfile.h"
#include "base/timer.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFHeader.h"
#include "readdata/VcfSorter.h"

namespace {

// Width in bases of the windows in which loadBreakingPoints reads each region.
constexpr uint32_t kLoadWindow = 1000;

// "Current mem: <MiB>; peak mem: <MiB>" after the given lead-in.
std::string memoryLine(const char* lead = "Current mem: ")
{
    return std::string(lead) + std::to_string(get_resident_memory() >> 20) + "; peak mem: " +
           std::to_string(get_peak_rss() >> 20);
}

// The settings block of the diagnostic log; the first form shows the
// record as given, the second what the run uses.
void logSettings(const SvStepRun& run, bool final)
{
    // Both forms share most lines. They differ in min_mapQ and min_read_support, which show the
    // request first and the value in force later, while sv_type and the sample names appear in the
    // first form only. MaxSVSize is the effective value in both.
    const VAdi::OncoSVAlgoParam& p = run.args.param;
    std::ostream& e = std::cerr;
    e << (final ? "Final params: " : "Input params: ") << std::endl;
    e << "\tsyn_mode=" << p.syn_mode << std::endl;
    e << "\tpairend_mode=" << p.pairend_mode << std::endl;
    if (!final)
        e << "\tsv_type=" << p.sv_type << std::endl;
    if (final)
        e << "\tmin_mapQ=" << run.settings.mapqThreshold << std::endl;
    else
        e << "\tmin_mapQ=" << p.min_mapQ << std::endl;
    if (!final) {
        e << "\tNormal sample=" << run.args.normalSample << std::endl;
        e << "\tTumor_sample=" << run.args.tumorSample << std::endl;
    }
    e << "\tgaptolinit=" << p.gaptolinit << std::endl;
    e << "\tMinSVSize=" << p.MinSVSize << std::endl;
    e << "\tMaxSVSize=" << run.settings.maxSvSize << std::endl;
    e << "\tMinMutLen=" << p.MinMutLen << std::endl;
    e << "\tMinReadSupport=" << p.MinReadSupport << std::endl;
    e << "\tInitMinMutLen=" << p.InitMinMutLen << std::endl;
    e << "\tInitMinReadSupport=" << p.InitMinReadSupport << std::endl;
    e << "\tminMatchLen=" << p.MinSVMatchedLen << std::endl;
    e << "\tMaxGap=" << p.max_isize << std::endl;
    e << "\tMinGap=" << p.min_isize << std::endl;
    e << "\tisize_margin=" << p.isize_margin << std::endl;
    e << "\tminReadPairSupport=" << p.MinReadPairSupport << std::endl;
    e << "\tmin_read_support=" << (final ? run.readSupport : p.final_min_read_support) << std::endl;
}

[[noreturn]] void badRecord(const SvStepRun& run, const VCFCache::Event& ev, const char* why)
{
    // Event starts are 0-based, so 1 is added to report the position as the VCF shows it.
    throw RuntimeError(run.args.algoName + ": " + why + " in " + run.args.dataPath + " at " + ev.chrom() + ":" +
                       std::to_string(ev.start + 1));
}

uint32_t recordNumber(const SvStepRun& run, const VCFCache::Event& ev, const EventFieldIterator& it)
{
    char text[24];
    int64_t v = 0;
    // The field is a pointer with a length, so it is copied to add the terminator that parsing
    // needs. At most 23 characters fit, and a missing, empty or longer value stops the run here.
    if (!it.value || it.valueLength <= 0 || it.valueLength >= int(sizeof text))
        badRecord(run, ev, "bad number");
    std::memcpy(text, it.value, it.valueLength);
    text[it.valueLength] = '\0';
    // The bounds keep the value within uint32_t, so the cast below loses nothing; a negative
    // number or one above 4294967295 is reported as a bad record.
    if (parse_integer(text, 10, 0, UINT32_MAX, v) != 0)
        badRecord(run, ev, "bad number");
    return static_cast<uint32_t>(v);
}

bool keyIs(const EventFieldIterator& it, std::string_view key)
{
    return std::string_view(it.key, it.keyLength) == key;
}

// One data line as a breaking point; false when it fails the mapping
// quality filter.
bool loadRecord(SvStepRun& run, const VCFCache::Event& ev, BreakpointRecord& bp)
{
    // The cache counts from 0 and BreakpointRecord from 1, hence the shift of both ends.
    bp.pos = static_cast<uint32_t>(ev.start) + 1;
    bp.endPos = static_cast<uint32_t>(ev.end) + 1;
    // These views point into the event's own text, so the sequence has to be packed before the
    // event goes away.
    std::string_view ref, alt;
    EventFieldIterator it(ev, -1);
    while (it.next()) {
        if (keyIs(it, sv_keys::kType)) {
            if (it.value && it.valueLength > 0)
                bp.side = it.value[0];
        } else if (keyIs(it, sv_keys::kRef)) {
            ref = it.value ? std::string_view(it.value, it.valueLength) : std::string_view();
        } else if (keyIs(it, sv_keys::kAlt)) {
            alt = it.value ? std::string_view(it.value, it.valueLength) : std::string_view();
        } else if (keyIs(it, sv_keys::kMapqSum)) {
            bp.mapqSum = recordNumber(run, ev, it);
        } else if (keyIs(it, sv_keys::kReadCount)) {
            bp.supportReads = recordNumber(run, ev, it);
        } else if (keyIs(it, sv_keys::kDepth)) {
            bp.depth = static_cast<int32_t>(recordNumber(run, ev, it));
        }
    }
    // 0 / 0 is NaN and fails; x / 0 for x > 0 passes.
    if (run.args.param.syn_mode == 0 &&
        !(static_cast<float>(bp.mapqSum) / static_cast<float>(bp.supportReads) > run.settings.mapqThreshold))
        return false;
    // Packing comes after the filter, so a rejected record adds nothing to the sequence pool. The
    // mean must exceed the threshold: a sum of 60 over 10 reads is 6.0 and fails a threshold of 6.
    packRecordSequence(bp, alt, ref, run.pool);
    return true;
}

// The regions walked when loading and the contig order of the output.
std::vector<SvRegion> loadingRegions(const SvStepRun& run)
{
    // A debug run walks each contig of the data file's index instead of the caller's list. A
    // contig without a known length gets INT32_MAX as its end, and the loader stops early there
    // once no further record is found.
    if (!run.args.debug)
        return run.args.contigs;
    run.dataCache->fixIndexContigs();
    std::vector<SvRegion> regions;
    for (const Contig& c : run.dataCache->index()->contigs())
        regions.push_back({c.name, 0, c.length > 0 ? c.length : INT32_MAX});
    return regions;
}

void dedupBreakingPoints(SvStepRun& run)
{
    // Compares each unordered pair of records once, within a contig and across contigs. Lists of 3
    // and 2 records give 3 + 6 + 1 = 10 comparisons, so the cost grows with the square of the
    // number of records.
    for (auto a = run.records.begin(); a != run.records.end(); ++a) {
        if (run.args.debug)
            std::cerr << "\rDedup " << a->first << "........              " << std::flush;
        for (size_t i = 0; i < a->second.size(); ++i) {
            for (auto b = a; b != run.records.end(); ++b) {
                // Within the same list the partner starts after i, which avoids comparing a record
                // with itself or a pair twice; lists of later contigs are scanned from 0.
                for (size_t j = b == a ? i + 1 : 0; j < b->second.size(); ++j)
                    mergeDuplicateRecords(a->second[i], b->second[j], run.groups, {a->first, int(i)},
                                          {b->first, int(j)}, run.pool);
            }
        }
    }
}

void writeHeader(SvStepRun& run)
{
    const SvStepParams& args = run.args;
    std::string text = svHeaderTemplate(args.param.syn_mode != 0);
    // Quality 0 falls below the threshold, so svFilter returns the failing name, "q30". Deriving
    // the header line this way keeps it equal to the FILTER text that svFilter gives the records.
    const std::string filter = svFilter(0, kSvFilterThreshold);
    text += "##FILTER=<ID=" + filter + ",Description=\"Quality below " + filter.substr(1) + "\">\n";
    for (const SvRegion& c : args.contigs)
        text += "##contig=<ID=" + c.contig + ",length=" + std::to_string(c.end) + ">\n";
    // The tumor column comes first and the normal one second, matching the writers, which append
    // the extra sample at the end of the line.
    text += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + args.tumorSample;
    if (!singleSampleOutput)
        text += "\t" + args.normalSample;
    text += "\n";
    if (std::fwrite(text.data(), 1, text.size(), run.out) != text.size())
        throw RuntimeError(ERRMSG_FORMAT("Failed to write file %s: %s\n", run.unsortedPath.c_str(),
                                         std::strerror(errno)));
}

// Opens the unsorted file in the run's private directory; removed by the
// run's destructor whatever happens.
void openUnsorted(SvStepRun& run)
{
    const std::string& out = run.args.outputPath;
    const size_t slash = out.rfind('/');
    // Only the file name is kept, so "/out/a.vcf" gives "a.vcf.unsorted" inside the temporary
    // directory.
    const std::string base = (slash == std::string::npos ? out : out.substr(slash + 1)) + ".unsorted";
    // The path is stored before the file is opened, so the destructor can remove it even if fopen
    // fails.
    run.unsortedPath = tempfile(run.args.tempDir, base, std::strlen(".unsorted"));
    run.out = std::fopen(run.unsortedPath.c_str(), "w");
    if (!run.out)
        throw RuntimeError(ERRMSG_FORMAT("Failed to open file %s: %s\n", run.unsortedPath.c_str(),
                                         std::strerror(errno)));
}

// Records may still sit in the stdio buffer until the close, so this has to succeed before
// sort_vcf reads the file.
void closeUnsorted(SvStepRun& run)
{
    FILE* f = run.out;
    // Cleared before the close so that the destructor does not close the same stream again when
    // the error below is thrown.
    run.out = nullptr;
    if (std::ferror(f) | std::fclose(f))
        throw RuntimeError(ERRMSG_FORMAT("Failed to close file %s: %s\n", run.unsortedPath.c_str(),
                                         std::strerror(errno)));
}

} // namespace

// Explicit values win; the defaults depend on syn_mode. With syn_mode set they are a maximum size
// of 1000000, the kinds DEL, INV and DUP, and a mapping quality of -1. With syn_mode 0 they are
// 2147483647, FUS alone, and 6.
SvSettings effectiveSvSettings(const VAdi::OncoSVAlgoParam& p)
{
    SvSettings s;
    s.minSvSize = static_cast<uint32_t>(p.MinSVSize);
    if (p.maxSVSizeGiven)
        s.maxSvSize = static_cast<uint32_t>(p.MaxSVSize);
    else
        s.maxSvSize = p.syn_mode != 0 ? 1000000 : 2147483647;
    if (p.sv_type.empty())
        s.kinds = p.syn_mode != 0 ? (SV_BIT_DEL | SV_BIT_INV | SV_BIT_DUP) : SV_BIT_FUS;
    else
        s.kinds = parseSVTypeList(p.sv_type) & (SV_BIT_DEL | SV_BIT_INV | SV_BIT_DUP | SV_BIT_FUS);
    // A given sv_type is masked to the four kinds that have a pass here. A list of nothing but
    // unknown names leaves 0, and then none of those passes runs.
    if (p.minMapQGiven)
        s.mapqThreshold = static_cast<float>(p.min_mapQ);
    else
        s.mapqThreshold = p.syn_mode == 0 ? 6.0f : -1.0f;
    return s;
}

int automaticReadSupport(uint64_t n)
{
    // The comparisons are strict and go from the highest down: 100000 points still give 3, 100001
    // give 5, and 1800001 give 12.
    if (n > 1800000)
        return 12;
    if (n > 1500000)
        return 10;
    if (n > 1000000)
        return 7;
    if (n > 100000)
        return 5;
    return 3;
}

int pairSupportFor(uint64_t n)
{
    return n > 1000000 ? 5 : 2;
}

void indexCandidateContigs(const std::vector<SvRegion>& regions, const RecordLists& records,
                           std::map<std::string, int>& ordinals, std::vector<SvRegion>& ordered)
{
    // Holds pointers into regions, so ordered must be a different vector: it is cleared while
    // these pointers are in use. If a contig has several regions, the last one is kept.
    std::map<std::string, const SvRegion*> byName;
    for (const SvRegion& r : regions)
        byName[r.contig] = &r;
    ordinals.clear();
    ordered.clear();
    // The map walks names in string order, so chr1, chr10 and chr2 get ordinals 0, 1 and 2.
    // Contigs outside the regions are skipped and use up no number.
    for (const auto& [name, list] : records) {
        const auto it = byName.find(name);
        if (it == byName.end())
            continue;
        // Taken before the push, so the ordinal is the index of this contig's region in ordered.
        ordinals[name] = static_cast<int>(ordered.size());
        ordered.push_back(*it->second);
    }
}

// args is kept as a reference, so the parameters must outlive the run.
SvStepRun::SvStepRun(const SvStepParams& p) : args(p), settings(effectiveSvSettings(p.param))
{
    coverage.resize(p.coverageStems.size());
    checkpoint = get_wall_time();
}

SvStepRun::~SvStepRun()
{
    // The stream is still open only when something threw before closeUnsorted finished with it;
    // the unlink below also serves the normal path, after the sort.
    if (out)
        std::fclose(out);
    if (!unsortedPath.empty())
        ::unlink(unsortedPath.c_str());
}

double SvStepRun::lap()
{
    const double now = get_wall_time();
    const double seconds = now - checkpoint;
    checkpoint = now;
    return seconds;
}

// Walks each region on a fixed grid of windows and files the accepted records by contig. The
// contig ordinals are built after the walk, because they depend on which contigs received a
// record.
void loadBreakingPoints(SvStepRun& run)
{
    const SvStepParams& args = run.args;
    run.dataCache = std::make_unique<VCFCache>(args.dataPath, GenomeIndex::Param());
    VCFHeader header;
    run.dataCache->readHeader(header);
    run.regions = loadingRegions(run);
    const std::vector<SvRegion>& regions = run.regions;

    std::vector<const VCFCache::Event*> events;
    for (const SvRegion& region : regions) {
        VCFCache& cache = *run.dataCache;
        cache.setContig(region.contig.c_str());
        std::vector<BreakpointRecord>* list = nullptr;
        for (int64_t w = region.start; w < region.end; w += kLoadWindow) {
            // Skip windows without records; the window grid stays the same.
            const int64_t next = cache.nextRecordStart(static_cast<uint32_t>(w));
            // No record is left, or the next one starts at or past the exclusive end of the
            // region.
            if (next < 0 || next >= region.end)
                break;
            // Moves by whole windows. From w = 0 with the next record at 5400, w becomes 5000 and
            // the window read is [5000, 6000).
            if (next >= w + kLoadWindow)
                w += (next - w) / kLoadWindow * kLoadWindow;
            const int64_t end = std::min<int64_t>(w + kLoadWindow, region.end);
            cache.advance(static_cast<uint32_t>(w), static_cast<uint32_t>(end));
            events.clear();
            cache.getEvents(static_cast<uint32_t>(w), static_cast<uint32_t>(end), events);
            for (const VCFCache::Event* ev : events) {
                // A record spanning 5990 to 6010 can be returned for two windows; only the one
                // holding its start counts it. This also drops a record that starts before the
                // region itself.
                if (ev->start < w)
                    continue; // read with the window that holds its start
                ++run.recordsRead;
                BreakpointRecord bp;
                if (!loadRecord(run, *ev, bp))
                    continue;
                // The list is created at the first accepted record, so a contig whose records were
                // all filtered out gets no entry and no ordinal.
                if (!list)
                    list = &run.records[region.contig];
                list->push_back(bp);
            }
        }
    }
    indexCandidateContigs(regions, run.records, run.contigOrdinals, run.orderedContigs);
    // Kept parallel to orderedContigs, so one ordinal indexes both.
    for (const SvRegion& r : run.orderedContigs)
        run.orderedNames.push_back(r.contig);
    run.mateCache = std::make_unique<VCFCache>(args.matePath, GenomeIndex::Param());
}

void RunSVDetection(const SvStepParams& args)
{
    // The run owns the caches and the temporary file; its destructor does the cleanup on return
    // and on a throw.
    SvStepRun run(args);
    const SvSettings& s = run.settings;
    const bool debug = args.debug;

    std::string kinds;
    for (uint32_t bit : kSvKindOrder)
        if (s.kinds & bit)
            kinds += std::string(bit == SV_BIT_DEL   ? svTypeNames[SV_DEL]
                                 : bit == SV_BIT_INV ? svTypeNames[SV_INV]
                                 : bit == SV_BIT_DUP ? svTypeNames[SV_DUP]
                                                     : svTypeNames[SV_FUS]) +
                     " ";
    std::cerr << "SV detections with " << kinds << std::endl;
    if (debug) {
        logSettings(run, false);
        std::cerr << memoryLine() << std::endl;
        run.lap();
    }

    loadBreakingPoints(run);
    uint64_t loaded = 0;
    for (const auto& [name, list] : run.records) {
        loaded += list.size();
        // Counted after the mapping quality filter and before duplicates are merged, so the
        // automatic thresholds rest on the unmerged records.
        for (const BreakpointRecord& bp : list)
            run.supportedCount += bp.supportReads > 3;
    }
    const int automatic = automaticReadSupport(run.supportedCount);
    // Values of -1000 and below select the automatic threshold. Anything greater is taken as
    // given, including 0 and small negative numbers.
    run.readSupport = args.param.final_min_read_support > -1000 ? args.param.final_min_read_support : automatic;
    run.pairSupport = pairSupportFor(run.supportedCount);
    if (debug) {
        uint64_t above = 0;
        for (const auto& [name, list] : run.records)
            for (const BreakpointRecord& bp : list)
                above += bp.supportReads > static_cast<uint32_t>(automatic);
        std::cerr << "Read " << run.recordsRead << " records" << std::endl;
        std::cerr << "With default min_read_support (3), there are " << run.supportedCount << " breaking points"
                  << std::endl;
        std::cerr << "With min_read_support " << automatic << ", there are " << above << " breaking points"
                  << std::endl;
        std::cerr << "With MapQ threshold " << s.mapqThreshold << ", there are " << loaded << " breaking points"
                  << std::endl;
        std::cerr << memoryLine() << std::endl;
        std::cerr << "\rLoad " << loaded << ".                     " << std::endl;
    }

    if (args.param.syn_mode != 0)
        dedupBreakingPoints(run);

    openUnsorted(run);
    // Must be set before the header and the first record, since both read it to decide on the
    // second sample column. An empty normal sample name means one column.
    singleSampleOutput = args.normalSample.empty();
    writeHeader(run);

    if (debug)
        std::cerr << "\rDetecting                                 " << std::flush;
    if (s.kinds & SV_BIT_INV)
        runInversionPass(run);
    if (s.kinds & (SV_BIT_DEL | SV_BIT_DUP))
        runDeletionDuplicationPass(run);
    if (debug)
        std::cerr << "\rmin_read_support = " << run.readSupport << "                " << std::endl;
    if (s.kinds & SV_BIT_FUS)
        runFusionPass(run);
    if (debug) {
        logSettings(run, true);
        std::cerr << memoryLine("After BND pairng: Current mem: ") << std::endl;
        std::cerr << "Elapsed time in BND pairing " << run.lap() << " seconds; " << std::endl;
        std::cerr << "\r" << std::flush;
    }
    // Insertions depend on syn_mode alone and run whatever kinds were selected.
    if (args.param.syn_mode == 0) {
        runInsertionPass(run);
        if (debug)
            std::cerr << memoryLine("After INS pairng: Current mem: ") << std::endl;
    }
    if (args.param.syn_mode == 0 && args.param.pairend_mode != 0) {
        if (debug) {
            std::cerr << "Cluster pairs" << std::endl;
            std::cerr << "Elapsed time before clustering " << run.lap() << " seconds; "
                      << memoryLine("After INS pairng: Current mem: ") << std::endl;
        }
        runPairClustering(run);
        if (debug)
            std::cerr << "Elapsed time during clustering " << run.lap() << " seconds; " << std::endl;
    }
    // Runs after the other passes because it works on the candidates that the inversion and
    // deletion/duplication tests have queued; its own records still go to the unsorted file.
    if (args.mapCommand) {
        if (debug)
            std::cerr << "\rRealigning...   \r" << std::flush;
        runRealignment(run);
    }

    closeUnsorted(run);
    std::vector<Contig> contigs;
    // The sort gets the contigs in the order they were walked, not in the name order of the
    // ordinals.
    for (const SvRegion& r : run.regions)
        contigs.push_back({r.contig.c_str(), 0, r.end});
    sort_vcf(args.algoName, &contigs, {run.unsortedPath}, args.outputPath, args.tempDir, nullptr, args.pool);
    run.coverage.clear();
    if (!args.mapTempBase.empty())
        std::remove(args.mapTempBase.c_str());
    if (debug) {
        std::cerr << "\rIdentified " << run.svCallCount << " SVs             " << std::endl;
        std::cerr << memoryLine() << std::endl;
    }
}
