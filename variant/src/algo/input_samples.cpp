/*
 * Copies the sample names of the read header into strings; a null name becomes an empty one,
 * keeping later positions unchanged.
 */
#include "algo/input_samples.h"

#include "algo/AlgoContext.h"
#include "readdata/BamHeader.h"
#include "readdata/ReadCache.h"

std::vector<std::string> inputSampleNames(const AlgoContext& ctx)
{
    std::vector<std::string> names;
    if (ctx.reads && ctx.reads->header())
        for (const char* s : ctx.reads->header()->samples)
            names.push_back(s ? s : "");
    return names;
}
