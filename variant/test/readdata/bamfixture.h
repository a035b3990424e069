#ifndef VARIANT_TEST_READDATA_BAMFIXTURE_H
#define VARIANT_TEST_READDATA_BAMFIXTURE_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/BAMHandle.h"
#include "readdata/BGZFHandle.h"
#include "scratch.h"
#include "test_util.h"

// A BAM file with the given header text and contig list and no records,
// byte for byte as the format lays it out. Lets tests give the header text
// exactly, which samtools would normalise or refuse.
inline std::string rawBam(const ScratchDir& dir, const std::string& name, const std::string& text,
                          const std::vector<std::pair<std::string, uint32_t>>& contigs)
{
    std::string bytes = "BAM\1";
    auto put32 = [&bytes](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put32(static_cast<uint32_t>(text.size()));
    bytes += text;
    put32(static_cast<uint32_t>(contigs.size()));
    for (const auto& [n, len] : contigs) {
        put32(static_cast<uint32_t>(n.size() + 1));
        bytes += n;
        bytes += '\0';
        put32(len);
    }
    std::string bam = dir.file(name);
    BGZFHandle z(openIOHandle(bam.c_str(), "w"), -1);
    if (z.write(bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size()) ||
        z.close() != 0)
        throw std::runtime_error("cannot write " + bam);
    return bam;
}

// A BAM made by samtools from SAM text.
inline std::string samtoolsBam(const ScratchDir& dir, const std::string& name,
                               const std::string& sam)
{
    std::string samPath = dir.file(name + ".sam");
    spit(samPath, sam);
    std::string bam = dir.file(name);
    if (shell("samtools view --no-PG -b -o " + testutil::quoted(bam) + " " + testutil::quoted(samPath)) != 0)
        throw std::runtime_error("samtools failed for " + bam);
    return bam;
}

// Opened inputs, owned.
struct Inputs {
    std::vector<std::unique_ptr<BAMHandle>> owned;
    std::vector<BAMHandle*> handles;

    void add(const std::string& path)
    {
        owned.emplace_back(BAMHandle::create(path.c_str(), nullptr, false));
        handles.push_back(owned.back().get());
    }
};

#endif
