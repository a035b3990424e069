// What DNAModelTrain reads before its walk: the hyper-parameter file (JSON,
// top-level members for both classes, "SNP" and "INDEL" sections for one)
// and the model stencil, a model file whose document gives the model's
// identity, version, parameters and feature lists. The input is the
// hyper-parameter text, then the stencil's document, sealed into a model
// file as our writer seals one.

#include "fuzz_util.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "algo/AlgoContext.h"
#include "algo/vmodel/DNAModelTrain.h"
#include "algo/vmodel/model_file.h"
#include "readdata/FAHandle.h"
#include "test_util.h"

namespace {

FAHandle* reference()
{
    static std::unique_ptr<FAHandle> fa = [] {
        const std::string fasta = fuzz::writeScratch(".ref.fa", ">c1\nACGTACGTAC\n");
        fuzz::writeScratch(".ref.fa.fai", "c1\t10\t4\t10\t11\n");
        return FAHandle::open(fasta.c_str());
    }();
    return fa.get();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    testutil::useRepositoryModelKeys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string_view> files = fuzz::splitInput(data, size, 2);
    const std::string hyper = fuzz::writeScratch(".hp.json", files[0]);
    const std::string stencil = fuzz::scratchPath(".stencil.model");
    if (!writeModelFile(stencil, "##Created for a test\n", std::string(files[1])))
        std::abort();
    fuzz::expectCleanRefusal([&] {
        DNAModelTrain::HyperParams snp, indel;
        DNAModelTrain::readHyperParams("DNAModelTrain", hyper, snp, indel);
        for (const auto* params : {&snp, &indel}) {
            try {
                DNAModelTrain::checkHyperParams("DNAModelTrain", *params);
            } catch (const std::exception&) {
                continue;
            }
            (void)DNAModelTrain::userTrainingParams(*params);
        }
    });
    fuzz::expectCleanRefusal([&] {
        AlgoContext ctx;
        ctx.mode = MODE_TRAVERSAL;
        ctx.reference = reference();
        std::vector<std::string> words = {"DNAModelTrain", "-h", hyper, "-m", stencil, "--out_mat", "0",
                                          fuzz::scratchPath(".out.model")};
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        DNAModelTrain train(ctx, static_cast<int>(words.size()), argv.data());
        for (int c = 0; c < 2; ++c)
            (void)train.categoricalFeatureList(c);
    });
    return 0;
}
