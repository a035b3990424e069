// Block codec throughput: rANS order 0 and 1 (ours) beside gzip and xz (the
// libraries a CRAM writer would otherwise pick) on the same block data, one
// block of each kind compressed and decompressed in memory, best of several
// runs. One line per measurement: what, ours, peer, ratio (ours / peer; for
// MB/s above 1 is faster, for sizes below 1 is smaller).
//   cram_codec_bench [MB]
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "readdata/cram/cram_io.h"
#include "readdata/cram/rANS_static.h"

namespace {

// Qualities of a modern instrument: a few bins, runs, dependence on the
// value before.
std::string qualities(size_t n)
{
    std::mt19937 rng(1);
    std::string s(n, '\0');
    const char bins[] = {2, 12, 23, 37};
    int q = 3;
    for (size_t i = 0; i < n; ++i) {
        if (i % 150 == 0 || rng() % 12 == 0)
            q = rng() % 16 ? 3 : rng() % 4;
        s[i] = bins[q];
    }
    return s;
}

// Read names of one run: a shared prefix, tile and coordinates.
std::string names(size_t n)
{
    std::mt19937 rng(2);
    std::string s;
    char buf[96];
    while (s.size() < n) {
        int k = std::snprintf(buf, sizeof buf, "A00123:45:HJKLMDSXY:%u:%u:%u:%u", unsigned(1 + rng() % 4),
                              unsigned(1101 + rng() % 80), unsigned(rng() % 36000), unsigned(rng() % 38000));
        s.append(buf, k + 1);
    }
    s.resize(n);
    return s;
}

double bestSeconds(const std::function<void()>& f)
{
    double best = 1e9;
    for (int r = 0; r < 3; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

struct Codec {
    const char* name;
    int method;  // cram_compress_by_method's; block method for decoding
    int level, strat;
};

struct Result {
    double enc_mbs, dec_mbs;
    size_t size;
};

Result run(const std::string& in, const Codec& c)
{
    Result r{};
    size_t n = 0;
    char* out = nullptr;
    double enc = bestSeconds([&] {
        std::free(out);
        out = cram_compress_by_method(in.data(), in.size(), &n, c.method, c.level, c.strat);
    });
    if (!out) {
        std::fprintf(stderr, "cram_codec_bench: %s failed\n", c.name);
        std::exit(1);
    }
    r.size = n;
    r.enc_mbs = in.size() / 1e6 / enc;
    double dec = bestSeconds([&] {
        cram_block* b = cram_new_block(EXTERNAL, 1);
        b->data = static_cast<unsigned char*>(std::malloc(n));
        std::memcpy(b->data, out, n);
        b->alloc = n;
        b->comp_size = static_cast<int>(n);
        b->uncomp_size = static_cast<int>(in.size());
        b->method = c.method == RANS1 ? RANS0 : c.method;
        if (cram_uncompress_block(b) != 0 ||
            std::memcmp(b->data, in.data(), in.size()) != 0) {
            std::fprintf(stderr, "cram_codec_bench: %s round trip failed\n", c.name);
            std::exit(1);
        }
        cram_free_block(b);
    });
    std::free(out);
    r.dec_mbs = in.size() / 1e6 / dec;
    return r;
}

void line(const std::string& what, double ours, double peer)
{
    std::printf("%-44s %10.1f %10.1f %8.3f\n", what.c_str(), ours, peer, ours / peer);
}

}  // namespace

int main(int argc, char** argv)
{
    size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8;
    const Codec ours[] = {{"rans0", RANS0, 5, 0}, {"rans1", RANS1, 5, 0}};
    const Codec peers[] = {{"gzip-5", GZIP, 5, Z_FILTERED}, {"xz-5", LZMA, 5, 0}};
    std::printf("%-44s %10s %10s %8s\n", "what", "ours", "peer", "ratio");
    for (const auto& [kind, data] : {std::pair<const char*, std::string>{"qualities", qualities(mb << 20)},
                                     {"names", names(mb << 20)}}) {
        Result o[2], p[2];
        for (int i = 0; i < 2; ++i)
            o[i] = run(data, ours[i]), p[i] = run(data, peers[i]);
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) {
                std::string tag = std::string(ours[i].name) + " vs " + peers[j].name + ", " + kind;
                line(tag + " encode MB/s", o[i].enc_mbs, p[j].enc_mbs);
                line(tag + " decode MB/s", o[i].dec_mbs, p[j].dec_mbs);
                line(tag + " size KB", o[i].size / 1e3, p[j].size / 1e3);
            }
    }
    return 0;
}
