/*
 * Sets up and closes down a variant calling run: it gathers samples, annotations and header lines,
 * then opens the writer for the output. The constructor fills in the contigs, the sample maps and
 * the default annotations. Changes to these have to come before the header is written, which init
 * does as its last step, after the annotators have been created. createWriter chooses between one
 * output file and a set of files split by sample, and checks the whole split configuration first.
 * finish takes the writer out of the object and closes it; the destructor frees what remains.
 */
#include "algo/VariantCallAlgo.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "algo/annotator/Annotator.h"
#include "algo/annotator/AnnotatorRegistry.h"
#include "algo/input_samples.h"
#include "base/Exception.h"
#include "base/RunFiles.h"
#include "base/coop.h"
#include "base/errmsg.h"
#include "base/log10_tables.h"
#include "readdata/FAHandle.h"
#include "readdata/GVCFWriter.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFSplitWriter.h"
#include "readdata/IOHandle.h"

namespace {

const char* const kDefaultInfoAnnotations[] = {
    "AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS", "SOR",
    "BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "InbreedingCoeff", "ExcessHet",
};

// Read by parseGQBands as the bounds 1 to 59 in steps of 1, then 60, 70, 80, 90, then 99, and
// INT32_MAX as the closing bound.
const char* const kDefaultGQBands = "1-60,60-99/10,99";

// One spelling per file, for comparing output paths.
std::string samePathKey(const std::string& path)
{
    // Standard output is no path and must not be turned into a file named "-" in the working
    // directory.
    if (path == "-")
        return path;
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    // Works on the text alone: "./a.vcf" and "a.vcf" get the same key, but links are not followed.
    // If the absolute path cannot be formed, the given path is normalized instead.
    return (ec ? std::filesystem::path(path) : abs).lexically_normal().string();
}

} // namespace

// Sorts one alternative allele by comparing it with the reference: A to G is VT_SNP, AC to GT is
// VT_MNP, A to AT is VT_INDEL. An empty or unchanged allele gives 0.
int alleleVariantType(const char* ref, int refLength, const char* alt, int altLength)
{
    if (altLength <= 0)
        return 0;
    if (altLength == refLength && memcmp(alt, ref, altLength) == 0)
        return 0;
    // Must come before the length test, since a breakend with a dot mostly differs in length and
    // would pass as an indel.
    if (alt[0] == '.' || alt[altLength - 1] == '.')
        return VT_BREAKEND;
    if (altLength != refLength)
        return VT_INDEL;
    return altLength == 1 ? VT_SNP : VT_MNP;
}

// Turns a list of start-end/step items into ascending upper bounds. A null text gives the one
// bound INT32_MAX. On false, bands may already hold the values of the items before the bad one.
bool parseGQBands(std::vector<int>& bands, const char* text)
{
    bands.clear();
    if (text) {
        const char* p = text;
        for (;;) {
            const char* comma = strchr(p, ',');
            std::string item(p, comma ? comma - p : strlen(p));
            // 64-bit: a single number n means [n, n + 1), also for INT32_MAX.
            long long start = 0, end = 0, step = 1;
            int n = sscanf(item.c_str(), "%lld-%lld/%lld", &start, &end, &step);
            // An empty item, as in an empty text or after a trailing comma, yields no number and
            // fails here.
            if (n < 1)
                return false;
            if (n == 1)
                end = start + 1;
            // Starting from 0 forces the first bound to be at least 1. Later items must begin
            // above the last bound pushed, not above the end of the item before: after 60-99/10
            // the last bound is 90, so 99 may follow.
            long long previous = bands.empty() ? 0 : bands.back();
            if (!(previous < start && start < end && step >= 1) || start > INT32_MAX)
                return false;
            // The end is exclusive: 60-99/10 pushes 60, 70, 80 and 90.
            for (long long v = start; v < end && v <= INT32_MAX; v += step)
                bands.push_back(static_cast<int>(v));
            if (!comma)
                break;
            p = comma + 1;
        }
        // The closing bound was given in the text; pushing it again would make an empty band.
        if (!bands.empty() && bands.back() == INT32_MAX)
            return true;
    }
    bands.push_back(INT32_MAX);
    return true;
}

VariantCallAlgo::VariantCallAlgo(AlgoContext& ctx, const char* name) : Algo(ctx, name)
{
    // Without a reference the header gets no contigs here.
    if (FAHandle* ref = ctx.reference) {
        std::vector<Contig> contigs;
        std::map<std::string, int> nameMap;
        ref->getContigs(contigs, nameMap);
        header.setContigs(contigs, ref->build().c_str());
        header.addMeta("reference", "file://" + ref->path());
    }
    samples = inputSampleNames(ctx);
    // At the start, output columns and input samples have the same order, so both maps are the
    // identity. setSampleColumns replaces them.
    for (size_t i = 0; i < samples.size(); i++) {
        sampleInputIndex.push_back(static_cast<int>(i));
        inputSampleColumn.push_back(static_cast<int>(i));
    }
    for (const char* a : kDefaultInfoAnnotations)
        addInfoAnnotation(a);
}

