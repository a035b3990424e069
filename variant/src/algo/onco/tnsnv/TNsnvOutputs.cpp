// The outputs of TNsnv: the VCF call set and its header, the call-statistics
// table and the five coverage tracks, the in-order merge of shard results,
// the finish, and the merge mode that joins partial outputs of earlier runs.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/metrics/MetricsFile.h"
#include "algo/onco/tnsnv/TNsnv.h"
#include "algo/shard_files.h"
#include "base/Assert.h"
#include "base/Exception.h"
#include "base/temp_files.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"
#include "readdata/IOHandle.h"

namespace {

const char kTrackLine[] = "track type=wiggle_0 name=SomaticCoverage\n";

// A FILTER line's ID and description, in header order.
struct FilterLine {
    const char* id;
    const char* description;
};

// The rows repeat the IDs of kSnvReasonNames in the same order, bit 0 first. A reason added to
// that table needs a row here too, or the VCF header won't define its filter.
const FilterLine kReasonFilters[] = {
    {"fstar_tumor_lod", "\"Rejected due to low fstar tumor lod\""},
    {"nearby_gap_events", "\"Rejected due to nearby indels\""},
    {"possible_contamination", "\"Rejected due to possible contamination\""},
    {"germline_risk", "\"Rejected due to germline risk\""},
    {"normal_lod", "\"Rejected due to low normal lod\""},
    {"alt_allele_in_normal", "\"Rejected due to alt allele in normal\""},
    {"clustered_read_position", "\"Rejected due to clustered read position\""},
    {"strand_artifact", "\"Rejected due to strand artifact\""},
    {"poor_mapping_region_mapq0", "\"Rejected due to too many mapq0 reads in poor_mapping_region\""},
    {"poor_mapping_region_alternate_allele_mapq",
     "\"Rejected due to low alternate_allele_mapq in poor_mapping_region\""},
    {"seen_in_panel_of_normals", "\"Rejected due to panel_of_normals has the same variant\""},
    {"triallelic_site", "\"Rejected due to triallelic site\""},
};

void addFilter(VCFHeader& header, const char* id, const char* description)
{
    header.addDefinition("FILTER", id, "Description", description, static_cast<const char*>(nullptr));
}

} // namespace

// ---------------------------------------------------------------- init

void TNsnv::init()
{
    Algo::init();
    // The mode is read only after Algo::init(). Both early returns come before anything is opened,
    // so vcfWriter and outputFiles_ stay empty and finish() has nothing to close.
    if (ctx_->mode == MODE_HELP)
        return;
    if (ctx_->mode == MODE_NON_TRAVERSAL) {
        if (mergeMode_)
            mergePartialFiles();
        return;
    }
    openKnownSites();

    // One slot per output, null where no path was given. merge() uses the same index for
    // Result::tempNames, so a shard's temp file and its destination always share a number.
    outputFiles_.resize(OUTPUT_COUNT);
    for (int i = 0; i < OUTPUT_COUNT; ++i) {
        const std::string& path = outputs[static_cast<size_t>(i)];
        if (path.empty())
            continue;
        // The VCF goes through its own writer, so its slot in outputFiles_ stays null and the rest
        // of the code has to test vcfWriter instead.
        if (i == OUT_VCF) {
            GenomeIndex::Param param;
            param.format = "vcf";
            param.exact = ctx_->mode == MODE_SHARDED;
            vcfWriter = std::make_unique<VCFWriter>(name_, param);
            vcfWriter->open(path);
            continue;
        }
        auto file = std::make_unique<MetricsFile>();
        file->open(path, name_, name_ + ": failed to open output file ", ": ");
        outputFiles_[static_cast<size_t>(i)] = std::move(file);
    }
    // These two writes make up the table's two header lines. mergePartialFiles() drops exactly two
    // lines from each later table, so a header line added here must be counted there as well.
    if (MetricsFile* stats = outputFiles_[OUT_CALL_STATS].get()) {
        std::fprintf(stats->file(), "##quorvne %s\n", name_.c_str());
        std::fputs(kCallStatsColumns, stats->file());
    }
    if (vcfWriter)
        writeVcfHeader();
    // The tracks take the indices from OUT_STDCOV to the end. Each gets its track line once, here;
    // the fixedStep lines wait for merge(), which knows where a shard's values begin.
    for (int i = OUT_STDCOV; i < OUTPUT_COUNT; ++i)
        if (MetricsFile* track = outputFiles_[static_cast<size_t>(i)].get())
            std::fputs(kTrackLine, track->file());
}

