// The shard check of a --merge of partial files: up to four partial-file
// headers (the command line each records, the contig lines of the first)
// added in order, then the end of the merge.

#include "fuzz_util.h"

#include <string>

#include "readdata/ShardCoverage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto headers = fuzz::splitInput(data, size, 4);
    fuzz::expectCleanRefusal([&] {
        ShardCoverage coverage("fuzz");
        for (size_t i = 0; i < headers.size(); i++)
            coverage.add("part" + std::to_string(i), std::string(headers[i]));
        coverage.finish();
    });
    return 0;
}
