// Joint genotyping of one position, second half: calling the merged alleles,
// the deletions later positions need for "*", the merged INFO and FORMAT
// values, the rules that drop a site, trimming and the written record.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/annotator/RawData.h"
#include "algo/vcall/GVCFtyper.h"
#include "readdata/VCFRecord.h"

namespace {

// Takes the alleles and likelihoods prepared for a position, decides which ALTs are called and
// writes the record. Both entry points run prepareSite and then callAlleles; the second stops
// there, because it needs just the deletions that callAlleles leaves behind. A dropped ALT stays
// in alts with length 0, so its number still fits the likelihoods, depths and bndHaps. The
// deletions list is carried from one position to the next, so positions must come in ascending
// order. writeSite gathers FORMAT and INFO values, applies the drop rules, trims the texts and
// passes the result to annotate.
typedef VCFCache::Event Event;

// Equal characters of two texts counted back from their ends, at most most.
int32_t commonSuffix(const AlleleRef& a, const AlleleRef& b, int32_t most)
{
    int32_t s = 0;
    // Callers pass the allele's length less one as most, which leaves its first base outside the
    // suffix. CAAG and CAG with most 2 give 2.
    while (s < most && s < a.length && s < b.length && a.text[a.length - 1 - s] == b.text[b.length - 1 - s])
        s++;
    return s;
}

} // namespace

void GVCFtyper::Engine::genotypeSite(const char* contig, uint32_t pos, std::vector<SampleSite>& inputs,
                                     uint32_t refStart, uint32_t refEnd, const std::vector<char>& referenceBases,
                                     const std::vector<const VCFCache::Event*>& dbsnpEvents)
{
    bool refLengthAllele = false, referenceOnly = false;
    if (!prepareSite(contig, pos, inputs, refStart, referenceBases, refLengthAllele, referenceOnly))
        return;
    double qual = NAN;
    const int called = callAlleles(contig, pos, ref_, alts, genotypes, qual, refLengthAllele);
    // The sign of called matters to writeSite: above 0 some ALT was called, 0 writes nothing,
    // below 0 the site may still be written without a called ALT.
    writeSite(contig, pos, called, qual, referenceOnly, inputs, refStart, refEnd, referenceBases, dbsnpEvents);
}

// Runs the same preparation and calling as genotypeSite but writes no record; what remains is the
// effect of callAlleles on deletions.
void GVCFtyper::Engine::callSiteDeletions(const char* contig, uint32_t pos, std::vector<SampleSite>& inputs,
                                          uint32_t refStart, uint32_t refEnd,
                                          const std::vector<char>& referenceBases)
{
    (void)refEnd;
    bool refLengthAllele = false, referenceOnly = false;
    if (!prepareSite(contig, pos, inputs, refStart, referenceBases, refLengthAllele, referenceOnly))
        return;
    double qual = NAN;
    callAlleles(contig, pos, ref_, alts, genotypes, qual, refLengthAllele);
}

int GVCFtyper::Engine::callAlleles(const char* contig, uint32_t pos, AlleleRef& ref, std::vector<AlleleRef>& alleles,
                                   std::vector<GenotypeLikelihoods>& likelihoods, double& qual,
                                   bool refLengthAllele)
{
    spans_.resize(alleles.size());
    for (size_t k = 0; k < alleles.size(); k++)
        spans_[k] = AlleleSpan{alleles[k].text, alleles[k].length};
    const AlleleSpan refSpan{ref.text, ref.length};
    int n = computeAlleleCounts(refSpan, spans_, likelihoods, qual, emitMode, callConf, emitConf, genotypeModel,
                                refLengthAllele);
    // The lengths come back through spans_, and a length of 0 is how the later loops recognise an
    // allele that was not called.
    for (size_t k = 0; k < alleles.size(); k++)
        alleles[k].length = spans_[k].length;
    if (n <= 0)
        return n;

    // Is pos inside a deletion called before it? Expired entries go.
    bool covered = false;
    // An entry covers the positions after its start and before its end, so a deletion stored as
    // 100 to 103 covers 101 and 102 but not 100 itself. Stopping at the first cover may leave
    // expired entries further on; the next call tests them again.
    for (auto it = deletions.begin(); it != deletions.end();) {
        if (it->end <= pos) {
            it = deletions.erase(it);
        } else if (it->start < pos) {
            covered = true;
            break;
        } else {
            ++it;
        }
    }
    for (AlleleRef& a : alleles) {
        if (a.length == 0)
            continue;
        if (a.isStar()) {
            // A "*" needs a called deletion above it. Without one it is dropped like an uncalled
            // allele and the count goes down with it.
            if (!covered) {
                a.length = 0;
                n--;
            }
        } else if (a.length < ref.length) {
            // Bases shared at the right end are not deleted. REF CAAG with ALT CG at 100 shares
            // one base, so the entry ends at 100 + 4 - 1 = 103. The new entry cannot affect
            // covered, which was settled before this loop.
            const int32_t s = commonSuffix(ref, a, a.length - 1);
            deletions.push_back(SpanningDeletion{contig, pos, pos + static_cast<uint32_t>(ref.length - s)});
        }
    }
    // Reached when "*" was the sole called allele and has just been dropped. The confident and all
    // modes go on with a site without a variant, the others skip it.
    if (n == 0)
        return emitMode == EMIT_CONFIDENT || emitMode == EMIT_ALL ? -1 : 0;
    return n;
}

