#include "algo/vcf_line_record.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/text.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFRecord.h"

namespace {

typedef VCFCache::Event E;

// Overwrites the strings already there, so that a reused list keeps their
// buffers.
void splitValues(const char* text, size_t length, VCFRecord::Values& out)
{
    size_t n = 0;
    forEachField(std::string_view(text, length), ",", LastField::Always, [&](std::string_view v) {
        if (n < out.size())
            out[n].assign(v);
        else
            out.emplace_back(v);
        ++n;
    });
    out.resize(n);
}

typedef std::map<std::string, VCFRecord::Values> ValueMap;
typedef std::map<std::string, ValueMap> SampleMap;

// The entries a line sets in a record that held the line before: records of
// one file mostly share their keys, so entries are kept and overwritten, and
// those the new line lacks are dropped after it; that spares an allocation
// per key and value.
template <class Map>
class KeptEntries {
public:
    void clear() { seen_.clear(); }
    typename Map::mapped_type& touch(Map& map, const std::string& key)
    {
        typename Map::value_type& entry = *map.try_emplace(key).first;
        seen_.push_back(&entry);
        return entry.second;
    }
    // The entries touched, each once, in address order: sorted once per
    // line rather than searched once per key, which many samples would make
    // quadratic.
    size_t settle()
    {
        std::sort(seen_.begin(), seen_.end(), std::less<>());
        seen_.erase(std::unique(seen_.begin(), seen_.end()), seen_.end());
        return seen_.size();
    }
    // After settle.
    bool has(const typename Map::value_type& entry) const
    {
        return std::binary_search(seen_.begin(), seen_.end(), &entry, std::less<>());
    }

private:
    std::vector<const typename Map::value_type*> seen_;
};

// Per thread, so that the lists keep their room.
thread_local KeptEntries<ValueMap> tlsInfoKept;
thread_local KeptEntries<SampleMap> tlsSampleKept;
thread_local KeptEntries<ValueMap> tlsFormatKept;

template <class Map>
void dropUnkept(Map& map, KeptEntries<Map>& kept)
{
    if (kept.settle() == map.size())
        return;
    for (auto it = map.begin(); it != map.end();)
        it = kept.has(*it) ? std::next(it) : map.erase(it);
}

// Drops the sample entries and keys the line did not set.
void dropUnkeptFormat(SampleMap& format, KeptEntries<SampleMap>& samples, KeptEntries<ValueMap>& keys)
{
    dropUnkept(format, samples);
    size_t total = 0;
    for (const auto& entry : format)
        total += entry.second.size();
    if (total != keys.settle())
        for (auto& entry : format)
            for (auto it = entry.second.begin(); it != entry.second.end();)
                it = keys.has(*it) ? std::next(it) : entry.second.erase(it);
}

// Allele numbers of a genotype such as "0/1", "1|2" or "./.".
void checkGenotype(const VCFRecord::Values& gt, const VCFRecord& rec, const std::string& sample)
{
    const long alleles = static_cast<long>(rec.alts.size()) + 1;
    for (const std::string& v : gt) {
        const char* p = v.c_str();
        while (*p) {
            if (*p >= '0' && *p <= '9') {
                char* end;
                long a = strtol(p, &end, 10);
                if (a >= alleles)
                    throw RuntimeError(ERRMSG_FORMAT(
                        "Genotype %s of sample %s at %s:%d names allele %ld of a record with %ld alleles\n",
                        v.c_str(), sample.c_str(), rec.contig.c_str(), rec.position + 1, a, alleles));
                p = end;
            } else {
                p++;
            }
        }
    }
}

} // namespace

VCFRecord* parseVCFLine(const VCFCache::Event& ev, const VCFHeader& header, VCFRecord& rec)
{
    // The maps are kept for their entries; the line's own replace them below.
    ValueMap info;
    info.swap(rec.info);
    SampleMap format;
    format.swap(rec.format);
    rec.clear();
    rec.info.swap(info);
    rec.format.swap(format);
    KeptEntries<ValueMap>& infoKept = tlsInfoKept;
    KeptEntries<SampleMap>& sampleKept = tlsSampleKept;
    KeptEntries<ValueMap>& formatKept = tlsFormatKept;
    infoKept.clear();
    sampleKept.clear();
    formatKept.clear();
    rec.contig = ev.chrom();
    rec.position = ev.start;
    rec.end = ev.end;
    if (ev.has(E::ID) && strcmp(ev.column(E::ID), ".") != 0)
        rec.id = ev.column(E::ID);

    rec.ref = "";
    rec.refLength = 0;
    if (ev.has(E::REF)) {
        const char* ref = ev.column(E::REF);
        size_t len = ev.offsets[E::ALT] - ev.offsets[E::REF];
        len = len <= 1 ? strlen(ref) : len - 1;
        VCFRecord::Allele a = VCFRecord::alleleOf(ref, len);
        rec.ref = a.bases;
        rec.refLength = a.length;
    }
    if (ev.has(E::ALT) && strcmp(ev.column(E::ALT), ".") != 0) {
        const char* p = ev.column(E::ALT);
        for (;;) {
            const char* comma = strchr(p, ',');
            size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
            rec.alts.push_back(VCFRecord::alleleOf(p, len));
            if (!comma)
                break;
            p = comma + 1;
        }
    }
    if (ev.has(E::QUAL) && strcmp(ev.column(E::QUAL), ".") != 0)
        rec.quality = strtod(ev.column(E::QUAL), nullptr);
    if (ev.has(E::FILTER) && strcmp(ev.column(E::FILTER), ".") != 0)
        for (const std::string& f : splitString(ev.column(E::FILTER), ';'))
            rec.filters.insert(f);

    std::string key;
    for (EventFieldIterator it(ev, -1); !it.done(); it.next()) {
        if (it.keyLength == 1 && it.key[0] == '.')
            continue;
        key.assign(it.key, it.keyLength);
        VCFRecord::Values& values = infoKept.touch(rec.info, key);
        if (it.value)
            splitValues(it.value, it.valueLength, values);
        else
            values.clear(); // a flag
    }
    dropUnkept(rec.info, infoKept);

    try {
        for (size_t n = 0; n < header.samples.size(); n++) {
            const std::string& sample = header.samples[n];
            // The sample's entry is made with its first value.
            ValueMap* keys = nullptr;
            for (EventFieldIterator it(ev, static_cast<int>(n)); !it.done(); it.next()) {
                key.assign(it.key, it.keyLength);
                bool gt = key == "GT";
                // "." and trailing fields left out are missing values.
                if (!gt && (it.valueLength == 0 || (it.valueLength == 1 && it.value[0] == '.')))
                    continue;
                if (!keys)
                    keys = &sampleKept.touch(rec.format, sample);
                VCFRecord::Values& values = formatKept.touch(*keys, key);
                splitValues(it.value, it.valueLength, values);
                if (gt)
                    checkGenotype(values, rec, sample);
            }
        }
    } catch (...) {
        // Nothing of the line before stays behind a failed one.
        dropUnkeptFormat(rec.format, sampleKept, formatKept);
        throw;
    }
    dropUnkeptFormat(rec.format, sampleKept, formatKept);
    return &rec;
}