void TNsnv::openKnownSites()
{
    auto open = [&](const std::string& path) { return openCheckedVcf(ctx_->reference, path, name_); };
    // An empty dbsnp path leaves dbsnpCache unset. The COSMIC and panel caches keep the order in
    // which their paths were given.
    if (!dbsnp.empty())
        dbsnpCache = open(dbsnp);
    for (const std::string& path : cosmic)
        cosmicCaches.push_back(open(path));
    for (const std::string& path : pon)
        ponCaches.push_back(open(path));
}

void TNsnv::writeVcfHeader()
{
    // The header and the writer's index get the same contig list. Without a reference neither
    // receives contigs here, and the header has no reference line.
    if (FAHandle* ref = ctx_->reference) {
        std::vector<Contig> contigs;
        std::map<std::string, int> nameMap;
        ref->getContigs(contigs, nameMap);
        header.setContigs(contigs, ref->build().c_str());
        header.addMeta("reference", "file://" + ref->path());
        vcfWriter->index()->setContigs(contigs);
    }
    addFilter(header, "PASS", "\"Accept as a confident somatic mutation\"");
    addFilter(header, "REJECT", "\"Rejected as a confident somatic mutation\"");
    // Without moreInfoInVcf, PASS and REJECT are the only filters defined here, so single reasons
    // such as germline_risk may appear in the FILTER column only when this option is on.
    if (moreInfoInVcf) {
        for (const FilterLine& f : kReasonFilters)
            addFilter(header, f.id, f.description);
        header.addFormat("RLOWBQ", "1", "Float", "\"ratio of low base quality < 5 \"");
        header.addFormat("RMAPQ0", "1", "Float", "\"ratio of mapq0 reads \"");
        header.addFormat("RSC", "1", "Float", "\"ratio of softclip reads \"");
    }
    header.addStandardFormat("AD");
    header.addFormat("BQ", "A", "Float", "\"Average base quality for reads supporting alleles\"");
    header.addFormat("DP", "1", "Integer",
                     "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
    header.addFormat("FA", "A", "Float", "\"Allele fraction of the alternate allele with regard to reference\"");
    header.addStandardFormat("GQ");
    header.addStandardFormat("GT");
    header.addStandardFormat("PL");
    header.addFormat("SS", "1", "Integer",
                     "\"Variant status relative to non-adjacent Normal,0=wildtype,1=germline,2=somatic,3=LOH,"
                     "4=post-transcriptional modification,5=unknown\"");
    header.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
    header.addInfo("MQ0", "1", "Integer", "\"Total Mapping Quality Zero Reads\"");
    header.addInfo("SOMATIC", "0", "Flag", "\"Somatic event\"");
    header.addInfo("VT", "1", "String", "\"Variant type, can be SNP, INS or DEL\"");
    if (moreInfoInVcf) {
        header.addInfo("NLOD", "1", "Float", "\"Normal LOD score\"");
        header.addInfo("TLOD", "1", "Float", "\"Tumor LOD score\"");
    }
    // Tumor first, then normal: these calls set the sample order that the records have to follow.
    // An empty normalSample leaves a header with the tumor alone.
    header.addSample(tumorSample);
    if (!normalSample.empty())
        header.addSample(normalSample);
    // This comes last because every definition and sample has to be in the header before it is
    // written.
    vcfWriter->writeHeader(header);
}

// ---------------------------------------------------------------- merge and finish

void TNsnv::merge(const ShardRecord* shard, Algo::Result* result)
{
    (void)shard;
    // A null result adds nothing and leaves the track position as it was, so the next shard is
    // still compared with the last values joined.
    if (!result)
        return;
    // From here r owns the result. If a step below throws, ~Result removes the temp files whose
    // names have not been cleared yet.
    std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
    VASSERT(r != nullptr);

    // A fixedStep line goes before the shard's values unless they continue
    // the run the joined tracks end with.
    bool needLine = false;
    if (!r->noCoverage) {
        // Results must arrive in genome order for this test to work. If the tracks end with next
        // position 5000 on chr1, a shard starting at 5000 on chr1 continues the run without a
        // line, while one starting at 5200 needs a new one. trackFirst_ forces a line before the
        // first values of all.
        if (trackFirst_ || trackContig_ != r->coverageContig || trackNextPos_ != r->firstCoveragePos) {
            trackFirst_ = false;
            needLine = true;
        }
        needLine = needLine || verboseWiggleFile;
        // The test above uses where the shard's values start; these two fields record where they
        // end. A shard without coverage skips both, since it adds no values to the tracks.
        trackContig_ = r->contig;
        trackNextPos_ = r->nextCoveragePos;
    }

    for (int i = 0; i < OUTPUT_COUNT; ++i) {
        // A reference, not a copy: clearing it marks the file as dealt with, so ~Result does not
        // try to remove it again.
        std::string& temp = r->tempNames[static_cast<size_t>(i)];
        if (temp.empty())
            continue;
        if (i == OUT_VCF) {
            vcfWriter->appendTempFile(r.get(), temp);
            temp.clear();
            continue;
        }
        MetricsFile* out = outputFiles_[static_cast<size_t>(i)].get();
        VASSERT(out != nullptr);
        // A shard without coverage may still have track files. They are removed unread, because no
        // fixedStep line was worked out for them.
        if (isTrack(i) && r->noCoverage) {
            removeTempFile(temp);
            temp.clear();
            continue;
        }
        // firstCoveragePos is 0-based and wiggle positions are 1-based, so 999 is written as
        // start=1000. The decision was made once before the loop, so that all tracks get the same
        // line.
        if (isTrack(i) && needLine)
            std::fprintf(out->file(), "fixedStep chrom=%s start=%d step=1\n", r->coverageContig.c_str(),
                         r->firstCoveragePos + 1);
        appendShardFile(out->file(), outputs[static_cast<size_t>(i)], temp, name_,
                        name_ + ": failed to open temp file ");
        temp.clear();
    }
}

void TNsnv::finish()
{
    if (vcfWriter) {
        // The writer leaves the member before it is closed. If close() throws, the member is
        // already null and a repeated finish() won't close it twice; the files below are handled
        // the same way.
        std::unique_ptr<VCFWriter> w = std::move(vcfWriter);
        w->close();
    }
    for (auto& f : outputFiles_) {
        if (!f)
            continue;
        std::unique_ptr<MetricsFile> file = std::move(f);
        file->close();
    }
}

void TNsnv::collectStats(std::map<std::string, std::vector<std::string>>& info)
{
    // The entry is created even when there is no VCF, and its list is then empty. The size is
    // looked up by path, so it is final only once finish() has closed the writer.
    std::vector<std::string>& sizes = info["output file size"];
    if (!outputs[OUT_VCF].empty())
        sizes.push_back(std::to_string(getFileSize(outputs[OUT_VCF].c_str())));
}

// Removes what merge() did not use up, for instance when a result is dropped or a merge throws
// halfway.
TNsnv::Result::~Result()
{
    for (const std::string& t : tempNames)
        if (!t.empty())
            removeTempFile(t);
}

// ---------------------------------------------------------------- merge mode

void TNsnv::mergePartialFiles()
{
    // In merge mode this slot names the joined file for both kinds of input, the call-statistics
    // table included.
    const std::string& path = outputs[OUT_VCF];
    if (!mergeText_) {
        GenomeIndex::Param param;
        param.format = "vcf";
        VCFWriter writer(name_, param);
        writer.open(path);
        for (const std::string& part : partialFiles_)
            writer.merge(part);
        writer.close();
        return;
    }
    // Call-statistics tables: the two header lines once, from the first.
    MetricsFile out;
    out.open(path, name_, name_ + ": Failed to open file ", ", ");
    // getline allocates this buffer and enlarges it as needed, and all parts share it. Every way
    // out of the loop, the throws included, therefore has to free it.
    char* line = nullptr;
    size_t cap = 0;
    for (size_t k = 0; k < partialFiles_.size(); ++k) {
        const std::string& part = partialFiles_[k];
        FILE* in = std::fopen(part.c_str(), "r");
        if (!in) {
            std::free(line);
            throw RuntimeError(name_ + ": Failed to open file " + part + ", " + std::strerror(errno));
        }
        ssize_t n;
        // number restarts with each part, so the header test applies per file. Three tables with
        // 10, 0 and 5 rows give 2 + 10 + 0 + 5 = 17 lines. getline returns -1 both at the end and
        // on an error; ferror below tells them apart.
        for (size_t number = 0; (n = getline(&line, &cap, in)) > 0; ++number) {
            if (k > 0 && number < 2)
                continue;
            if (std::fwrite(line, 1, static_cast<size_t>(n), out.file()) != static_cast<size_t>(n))
                break; // the close reports it
        }
        const bool failed = std::ferror(in);
        // Saved before fclose, which may change errno. EIO stands in when the failed read left no
        // error number.
        const int err = errno ? errno : EIO;
        std::fclose(in);
        if (failed) {
            std::free(line);
            throw RuntimeError(name_ + ": Failed to read file " + part + ", " + std::strerror(err));
        }
    }
    std::free(line);
    out.close();
}