void VariantCallAlgo::removeDefaultInfoAnnotations()
{
    for (const char* a : kDefaultInfoAnnotations)
        removeInfoAnnotation(a);
}

VariantCallAlgo::~VariantCallAlgo()
{
    // The writer is still set only when finish has not taken it.
    delete writer;
    delete dbsnp;
    delete given;
}

bool VariantCallAlgo::addInfoAnnotation(const std::string& name)
{
    // The name is checked against the registry first, so that unknown names do not get into the
    // set.
    if (!InfoAnnotatorRegistry().resolve(name, this))
        return false;
    infoAnnotations.insert(name);
    return true;
}

bool VariantCallAlgo::removeInfoAnnotation(const std::string& name)
{
    // The result tells whether the name is known, not whether it was switched on: removing a known
    // annotation that is off also returns true.
    if (!InfoAnnotatorRegistry().resolve(name, this))
        return false;
    infoAnnotations.erase(name);
    return true;
}

bool VariantCallAlgo::addFormatAnnotation(const std::string& name)
{
    if (!FormatAnnotatorRegistry().resolve(name, this))
        return false;
    formatAnnotations.insert(name);
    return true;
}

bool VariantCallAlgo::removeFormatAnnotation(const std::string& name)
{
    if (!FormatAnnotatorRegistry().resolve(name, this))
        return false;
    formatAnnotations.erase(name);
    return true;
}

// The items apply from left to right on top of the current sets. After "none", which also drops
// the defaults, just the names that follow remain.
void VariantCallAlgo::setAnnotations(const std::vector<std::string>& names)
{
    int unknown = 0;
    for (const std::string& item : names) {
        if (item.empty())
            continue;
        if (item == "none") {
            infoAnnotations.clear();
            formatAnnotations.clear();
            continue;
        }
        bool known;
        std::string name = item;
        if (item[0] == '!') {
            name = item.substr(1);
            // The format registry is asked only if the name is no info annotation, so a name known
            // to both changes the info set alone.
            known = removeInfoAnnotation(name) || removeFormatAnnotation(name);
        } else {
            known = addInfoAnnotation(name) || addFormatAnnotation(name);
        }
        if (!known) {
            ERRMSG_PRINT(stderr, "%s: unknown annotation %s\n", name_.c_str(), name.c_str());
            unknown++;
        }
    }
    // Thrown after the loop, so that one run reports all unknown names. The known ones have been
    // applied by then.
    if (unknown > 0)
        throw InvalidArgument(ERRMSG_FORMAT("%s: unknown annotations", name_.c_str()));
}

void VariantCallAlgo::addCommandLine(int argc, char** argv)
{
    addCommandLineHeader(algoCommandLine(argc, argv));
}

void VariantCallAlgo::addCommandLineHeader(const std::string& text)
{
    header.addRunLine(name_, text);
}

