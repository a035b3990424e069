/*
 * Turns reads, likelihood rows and record fields into the plain values that annotators count. For
 * a pileup read the path runs from the adapter-clipped span, through the aligned block covering
 * the site, to a quality check and a comparison with the alleles. Likelihood rows are judged
 * separately by bestAllele. The record lookups return pointers into the record itself, so they
 * hold only while that entry stays in place.
 */
#include "algo/annotator/site_evidence.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "algo/vcall/RealignedRead.h"
#include "readdata/BamHeader.h"
#include "readdata/Read.h"

ReadSpan adapterClippedSpan(const Read& r)
{
    ReadSpan span{r.pos, r.end};
    const uint16_t f = r.flag;
    // Paired, mapped, mate mapped; mates on opposite strands; a short insert.
    if ((f & 0xd) != 1 || ((f & 0x10) != 0) == ((f & 0x20) != 0) || r.isize == 0 || r.isize > 100)
        return span;
    // A reverse read runs past the fragment where its mate starts, so bases before mpos go: a read
    // over [90, 150) with mpos 100 counts from 100. A forward read is cut at the fragment length
    // instead: pos 100, end 200 and isize 80 give [100, 180).
    if (f & 0x10) {
        if (int64_t{r.end} > int64_t{r.mpos} + 1)
            span.from = std::max(span.from, r.mpos);
    } else if (int64_t{r.mpos} + r.isize >= int64_t{r.pos}) {
        // Worked out in 64 bits because the sum of position and length may not fit in 32; the min
        // then brings it back into range.
        const int64_t cut = int64_t{r.pos} + std::abs(int64_t{r.isize});
        span.to = static_cast<uint32_t>(std::min<int64_t>(span.to, cut));
    }
    return span;
}

int readSampleNumber(const Read* read)
{
    const ReadGroup* rg = readGroupOf(read);
    return rg ? rg->sampleIndex : -1;
}

// A null read also gives -1, as dynamic_cast of a null pointer yields null.
int readHaplotypeIndex(const Read* read)
{
    const RealignedRead* r = dynamic_cast<const RealignedRead*>(read);
    return r ? r->haplotypeIndex : -1;
}

// One pass keeps the best and second-best values. Row {-5, -2, -2.1} gives allele 1 with a lead of
// about 0.1. The row may be null when n is 0, since it is then not read.
int bestAllele(const double* row, size_t n, const std::vector<AlleleSpan>& alts, bool keptOnly,
               double& lead)
{
    int best = -1;
    double b = -INFINITY, second = -INFINITY;
    for (size_t k = 0; k < n; k++) {
        // A dropped ALT is marked by length 0; cells beyond the ALT list are skipped as well. The
        // reference, cell 0, takes part regardless.
        if (keptOnly && k > 0 && (k > alts.size() || alts[k - 1].length == 0))
            continue;
        const double v = row[k];
        // The strict comparison keeps the first of tied alleles; the later one becomes the second
        // best, which makes the lead 0.
        if (best < 0 || v > b) {
            second = b;
            b = v;
            best = static_cast<int>(k);
        } else if (v > second) {
            second = v;
        }
    }
    lead = best < 0 ? -INFINITY : second == -INFINITY ? INFINITY : b - second;
    return best;
}

bool alignedBaseAt(Read& read, const ReadSpan& span, uint32_t pos, int32_t& offset)
{
    if (!span.contains(pos))
        return false;
    BlockIter it;
    Read::initBlockIter(&read, &it, pos, pos + 1, BLOCK_ALIGNED);
    while (Read::nextBlock(&read, &it)) {
        if (it.rbeg <= pos && pos < it.rend) {
            // The offset into the block is the same on read and reference: with rbeg 100 and qbeg
            // 5, position 103 is read base 8. A position inside a deletion lies in no aligned
            // block and falls through to false.
            const uint32_t q = it.qbeg + (pos - it.rbeg);
            if (q >= static_cast<uint32_t>(read.len))
                return false;
            offset = static_cast<int32_t>(q);
            return true;
        }
    }
    return false;
}

// A result of -1 may still leave offset or qual overwritten, as a base rejected for its quality
// has already set both. Test the result before using them. The site's ref must hold at least one
// base and ctx.alts must not be null.
int pileupAllele(const AnnotationContext& ctx, Read& read, int minQual, int32_t& offset,
                 int& qual)
{
    if (!alignedBaseAt(read, adapterClippedSpan(read), ctx.pos, offset))
        return -1;
    const uint8_t* quals = read.quals();
    const char* bases = read.bases();
    if (!quals || !bases)
        return -1;
    qual = quals[offset];
    if (qual < minQual)
        return -1;
    const auto upper = [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    };
    const char base = upper(bases[offset]);
    // The reference is tested first and without regard to case, so an ALT with the same single
    // base cannot claim the read.
    if (base == upper(ctx.ref->bases[0]))
        return 0;
    // Any matching one-base ALT gives 1, so the result does not tell which ALT it was.
    for (const AlleleSpan& a : *ctx.alts)
        if (a.length == 1 && upper(a.bases[0]) == base)
            return 1;
    return -1;
}

const std::vector<std::string>* infoValues(const VCFRecord& record, const char* key)
{
    auto it = record.info.find(key);
    return it == record.info.end() ? nullptr : &it->second;
}

const std::vector<std::string>* formatValues(const VCFRecord& record, const char* sample,
                                             const char* key)
{
    auto s = record.format.find(sample);
    if (s == record.format.end())
        return nullptr;
    auto it = s->second.find(key);
    return it == s->second.end() ? nullptr : &it->second;
}

std::string joinedValues(const std::vector<std::string>& values)
{
    std::string out;
    for (size_t i = 0; i < values.size(); i++) {
        if (i)
            out += ',';
        out += values[i];
    }
    return out;
}

// Accepts both layouts of a list: {"3,5", "7"} gives 3, 5, 7. A field that is no number, such as
// ".", becomes 0 and so keeps the later values at their index.
void valueInts(const std::vector<std::string>& values, std::vector<int32_t>& out)
{
    out.clear();
    for (const std::string& v : values) {
        const char* p = v.c_str();
        for (;;) {
            out.push_back(std::atoi(p));
            const char* comma = std::strchr(p, ',');
            if (!comma)
                break;
            p = comma + 1;
        }
    }
}
