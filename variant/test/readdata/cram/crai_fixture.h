#ifndef VARIANT_TEST_READDATA_CRAM_CRAI_FIXTURE_H
#define VARIANT_TEST_READDATA_CRAM_CRAI_FIXTURE_H

// .crai files for the CRAM index tests: read as text, as index entries, and
// written again as our own .crai or .bai.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/cram/CramIndex.h"

namespace craifix {

// The text of a gzip file; empty when it does not open.
inline std::string readGz(const std::string& path)
{
    std::string out;
    gzFile gz = gzopen(path.c_str(), "rb");
    if (!gz)
        return out;
    char buf[4096];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    gzclose(gz);
    return out;
}

// The lines of a .crai as the writers queue them (0-based starts).
inline std::vector<CramIndexEntry> entries(const std::string& crai)
{
    std::vector<CramIndexEntry> out;
    std::istringstream in(readGz(crai));
    std::string line;
    while (std::getline(in, line)) {
        CramIndexEntry e{};
        long long off;
        EXPECT_EQ(std::sscanf(line.c_str(), "%d %d %d %lld %d %d", &e.refId, &e.start, &e.span, &off,
                              &e.sliceOffset, &e.sliceSize),
                  6)
            << line;
        e.start -= 1;
        e.containerOffset = off;
        out.push_back(e);
    }
    return out;
}

// Writes the index file named indexPath (.crai or .bai) for the CRAM file
// whose samtools .crai is given.
inline void rewrite(const std::string& cram, int contigs, const std::string& crai,
                    const std::string& indexPath)
{
    CramIndexHelper h(cram.c_str(), contigs, indexPath.c_str());
    for (const CramIndexEntry& e : entries(crai))
        h.addEntry(e);
    h.close();
}

}  // namespace craifix

#endif
