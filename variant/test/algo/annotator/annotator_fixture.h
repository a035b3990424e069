#ifndef VARIANT_TEST_ALGO_ANNOTATOR_ANNOTATOR_FIXTURE_H
#define VARIANT_TEST_ALGO_ANNOTATOR_ANNOTATOR_FIXTURE_H

// A hand-built site for the annotator tests: alleles, samples with their
// likelihoods and calls, reads with their read groups, clips with their
// read likelihoods, and the record the annotators write into.

#include <cmath>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "readdata/BamHeader.h"
#include "readdata/ReadClip.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFRecord.h"
#include "readdata/bam_record_builder.h"
#include "readdata/Read.h"

namespace annotest {

// A NaN reference cell: a clip the caller filtered (sign set) or one
// without likelihoods here for another reason (sign clear).
inline double filteredNaN()
{
    return std::copysign(NAN, -1.0);
}
inline double absentNaN()
{
    return std::copysign(NAN, 1.0);
}

struct ReadSpec {
    uint32_t pos = 100;
    std::string cigar = "10M";
    std::string seq = "AAAAAAAAAA";
    int qual = 30;     // every base, unless quals is given
    std::string quals; // Phred+33 text
    uint16_t flag = 0;
    uint8_t mapq = 60;
    int sample = 0;
    int32_t mpos = -1;
    int32_t isize = 0;
};

struct Site {
    // Samples have no data until given likelihoods.
    Site(const std::string& refText, std::vector<std::string> altTexts, int nSamples = 1,
         uint32_t pos = 100)
        : refText(refText), altTexts(std::move(altTexts))
    {
        ref = {this->refText.c_str(), static_cast<int32_t>(this->refText.size())};
        for (const std::string& a : this->altTexts)
            alts.push_back({a.c_str(), static_cast<int32_t>(a.size())});
        for (int s = 0; s < nSamples; s++) {
            samples.push_back("S" + std::to_string(s + 1));
            inputIndex.push_back(s);
            gls.emplace_back(2);
        }
        for (int g = 0; g < 4; g++) {
            groups[g] = ReadGroup();
            groups[g].sampleIndex = g;
        }
        ctx.contig = "chr1";
        ctx.pos = pos;
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.qual = 100;
        ctx.likelihoods = &gls;
        ctx.afResult = &af;
        ctx.samples = &samples;
        ctx.sampleInputIndex = &inputIndex;
        ctx.inputSampleColumn = &inputIndex;
        ctx.variantType = 1;
        ctx.refWindow = &window;
        rec.contig = "chr1";
        rec.position = static_cast<int32_t>(pos);
        rec.ref = ref.bases;
        rec.refLength = ref.length;
        for (const AlleleSpan& a : alts)
            if (a.length > 0)
                rec.alts.push_back(a);
        ctx.sampleAlleleCounts.assign(nSamples, {});
        clips.reserve(64); // mates point at each other
    }

    // Sample s has data (flat likelihoods of its ploidy) and the called
    // allele counts (reference first).
    void call(int s, std::vector<int32_t> counts, int ploidy = 2)
    {
        gls[s].ploidy = ploidy;
        size_t n = 1;
        const size_t alleles = alts.size() + 1;
        for (int p = 0; p < ploidy; p++)
            n = n * (alleles + p) / (p + 1);
        gls[s].gl.assign(n, -1.0);
        counts.resize(alleles, 0);
        ctx.sampleAlleleCounts[s] = std::move(counts);
    }

    Read* read(const ReadSpec& r)
    {
        RecordFields f;
        f.pos = static_cast<int32_t>(r.pos);
        f.cigar = r.cigar;
        f.seq = r.seq;
        f.flag = r.flag;
        f.mapq = r.mapq;
        f.mtid = r.mpos >= 0 ? 0 : -1;
        f.mpos = r.mpos;
        f.isize = r.isize;
        f.qual =
            r.quals.empty() ? std::string(r.seq.size(), static_cast<char>(33 + r.qual)) : r.quals;
        BamPtr b = makeRecord(f);
        owned.push_back(std::make_unique<BAMRead>(b.get(), &groups[r.sample], 0));
        return owned.back().get();
    }

    // A read in the pileup (reads must be added in order of start).
    Read* pile(const ReadSpec& r)
    {
        Read* x = read(r);
        pileup.push_back(x);
        ctx.pileup = &pileup;
        return x;
    }

    // A clip of the whole read with its likelihood row.
    ReadClip& clip(Read* r, std::vector<double> row)
    {
        ReadClip c;
        c.read = r;
        c.qstart = 0;
        c.qstop = r->len;
        c.rstart = r->pos;
        c.rstop = r->end;
        clips.push_back(c);
        rows.push_back(std::move(row));
        ctx.reads = &clips;
        ctx.readLikelihoods = &rows;
        return clips.back();
    }

    // A read and its clip.
    ReadClip& clipRead(const ReadSpec& r, std::vector<double> row)
    {
        return clip(read(r), std::move(row));
    }

    void setWindow(uint32_t start, const std::string& bases)
    {
        window.assign(bases.begin(), bases.end());
        ctx.refWindowStart = start;
        ctx.refWindowEnd = start + static_cast<uint32_t>(bases.size());
    }

    // The values of an INFO key joined by ',', "-" when absent.
    std::string info(const std::string& key) const
    {
        auto it = rec.info.find(key);
        return it == rec.info.end() ? "-" : join(it->second);
    }
    std::string fmt(const std::string& sample, const std::string& key) const
    {
        auto s = rec.format.find(sample);
        if (s == rec.format.end())
            return "-";
        auto k = s->second.find(key);
        return k == s->second.end() ? "-" : join(k->second);
    }
    static std::string join(const std::vector<std::string>& v)
    {
        std::string out;
        for (size_t i = 0; i < v.size(); i++)
            out += (i ? "," : "") + v[i];
        return out;
    }

    std::string refText;
    std::vector<std::string> altTexts;
    AlleleSpan ref;
    std::vector<AlleleSpan> alts;
    std::vector<GenotypeLikelihoods> gls;
    std::vector<std::string> samples;
    std::vector<int> inputIndex;
    AlleleFrequencyResult af;
    std::vector<char> window;
    ReadGroup groups[4];
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<Read*> pileup;
    // Clips are referred to while more are added.
    std::vector<ReadClip> clips;
    std::vector<std::vector<double>> rows;
    AnnotationContext ctx;
    VCFRecord rec;
};

// An annotator of class T with the given names enabled, after its header
// step (which renames names between GVCF and final forms).
template <class T>
std::unique_ptr<T> makeAnnotator(std::initializer_list<const char*> info,
                                 std::initializer_list<const char*> format = {}, bool gvcf = false,
                                 VCFHeader* header = nullptr)
{
    auto a = std::make_unique<T>(T::fieldTable, gvcf);
    for (const char* n : info)
        a->infoNames.insert(n);
    for (const char* n : format)
        a->formatNames.insert(n);
    VCFHeader own;
    a->addHeaders(header ? *header : own);
    return a;
}

} // namespace annotest

#endif
