/*
 * Builds the score lines that tell the marking pass about reads with distant mates, and parses
 * their INFO column back. ScoreRecordWriter::write() turns a window's reads into entries, sorts
 * them so that reads with equal ends lie side by side, filters them, and sends the formatted lines
 * to the sorter under the mate's position. The field order in format() and in parseScoreInfo()
 * must stay the same, as the fields are told apart by position alone.
 */
#include "algo/demo/ScoreFile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/Exception.h"
#include "readdata/Read.h"
#include "readdata/VcfChunkSorter.h"

int32_t unclipped5(const Read& read)
{
    int32_t lead = 0;
    int32_t trail = 0;
    read.softClipLengths(lead, trail);
    // end is exclusive, hence the - 1. For a read on [100, 150) with 5 clipped bases at both
    // sides, the reverse strand gives 150 + 5 - 1 = 154 and the forward strand 100 - 5 = 95. The
    // sums are signed 64-bit so that a clip reaching past the contig start gives a negative
    // number.
    if (read.flag & BAM_FREVERSE)
        return static_cast<int32_t>(static_cast<int64_t>(read.end) + trail - 1);
    return static_cast<int32_t>(static_cast<int64_t>(read.pos) - lead);
}

int32_t qualityScore(Read& read)
{
    const uint8_t* q = read.quals();
    int32_t sum = 0;
    if (!q)
        return 0;
    for (int32_t i = 0; i < read.len; ++i)
        if (q[i] >= 15)
            sum += q[i];
    return sum;
}

bool parseScoreInfo(const char* info, ScoreRecord& out)
{
    int32_t values[5];
    const char* p = info;
    for (int32_t& v : values) {
        bool negative = false;
        if (*p == '-') {
            negative = true;
            ++p;
        }
        int64_t acc = 0;
        int digits = 0;
        for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
            acc = acc * 10 + (*p - '0');
            // The limit admits the magnitude of INT32_MIN and keeps acc far from overflowing. The
            // range check after the sign is applied then accepts "-2147483648;" but refuses
            // "2147483648;".
            if (acc > 2147483648LL)
                return false;
        }
        // Refuses an empty field and a lone '-', and also a string that ends early, so p never
        // steps past the terminator.
        if (digits == 0 || *p != ';')
            return false;
        if (negative)
            acc = -acc;
        if (acc > INT32_MAX || acc < INT32_MIN)
            return false;
        v = static_cast<int32_t>(acc);
        ++p;
    }
    // The numbers are stored before the name is checked, so after a false return out may be partly
    // filled and must not be used.
    out.unclipped5 = values[0];
    out.end = values[1];
    out.score = values[2];
    out.flags = values[3];
    out.order = values[4];
    // A read name holds no blank or control byte; one that does (a blank
    // an editor left at the line end) would never match its read.
    for (const char* c = p; *c; ++c)
        if (static_cast<unsigned char>(*c) <= ' ' || *c == 0x7f)
            return false;
    out.name = p;
    return true;
}

int ScoreRecordWriter::format(const char* mateContig, const Entry& e)
{
    Read& r = *e.read;
    for (;;) {
        const int n = std::snprintf(line_.data(), line_.size(), "%s\t%u\t*\t*\t*\t*\t*\t%d;%d;%d;%d;%d;%s\n",
                                    mateContig, r.mpos + 1, e.unclipped5, static_cast<int32_t>(r.end),
                                    qualityScore(r), static_cast<int32_t>(r.flagWord()), e.order, r.name);
        if (n < 0)
            throw RuntimeError(std::string("Cannot format the score line of read ") + r.name);
        // snprintf returns the length without the terminator, so a line of exactly line_.size()
        // characters was cut. With 1024 bytes and n = 1024 the buffer grows to 2048 and the line
        // is formatted again.
        if (static_cast<size_t>(n) < line_.size())
            return n;
        line_.resize(std::max(line_.size() * 2, static_cast<size_t>(n) + 1));
    }
}

void ScoreRecordWriter::write(const std::vector<Contig>& contigs, uint32_t start, uint32_t end,
                              const std::vector<Read*>& reads, uint32_t mask,
                              const ScoreWriterParams& params, bool fixmate, VcfChunkSorter& sorter)
{
    entries_.clear();
    entries_.reserve(reads.size());
    int32_t order = 0;
    // Bits 4 and 5 of the flag, read reverse and mate reverse, move down to bits 0 and 1: 0x20
    // gives orientation 2. The order number is taken before sorting, so it still names the place
    // in the caller's list.
    for (Read* r : reads)
        entries_.push_back({r, unclipped5(*r), r->mtid, (r->flag >> 4) & 3, ++order});

    // The first three keys bring twins next to each other, which the neighbour test below relies
    // on. The 5' ends compare as unsigned, so negative ones come last; order settles ties, as
    // std::sort is not stable.
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        if (a.unclipped5 != b.unclipped5)
            return static_cast<uint32_t>(a.unclipped5) < static_cast<uint32_t>(b.unclipped5);
        if (a.orientation != b.orientation)
            return a.orientation < b.orientation;
        if (a.mateContig != b.mateContig)
            return a.mateContig < b.mateContig;
        return a.order < b.order;
    });

    const bool reduce = params.scoreInfoReduce != 0 && !fixmate;
    auto twins = [](const Entry& a, const Entry& b) {
        return a.unclipped5 == b.unclipped5 && a.mateContig == b.mateContig &&
               a.orientation == b.orientation;
    };
    const int32_t ncontigs = static_cast<int32_t>(contigs.size());
    // The filters run on the sorted list instead of before it, so a read that gets no line itself,
    // for instance one starting outside the window, can still be the twin that another read needs.
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        const Read& r = *e.read;
        if (!(r.flag & BAM_FPAIRED) || (r.flagWord() & mask))
            continue;
        const bool otherContig = r.tid != e.mateContig && r.tid >= 0 && e.mateContig >= 0;
        const int64_t distance = std::llabs(static_cast<int64_t>(r.pos) - static_cast<int64_t>(r.mpos));
        // At the default threshold of 600, a read at 1000 with its mate at 1600 on the same contig
        // passes, and with its mate at 1599 it does not.
        if (!otherContig && distance < params.pairStartDistThr)
            continue;
        if (r.pos < start || r.pos >= end)
            continue;
        if (reduce && !(i > 0 && twins(entries_[i - 1], e)) &&
            !(i + 1 < entries_.size() && twins(entries_[i + 1], e)))
            continue;
        // The marking pass looks lines up at the mate; without a mate contig
        // there is nowhere to file one.
        if (e.mateContig < 0 || e.mateContig >= ncontigs)
            continue;
        const int n = format(contigs[static_cast<size_t>(e.mateContig)].name, e);
        sorter.add(e.mateContig, static_cast<int>(r.mpos + 1), line_.data(), n);
    }
}
