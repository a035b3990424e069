// Model files as --model reads them: the '#' header lines, the Base64 text of
// the sealed envelope (RSA-sealed key, IV, AES cipher text), the zlib stream
// inside, then the model document.

#include "fuzz_util.h"
#include "model_caller.h"
#include "test_util.h"

#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    testutil::useRepositoryModelKeys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string path = fuzz::writeScratch(".model", data, size);
    fuzz::expectCleanRefusal([&] {
        AlgoContext ctx;
        ctx.mode = MODE_TRAVERSAL;
        fuzz::ModelCaller caller(ctx);
        std::string option = "--model=" + path;
        std::vector<char*> args{const_cast<char*>("Haplotyper"), option.data(),
                                const_cast<char*>("out.vcf"), nullptr};
        int argc = 3;
        char** argv = args.data();
        caller.loadModelFile(&argc, &argv, fuzz::modelOptions());
        for (int i = 0; i < argc; i++)
            (void)std::strlen(argv[i]);
    });
    return 0;
}
