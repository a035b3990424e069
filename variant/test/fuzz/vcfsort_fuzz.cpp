// The VCF sorter on a user's file, as sort_vcf drives it: lines in any order
// spread over buckets by contig, each bucket's chunk files sorted and merged
// through the run reader, the buckets appended into one indexed output.
// Few buckets and short chunk files keep an execution cheap and still give
// a bucket several runs to merge.

#include "fuzz_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "readdata/Contig.h"
#include "readdata/VCFHeader.h"
#include "readdata/VcfSorter.h"
#include "readdata/merge_sorted_vcfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<Contig> contigs = {
        {"1", 0, 1000}, {"2", 0, 5000}, {"chr1", 0, 248956422}, {"X", 0, -1}};
    std::string input = fuzz::writeScratch(".in.vcf", data, size);
    std::string dir = fuzz::scratchPath("-sort");
    mkdir(dir.c_str(), 0700);
    std::string output = dir + "/sorted.vcf";
    fuzz::expectCleanRefusal([&] {
        VcfSorter sorter("fuzz", &contigs, output, 3, 2);
        VCFHeader header;
        readHeaderFile(input, header);
        sorter.setHeader(header);
        sorter.tmpdir = dir;
        sorter.addFile(input);
        sorter.close();
    });
    unlink(output.c_str());
    unlink((output + ".idx").c_str());
    unlink(input.c_str());
    return 0;
}
