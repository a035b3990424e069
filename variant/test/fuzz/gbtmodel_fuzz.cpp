// Tree models in LightGBM's text format, as model application loads its
// boosters: the header, the tree blocks and their arrays, categorical sets.
// A model that loads predicts rows made of the input's bytes, special values
// among them.

#include "fuzz_util.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "algo/vmodel/gbt_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    std::unique_ptr<GbtModel> model = GbtModel::load(text, error);
    if (!model) {
        if (error.empty())
            std::abort();
        return 0;
    }
    const size_t ncol = static_cast<size_t>(model->featureCount());
    if (ncol > 4096)
        return 0;
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(), 0.0, -0.0, 1e-36, -1.0, 31.0,
                               32.0, 1e300, -std::numeric_limits<double>::infinity()};
    const size_t nrow = 11;
    std::vector<double> rows(nrow * ncol);
    for (size_t i = 0; i < rows.size(); i++) {
        const uint8_t b = size ? data[i % size] : 0;
        rows[i] = b < 64 ? specials[b % 9] : static_cast<double>(b) / 8 - 16;
    }
    std::vector<double> out(nrow * model->classCount());
    if (!model->predict(rows.data(), nrow, ncol, out.data(), error))
        std::abort();
    for (double p : out)
        if (!(p >= 0 && p <= 1) && !std::isnan(p))
            std::abort();
    return 0;
}
