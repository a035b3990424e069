#ifndef VARIANT_TEST_FUZZ_VCF_FUZZ_UTIL_H
#define VARIANT_TEST_FUZZ_VCF_FUZZ_UTIL_H

// The way the program reads an indexed user VCF: the region cache over the
// file and its index, walked contig by contig in windows, each cached line
// turned into a record and formatted back to text.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <map>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/vcall/site_fields.h"
#include "algo/vcf_line_record.h"
#include "readdata/GenomeIndex.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFRecord.h"
#include "readdata/BGZFHandle.h"
#include "readdata/IOHandle.h"

namespace fuzz {

// Keeps the reads of decoded fields from being optimised away.
inline volatile int64_t sunk;
inline void sink(int64_t v)
{
    sunk = v;
}

// Queries every region on up to 64 contigs of a loaded index, folding the
// chunks it returns into sink.
template <size_t N>
inline void queryRegions(GenomeIndex& index, const uint32_t (&regions)[N][2])
{
    std::vector<std::string> names;
    for (const Contig& c : index.contigs())
        if (names.size() < 64)
            names.emplace_back(c.name);
    uint64_t sum = 0;
    for (const std::string& n : names) {
        GenomeIndex::ContigIndex* ci = index.getContigIndex(n.c_str());
        if (!ci)
            continue;
        for (const auto& r : regions) {
            ChunkList chunks;
            if (ci->query(r[0], r[1], chunks))
                for (const OffsetRange& c : chunks)
                    sum += static_cast<uint64_t>(c.first ^ c.second);
        }
        index.releaseContigIndex(ci);
    }
    sink(static_cast<int64_t>(sum));
}

inline void removeIndexes(const std::string& dataPath)
{
    unlink((dataPath + ".idx").c_str());
    unlink((dataPath + ".tbi").c_str());
}

// Writes text bgzip-compressed through our own writer (level 0: stored, so
// that the file is as large as the text).
inline void writeBgzf(const std::string& path, std::string_view text, int level = 1)
{
    IOHandle* raw = openIOHandle(path.c_str(), "w");
    if (!raw)
        std::abort();
    BGZFHandle out(raw, level);
    if (!text.empty() && out.write(text.data(), text.size()) != static_cast<int64_t>(text.size()))
        std::abort();
    if (out.close() < 0)
        std::abort();
}

inline void writeMaybeBgzf(const std::string& path, std::string_view data, int level = 1)
{
    if (data.size() >= 2 && data[0] == '\x1f' && data[1] == '\x8b') {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0)
            std::abort();
    } else {
        writeBgzf(path, data, level);
    }
}

// Reads every field of an event: the record, its text, the raw pairs of
// every sample column the line has.
inline void touchEvent(const VCFCache::Event& ev, const VCFHeader& header, VCFRecord& rec,
                       std::string& line)
{
    expectCleanRefusal([&] {
        parseVCFLine(ev, header, rec);
        line.clear();
        rec.appendLine(line, header.samples);
    });
    size_t sum = 0;
    for (int c = -1; c < 4; c++)
        for (EventFieldIterator it(ev, c); !it.done(); it.next()) {
            sum += it.keyLength + it.valueLength;
            if (it.keyLength)
                sum += static_cast<unsigned char>(it.key[it.keyLength - 1]);
            if (it.value && it.valueLength)
                sum += static_cast<unsigned char>(it.value[it.valueLength - 1]);
        }
    sink(static_cast<int64_t>(sum));
}

inline void walkContig(VCFCache& cache, const char* name, const VCFHeader& header)
{
    // Mostly forward, one short move back and gaps both under and over the
    // cache's skip distance; the last windows lie at the ends of what the
    // indexes address.
    static const uint32_t kWindows[][2] = {
        {0, 100},         {100, 1500},           {1500, 4000},          {50, 3000},
        {3000, 200000},   {250000, 1u << 20},    {1u << 20, 1u << 29},  {(1u << 29) - 1, 0xFFFFFFFFu},
    };
    cache.setContig(name);
    std::vector<const VCFCache::Event*> events;
    VCFRecord rec;
    std::string line;
    for (const auto& w : kWindows) {
        cache.advance(w[0], w[1]);
        events.clear();
        cache.getEvents(w[0], w[1], events);
        for (const VCFCache::Event* ev : events)
            touchEvent(*ev, header, rec, line);
        // The caller's dbSNP lookup at the first few positions, with the
        // line's own alleles as the called ones.
        int32_t last = -2;
        int looked = 0;
        for (const VCFCache::Event* ev : events) {
            if (ev->start == last || looked == 8)
                continue;
            last = ev->start;
            looked++;
            expectCleanRefusal([&] {
                parseVCFLine(*ev, header, rec);
                AnnotationContext ctx;
                ctx.pos = static_cast<uint32_t>(ev->start);
                markDbsnp(ctx, rec, events);
            });
        }
    }
}

inline void readIndexedVcf(const std::string& path)
{
    VCFCache cache(path, GenomeIndex::Param());
    VCFHeader header;
    std::vector<char> buffer;
    VCFRecord rec;
    std::string line;
    if (const VCFCache::Event* first = cache.readFirstRecord(header, buffer))
        touchEvent(*first, header, rec, line);
    cache.fixIndexContigs();
    {
        std::vector<Contig> reference = {{"1", 0, 1000}, {"chr1", 0, 248956422}, {"2", 0, 5000}};
        std::map<std::string, int> names = {{"1", 0}, {"chr1", 1}, {"2", 2}};
        cache.checkContigs(header, reference, names, true);
    }
    std::vector<std::string> names;
    for (const Contig& c : cache.index()->contigs())
        if (names.size() < 16)
            names.emplace_back(c.name);
    for (const std::string& n : names)
        walkContig(cache, n.c_str(), header);
    // A worker's copy shares the index and reads on its own stream.
    VCFCache copy(cache);
    if (!names.empty())
        walkContig(copy, names.back().c_str(), header);
    copy.setContig(nullptr);
}

} // namespace fuzz

#endif
