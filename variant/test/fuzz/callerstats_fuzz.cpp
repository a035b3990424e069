// The caller statistics file TNfilter reads beside the call set: a header
// line, then "name<TAB>value" lines; the "callable" value seeds the somatic
// clustering.

#include "fuzz_util.h"
#include "algo/onco/tnfilter/SomaticClustering.h"
#include "algo/onco/tnfilter/TNFilterAlgo.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeScratch(".stats", data, size);
    fuzz::expectCleanRefusal([&] {
        const double callable = TNFilterAlgo::readCallable(path, "TNfilter");
        if (std::isnan(callable))
            std::abort();
        SomaticClustering clustering(callable);
        clustering.fit({});
        static FILE* sink = std::fopen("/dev/null", "w");
        clustering.write_parameters(sink);
    });
    return 0;
}
