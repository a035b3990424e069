#ifndef VARIANT_ALGO_ONCO_SV_SVOUTPUTMERGE_H
#define VARIANT_ALGO_ONCO_SV_SVOUTPUTMERGE_H

// The file-level steps of the combined somatic caller: the passing SV
// records merged into the small-variant calls, and the joins of the
// partial files of a sharded run.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/Contig.h"
#include "readdata/VCFCache.h"

class FAHandle;
class VCFWriter;

// One data line held during the final merge.
struct MergedRecord {
    std::string line; // as read, with its line end
    int32_t contig = -1; // index in the reference contig list
    int32_t start = 0;   // POS - 1
    int32_t end = 0;     // END= when present, else start + length of REF
    int32_t maskStart = 0;
    int32_t maskEnd = 0;
};

// The interval of an SV record inside which small variants are dropped:
// [POS - 1, END) widened by the confidence intervals of an imprecise
// record, then by extension on both sides (not below 0). Throws
// RuntimeError for a malformed number.
std::pair<int32_t, int32_t> svMaskInterval(const VCFCache::Event& event, int32_t extension);

// Fills record from line (with or without its line end); the mask interval
// only when extension is not -1. True when FILTER is "." or "PASS". A
// malformed line or a CHROM outside contigMap throws RuntimeError naming
// where (file and line).
bool parseMergedRecord(MergedRecord& record, const std::string& line, const std::map<std::string, int>& contigMap,
                       int32_t extension, const std::string& where);

// Writes the line unchanged and indexes it, starting the record's contig
// first when it is not the current one.
void writeMergedRecord(const MergedRecord& record, VCFWriter& writer, int32_t& currentContig,
                       const std::vector<Contig>& contigs);

// Removes path and the index companions its suffix implies; stops at the
// first failure.
void removeFileWithIndex(const std::string& path);

// What the final merge reads and writes.
struct SvMergeJob {
    std::string algoName;
    std::string outputPath;
    std::string snvVcfPath;
    std::string svVcfPath;
    std::string svDataPath;
    std::string svMatePath;
    int32_t maskExtension = 0;
    bool keepTemporaries = false;
    // Files the user named are kept.
    bool snvNamed = false;
    bool dataNamed = false;
    bool mateNamed = false;
    FAHandle* reference = nullptr;
};

// Writes outputPath from the small-variant VCF and the passing SV records,
// then removes the temporaries. The two files must name the same samples.
void mergeSvRecords(const SvMergeJob& job);

// Joins a sharded run's partial files into outputPath: mode 1 output VCFs,
// 2 SV data files, 3 SV mate files.
void mergePartialOutputs(int mode, const std::string& algoName, const std::vector<std::string>& files,
                         const std::string& outputPath);

#endif