Annotator::RawData* GVCFtyper::Engine::getRawData(std::string_view key)
{
    auto it = rawData.find(key);
    // Whatever createRawData returns is stored, null included, so a key is asked for once and
    // callers must test the result.
    if (it == rawData.end())
        it = rawData.emplace(std::string(key), createRawData(algo_, std::string(key))).first;
    return it->second.get();
}

void GVCFtyper::Engine::dropUndeclaredInfo(VCFRecord& record) const
{
    if (typer().declaredInfo.empty()) // no output header yet: nothing to hold records to
        return;
    // erase returns the following iterator, which keeps the walk valid while entries disappear.
    for (auto it = record.info.begin(); it != record.info.end();)
        it = typer().declaredInfo.count(it->first) ? std::next(it) : record.info.erase(it);
}

void GVCFtyper::Engine::resetRawData()
{
    for (auto& [key, acc] : rawData)
        if (acc)
            acc->reset();
}

void GVCFtyper::Engine::writeSite(const char* contig, uint32_t pos, int called, double qual, bool referenceOnly,
                                  std::vector<SampleSite>& inputs, uint32_t refStart, uint32_t refEnd,
                                  const std::vector<char>& referenceBases,
                                  const std::vector<const VCFCache::Event*>& dbsnpEvents)
{
    if (called == 0)
        return;
    auto hasHap = [this](size_t k) { return k < bndHaps.size() && !bndHaps[k].empty(); };
    // The reference bases every written allele shares at its end.
    int32_t trim = ref_.length - 1;
    int C = 0;
    for (size_t k = 0; k < alts.size(); k++) {
        const AlleleRef& a = alts[k];
        if (a.length == 0 || a.isStar())
            continue;
        C++;
        if (a.isSymbolic() || hasHap(k))
            continue;
        trim = commonSuffix(a, ref_, std::min(trim, a.length - 1));
    }
    // A site whose called alleles are all "*" is not written here: the deletion belongs to an
    // earlier position.
    if (called > 0 && C == 0)
        return;

    const std::vector<std::string>& names = *samples;
    const size_t m = alts.size();
    char number[24];
    for (size_t i = 0; i < inputs.size(); i++) {
        const SampleSite& s = inputs[i];
        if (!s.record)
            continue;
        int64_t depth = 0;
        const std::vector<int>& columns = (*columnMaps)[i];
        for (int sample : columns) {
            // Samples without likelihoods add neither FORMAT values nor depth.
            if (sample < 0 || genotypes[static_cast<size_t>(sample)].gl.empty())
                continue;
            const char* name = names[static_cast<size_t>(sample)].c_str();
            SampleFormat& f = formats[static_cast<size_t>(sample)];
            if (f.ad.empty()) {
                // An input without AD has its whole depth credited to REF: DP 30 with two ALTs
                // gives 30, 0, 0.
                f.ad.assign(m + 1, 0);
                f.ad[0] = f.dp;
            }
            for (size_t k = 0; k <= m; k++) {
                // Number 0 is REF, so ALT k sits at alts[k - 1]. Skipping dropped ALTs keeps AD
                // and SAC in step with the alleles that are written.
                if (k > 0 && alts[k - 1].length == 0)
                    continue;
                record.setFormatInt(name, "AD", f.ad[k]);
                if (!f.sac.empty()) {
                    record.setFormatInt(name, "SAC", f.sac[2 * k]);
                    record.setFormatInt(name, "SAC", f.sac[2 * k + 1]);
                }
            }
            record.setFormatInt(name, "DP", f.dp);
            for (const auto& [key, value] : f.other)
                record.setFormat(name, std::string(key).c_str(), "%.*s", static_cast<int>(value.size()),
                                 value.data());
            depth += f.dp;
        }

        const bool starts = s.record->start == static_cast<int64_t>(pos);
        bool ownDepth = false;
        for (EventFieldIterator it(*s.record, -1); !it.done(); it.next()) {
            const std::string_view key(it.key, static_cast<size_t>(it.keyLength));
            // A record that merely covers pos describes another position, so of its INFO just DP
            // is taken. One that starts here gives everything but these three keys.
            if (starts ? key == "END" || key == "DB" || key == "BNDHAP" : key != "DP")
                continue;
            if (!it.value || it.valueLength == 0)
                continue;
            if (Annotator::RawData* acc = getRawData(key)) {
                acc->accumulate(alleleMaps[i], it.value, static_cast<unsigned>(it.valueLength));
                ownDepth = ownDepth || key == "DP";
            }
        }
        // An input without a usable INFO DP is represented by the sum of its samples' depths, so
        // 12 and 18 count as 30.
        if (!ownDepth) {
            if (Annotator::RawData* acc = getRawData("DP")) {
                const int len = snprintf(number, sizeof number, "%lld", static_cast<long long>(depth));
                acc->accumulate(alleleMaps[i], number, static_cast<unsigned>(len));
            }
        }
    }
    std::string outKey, outValue;
    for (auto& [key, acc] : rawData)
        if (acc && acc->output(outKey, outValue))
            record.setInfo(outKey.c_str(), "%s", outValue.c_str());
    // Must come before the drop rules below, whose early returns would otherwise carry these
    // values into the next position.
    resetRawData();

    // A called site with no INFO DP, or a DP of 0, is discarded together with the FORMAT values
    // already set.
    if (called > 0) {
        auto dp = record.info.find("DP");
        int64_t sum = 0;
        if (dp != record.info.end())
            for (const std::string& v : dp->second)
                sum += atoll(v.c_str());
        if (sum == 0) {
            record.clear();
            return;
        }
    }
    if (referenceOnly && called < 0) {
        bool any = false;
        for (GenotypeLikelihoods& g : genotypes) {
            if (g.gl.empty())
                continue;
            double sum = 0;
            for (double v : g.gl)
                sum += v;
            // The values are PL times -0.1, so with PLs of 0 or more a sum above -0.09 means they
            // are all 0 and say nothing about the genotype. A single PL of 1 gives -0.1 and keeps
            // the sample.
            if (sum > -0.09)
                g.gl.clear();
            else
                any = true;
        }
        if (!any) {
            if (emitMode != EMIT_ALL) {
                record.clear();
                return;
            }
            // In the all mode the site is kept even with no informative sample, but without a
            // quality.
            qual = NAN;
        }
    }

    bool anyHap = false;
    for (size_t k = 0; k < m; k++)
        anyHap = anyHap || (alts[k].length > 0 && hasHap(k));
    // Once one kept ALT has a haplotype, each kept ALT gets an entry, empty if need be, so entries
    // and ALTs can be matched by position.
    if (anyHap)
        for (size_t k = 0; k < m; k++)
            if (alts[k].length > 0)
                record.setInfo("BNDHAP", "%s", hasHap(k) ? bndHaps[k].c_str() : "");

    ref_.length -= trim;
    for (size_t k = 0; k < m; k++) {
        AlleleRef& a = alts[k];
        // These alleles took no part in finding trim, and cutting them would damage a
        // one-character text or a breakend.
        if (a.length == 0 || a.isStar() || a.isSymbolic() || hasHap(k))
            continue;
        a.length -= trim;
        a.index = 0;
    }

    spans_.resize(m);
    for (size_t k = 0; k < m; k++)
        spans_[k] = AlleleSpan{alts[k].text, alts[k].length};
    vcAlgo().annotate(*this, contig, pos, AlleleSpan{ref_.text, ref_.length}, spans_, genotypes, nullptr, qual,
                      nullptr, nullptr, refStart, refEnd, referenceBases, dbsnpEvents);
}
