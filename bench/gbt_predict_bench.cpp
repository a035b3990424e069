// Our tree-model predictions for gbt_predict_bench.sh.
//   gbt_predict_bench MODEL.txt ROWS.bin NCOL OUT.bin
// Loads the model, predicts every row (doubles, row-major) on this thread,
// writes the probabilities to OUT.bin and prints rows per second of the
// prediction alone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/vmodel/gbt_model.h"

namespace {

// Appends the file's bytes to the caller's string in 64 KiB chunks; false means the open or a read
// failed, and after a failed read the string may already hold part of the file.
bool readAll(const char* path, std::string& bytes)
{
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return false;
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.append(buf, n);
    // fread returns 0 both at end of file and on error, so the stream's error flag has to be read
    // before fclose discards it.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s MODEL.txt ROWS.bin NCOL OUT.bin\n", argv[0]);
        return 2;
    }
    std::string text;
    std::string data;
    if (!readAll(argv[1], text) || !readAll(argv[2], data)) {
        std::perror("read");
        return 1;
    }
    std::string error;
    std::unique_ptr<GbtModel> model = GbtModel::load(text, error);
    if (!model) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 1;
    }
    const size_t ncol = std::strtoul(argv[3], nullptr, 10);
    // Integer division drops a trailing partial row: 50 bytes with NCOL 3 hold 6 doubles and so 2
    // rows.
    const size_t nrow = data.size() / sizeof(double) / ncol;
    std::vector<double> rows(nrow * ncol);
    // Copies whole rows only, into storage typed as the doubles that predict takes.
    std::memcpy(rows.data(), data.data(), rows.size() * sizeof(double));
    // clear() alone keeps the capacity; the shrink request lets the matrix be held once, not
    // twice, while predicting.
    data.clear();
    data.shrink_to_fit();
    std::vector<double> out(nrow * model->classCount());

    // The clock starts after loading and allocation, so they stay out of the rate.
    const auto t0 = std::chrono::steady_clock::now();
    if (!model->predict(rows.data(), nrow, ncol, out.data(), error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    FILE* f = std::fopen(argv[4], "wb");
    // The fclose result counts too, because buffered output may fail only when it is flushed
    // there.
    if (!f || std::fwrite(out.data(), sizeof(double), out.size(), f) != out.size() || std::fclose(f) != 0) {
        std::perror(argv[4]);
        return 1;
    }
    std::printf("%.0f\n", nrow / seconds);
    return 0;
}
