// The model document (JSON) inside a model file, as --model takes it: the
// algo name check, the model ID and the parameter words, which may set only
// tuning options.

#include "fuzz_util.h"
#include "model_caller.h"

#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::expectCleanRefusal([&] {
        AlgoContext ctx;
        fuzz::ModelCaller caller(ctx);
        std::vector<char*> words = caller.loadModelDocument("doc.model", text, fuzz::modelOptions());
        for (char* w : words)
            (void)std::strlen(w);
        (void)caller.modelId.size();
    });
    return 0;
}