void VariantCallAlgo::init()
{
    addMode(MODE_SHARDED);
    addMode(MODE_NON_TRAVERSAL);
    Algo::init();
    // Help needs neither input nor output, so it stops before files are opened.
    if (ctx_->mode == MODE_HELP)
        return;
    if (ctx_->mode == MODE_NON_TRAVERSAL) {
        // This mode runs the job it was given and nothing else: the header set-up and the opening
        // of the output below are skipped.
        if (mergeJob)
            mergeJob();
        return;
    }
    for (const std::string& s : samples)
        header.addSample(s);
    log10_cache_reserve(2 * static_cast<int>(samples.size()) + 1);

    if (genotypeModel == MODEL_MULTINOMIAL) {
        // The standard deviation must not be 0, as its square divides. With SNP heterozygosity
        // 0.001 and deviation 0.01 the reference pseudocount is 0.001 / 0.0001 = 10, and the SNP
        // one is 10 * 0.001 = 0.01.
        double sd = priors.heterozygosityStdev;
        priors.refPseudocount = priors.snpHeterozygosity / (sd * sd);
        priors.snpPseudocount = priors.refPseudocount * priors.snpHeterozygosity;
        priors.indelPseudocount = priors.refPseudocount * priors.indelHeterozygosity;
    }
    // LowQual is declared if the call threshold lies above the emit threshold, if all sites are
    // emitted or if alleles are given; otherwise the header does without it.
    if (callConf > emitConf || emitMode == EMIT_ALL || given)
        header.addDefinition("FILTER", "LowQual", "Description", "\"Low quality\"",
                             static_cast<const char*>(nullptr));
    if (varType & VT_BREAKEND) {
        header.addInfo("SVTYPE", "1", "String", "\"Type of structural variant\"");
        header.addInfo("BNDHAP", "A", "String", "\"Aligned part of the breakend haplotype\"");
    }
    if (!dbsnpPath.empty()) {
        addInputFile(dbsnpPath, "dbSNP file");
        dbsnp = new VCFCache(dbsnpPath, GenomeIndex::Param());
        // The contigs can only be compared when there is a reference. On a mismatch the cache
        // stays in dbsnp, and the destructor frees it.
        if (FAHandle* ref = ctx_->reference) {
            std::vector<Contig> contigs;
            std::map<std::string, int> nameMap;
            ref->getContigs(contigs, nameMap);
            if (!dbsnp->checkHeader(contigs, nameMap, false))
                throw InvalidArgument(ERRMSG_FORMAT("%s: contigs in vcf %s are not compatible with the reference",
                                                    name_.c_str(), dbsnpPath.c_str()));
        }
        header.addInfo("DB", "0", "Flag", "\"dbSNP membership\"");
    }
    for (const char* f : {"GT", "AD", "DP", "GQ", "PL"})
        header.addStandardFormat(f);
    if (emitMode == EMIT_GVCF) {
        if (samples.size() != 1)
            throw InvalidArgument(
                ERRMSG_FORMAT("%s: Only a single sample is allowed in GVCF emit mode", name_.c_str()));
        header.addDefinition("ALT", "NON_REF", "Description",
                             "\"Represents any possible alternative allele at this location\"",
                             static_cast<const char*>(nullptr));
        header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
        // The default applies only if no bands were set before.
        if (gqBands.empty())
            parseGQBands(gqBands, kDefaultGQBands);
        // Neighbouring bounds become half-open blocks that start at 0. The default bands give
        // GVCFBlock0-1, later GVCFBlock60-70 and GVCFBlock90-99, and at the end
        // GVCFBlock99-2147483647.
        int lower = 0;
        char key[64], value[96];
        for (int b : gqBands) {
            snprintf(key, sizeof key, "GVCFBlock%d-%d", lower, b);
            snprintf(value, sizeof value, "minGQ=%d(inclusive),maxGQ=%d(exclusive)", lower, b);
            header.addMeta(key, value);
            lower = b;
        }
    }
    // The annotators are given the header, so they have to be created before openOutput writes it.
    initAnnotators();
    // Reference blocks carry MIN_DP whichever annotations are on.
    if (emitMode == EMIT_GVCF)
        header.addStandardFormat("MIN_DP");
    openOutput(emitMode == EMIT_GVCF, true);
}

void VariantCallAlgo::openOutput(bool coarseIndex, bool usePool)
{
    GenomeIndex::Param param;
    param.format = "vcf";
    param.exact = ctx_->mode == MODE_SHARDED;
    param.coarse = coarseIndex;
    param.lazy = false;
    // Has to come before writeHeader, because a split output adds the RECID definition to the
    // header.
    writer = createWriter(name_, outputPath, splitGroups, header, param);
    std::vector<Contig> contigs;
    for (const auto& group : header.getContigs())
        contigs.insert(contigs.end(), group.second.begin(), group.second.end());
    // The index gets the contigs in header order, joined from the header's contig groups into one
    // list.
    if (!contigs.empty())
        writer->index()->setContigs(contigs);
    // A pool of one thread is not used; the writer then works without one.
    if (usePool && ctx_->pool && ctx_->pool->numThreads() >= 2)
        writer->setThreadPool(ctx_->pool);
    writer->writeHeader(header);
}

// Sets new output columns, each with its input index. With three inputs and the columns B from 1,
// X from -1 and A from 0, sampleInputIndex becomes 1, -1, 0 and inputSampleColumn 2, 0, -1: X has
// no input, and input 2 has no column.
void VariantCallAlgo::setSampleColumns(const std::vector<std::pair<std::string, int>>& columns)
{
    const size_t nInput = inputSampleColumn.size();
    samples.clear();
    sampleInputIndex.clear();
    inputSampleColumn.assign(nInput, -1);
    for (const auto& [sampleName, index] : columns) {
        const int column = static_cast<int>(samples.size());
        samples.push_back(sampleName);
        sampleInputIndex.push_back(index);
        if (index >= 0 && static_cast<size_t>(index) < nInput)
            inputSampleColumn[static_cast<size_t>(index)] = column;
        header.addSample(sampleName);
    }
}

void VariantCallAlgo::initAnnotators()
{
    annotators = createAnnotators(this, infoAnnotations, formatAnnotations, emitMode == EMIT_GVCF, header);
}

