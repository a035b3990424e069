// The sample-group file of split_by_sample: tab-separated group rows, rows
// continuing the previous group, comments.

#include "fuzz_util.h"
#include "model_caller.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string path = fuzz::writeScratch(".groups", data, size);
    fuzz::expectCleanRefusal([&] {
        AlgoContext ctx;
        fuzz::ModelCaller caller(ctx);
        caller.loadSplitConfig(path);
        size_t n = 0;
        for (const auto& [group, samples] : caller.splitGroups)
            for (const std::string& s : samples)
                n += group.size() + s.size();
        (void)n;
    });
    return 0;
}
