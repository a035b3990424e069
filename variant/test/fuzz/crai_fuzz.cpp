// .crai indexes: the input is the index's text, gzip-compressed beside a
// CRAM path, loaded as a CramIndex and queried for a few regions and the
// unmapped tail.

#include "fuzz_util.h"
#include "readdata/cram/CramIndex.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Window {
    int32_t tid, beg, end;
};
const Window kWindows[] = {{0, 0, 1000},  {0, 500, 100000}, {1, 0, 1 << 29}, {2, 99, 100},
                           {-1, -1, -1},  {5, 0, 10},       {0, -5, 3},      {1000, 0, 10}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string cram = fuzz::scratchPath(".cram");
    gzFile gz = gzopen((cram + ".crai").c_str(), "wb");
    if (!gz)
        std::abort();
    if (size && gzwrite(gz, data, static_cast<unsigned>(size)) != static_cast<int>(size))
        std::abort();
    if (gzclose(gz) != Z_OK)
        std::abort();
    fuzz::expectCleanRefusal([&] {
        CramIndex index(cram.c_str(), nullptr, "0");
        std::vector<Chunk> chunks;
        for (const Window& w : kWindows) {
            chunks.clear();
            index.query2(w.tid, w.beg, w.end, chunks);
            for (size_t i = 1; i < chunks.size(); ++i)
                if (chunks[i].begin <= chunks[i - 1].end)
                    std::abort();  // merged chunks never touch
        }
    });
    return 0;
}