VCFWriter* VariantCallAlgo::createWriter(const std::string& name, const std::string& path,
                                         const std::map<std::string, std::vector<std::string>>& groups,
                                         VCFHeader& header, const GenomeIndex::Param& param)
{
    // An exact index, which openOutput asks for in sharded mode, means one file even if split
    // groups are set; the groups are not checked then.
    if (groups.empty() || param.exact) {
        GVCFWriter* w = new GVCFWriter(name, param);
        try {
            w->open(path);
        } catch (...) {
            // The caller has no pointer yet when open fails, so the writer is freed here.
            delete w;
            throw;
        }
        return w;
    }
    header.addInfo("RECID", "1", "Integer", "\"ID to link records split by sample\"");
    std::map<std::string, int> column;
    for (size_t i = 0; i < header.samples.size(); i++)
        column.emplace(header.samples[i], static_cast<int>(i));
    // Problems are counted and printed one by one, so that a single run shows all of them before
    // the throw.
    int errors = 0;
    std::map<std::string, std::string> groupOf;
    std::map<std::string, std::vector<int>> columns;
    for (const auto& g : groups) {
        if (g.second.empty()) {
            ERRMSG_PRINT(stderr, "%s: empty split group '%s'\n", name.c_str(), g.first.c_str());
            errors++;
            continue;
        }
        std::vector<int>& cols = columns[g.first];
        for (const std::string& s : g.second) {
            auto c = column.find(s);
            if (c == column.end()) {
                ERRMSG_PRINT(stderr, "%s: unknown sample name '%s' in split group '%s'\n",
                        name.c_str(), s.c_str(), g.first.c_str());
                errors++;
                continue;
            }
            // The first group to name a sample keeps it. A repeat is an error, also within the
            // same group, where the message shows that group twice.
            auto pib = groupOf.emplace(s, g.first);
            if (!pib.second) {
                ERRMSG_PRINT(stderr, "%s: sample name '%s' in both split group '%s' and '%s'\n",
                        name.c_str(), s.c_str(), g.first.c_str(), pib.first->second.c_str());
                errors++;
                continue;
            }
            cols.push_back(c->second);
        }
    }
    // A group file on the output or on another group's file would be
    // written twice over.
    std::map<std::string, std::string> groupAt;
    const std::string outputKey = samePathKey(path);
    for (const auto& g : groups) {
        std::string key = samePathKey(g.first);
        if (key == outputKey) {
            ERRMSG_PRINT(stderr, "%s: split group '%s' names the output file\n", name.c_str(),
                    g.first.c_str());
            errors++;
        } else if (auto pib = groupAt.emplace(key, g.first); !pib.second) {
            ERRMSG_PRINT(stderr, "%s: split groups '%s' and '%s' name the same file\n", name.c_str(),
                    pib.first->second.c_str(), g.first.c_str());
            errors++;
        }
    }
    // The other direction: a sample outside all groups would be missing from the split files.
    for (const std::string& s : header.samples) {
        if (!groupOf.count(s)) {
            ERRMSG_PRINT(stderr, "%s: sample name '%s' not in any split group\n", name.c_str(),
                    s.c_str());
            errors++;
        }
    }
    // Nothing has been opened up to here, so a bad configuration leaves no half-written output.
    if (errors > 0)
        throw InvalidArgument(ERRMSG_FORMAT("%s: split group configuration error", name.c_str()));
    VCFSplitWriter* w = new VCFSplitWriter(name, param);
    try {
        w->open(path, columns);
    } catch (...) {
        delete w;
        throw;
    }
    return w;
}

void VariantCallAlgo::finish()
{
    if (!writer)
        return;
    VCFWriter* w = writer;
    // Cleared before close, so that the destructor does not delete the writer a second time if
    // close throws. It also makes a second finish do nothing.
    writer = nullptr;
    try {
        w->close();
    } catch (...) {
        delete w;
        throw;
    }
    delete w;
}

void VariantCallAlgo::collectStats(std::map<std::string, std::vector<std::string>>& info)
{
    std::vector<std::string>& in = info["input file size"];
    for (const std::string& p : inputFiles)
        in.push_back(std::to_string(getFileSize(p.c_str())));
    // The size is taken at the time of the call; data the writer has not yet written out is not in
    // it, so finish should have run.
    info["output file size"].push_back(std::to_string(getFileSize(outputPath.c_str())));
}

void VariantCallAlgo::setOutputPath(const std::string& path)
{
    outputPath = path;
    declareOutput(path);
    // Standard output has no index file beside it.
    if (path != "-")
        declareOutput(outputIndexFile(path));
}

void VariantCallAlgo::addInputFile(const std::string& path, const std::string& what)
{
    // Without a file registry in the context the input is not recorded, and that is no error.
    if (!ctx_->files)
        return;
    ctx_->files->addInput(path, what);
}
