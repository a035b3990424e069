// The model document as model application loads it: required keys, model
// ID, version, parameters, feature lists and both boosters. Each input is
// sealed into a model file first, as a trainer writes one.

#include "fuzz_util.h"

#include <string>

#include "algo/vmodel/DNAModelApply.h"
#include "algo/vmodel/model_file.h"
#include "readdata/VCFHeader.h"
#include "test_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    testutil::useRepositoryModelKeys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::scratchPath(".model");
    if (!writeModelFile(path, "##Created on 2022-03-01 by Quorvane Inc\n",
                        std::string(reinterpret_cast<const char*>(data), size)))
        std::abort();
    VCFHeader header;
    header.addSample("S");
    header.addMeta("QuorvaneModelID", "m1");
    fuzz::expectCleanRefusal([&] {
        DNAModelApply::ModelInfo info;
        info.load(path, header, "DNAModelApply");
    });
    return 0;
}
