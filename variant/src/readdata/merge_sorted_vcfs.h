#ifndef VARIANT_READDATA_MERGE_SORTED_VCFS_H
#define VARIANT_READDATA_MERGE_SORTED_VCFS_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/Contig.h"

class VCFHeader;
class VCFWriter;
class thread_coop;

// Byte ranges [begin, end) of sorted lines per temporary file; end -1 runs
// to the end of the file.
typedef std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> VcfRunMap;

// Merges sorted runs of VCF-shaped lines in (contig, POS, text) order into
// one indexed output (".gz": bgzip with ".tbi", else plain with ".idx"),
// on max(1, threads / 2) producer threads. Without a header the first
// file's header is used. The run files are left as they are.
void merge_sorted_vcfs(const std::string& name, const std::vector<Contig>& contigs, const VcfRunMap& runs,
                       const std::string& output, VCFHeader* header, int threads, thread_coop* pool);
// The same into a writer opened on the output before (and closed here).
void merge_sorted_vcfs(const std::string& name, const std::vector<Contig>& contigs, const VcfRunMap& runs,
                       VCFWriter& writer, VCFHeader* header, int threads, thread_coop* pool);
// Each path is one whole-file run.
void merge_sorted_vcfs(const std::string& name, const std::vector<Contig>& contigs,
                       const std::vector<std::string>& paths, const std::string& output,
                       VCFHeader* header, int threads, thread_coop* pool);

// Lines on contigs outside the contig list are left out: a warning when
// others were kept, an error when they were all there was.
void reportSkipped(const std::string& name, const std::string& output, uint64_t kept, uint64_t skipped);

// Reads the header of a VCF file, plain or bgzip-compressed.
void readHeaderFile(const std::string& path, VCFHeader& header);

#endif
