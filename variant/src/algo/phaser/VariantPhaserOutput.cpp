// The phaser's three outputs: the input records again, phased where a block
// phases them; one sites line per block locus; the blocks' BED entries. All
// of it runs on the output thread, in genome order.
//
// Every record of a contig is written once: a cursor (writtenTo_) marks the
// position before which the current contig's records are out, so stretches
// and blocks only ever write forward from it.
#include <algorithm>
#include <cstring>

#include "algo/phaser/VariantPhaser.h"
#include "base/Assert.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/IOHandle.h"

namespace {

// Unphased stretches are read in steps of this many bases, so a contig
// without blocks never sits in memory whole.
constexpr uint32_t kStretchStep = 1u << 20;

// The record's text as read: the reader's column ends become tabs again.
void appendColumns(std::string& line, const char* from, const char* to)
{
    for (const char* p = from; p < to; ++p)
        line.push_back(*p == '\0' ? '\t' : *p);
}

void splitFields(const char* text, size_t length, std::vector<std::pair<const char*, size_t>>& out)
{
    out.clear();
    size_t from = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i == length || text[i] == ':') {
            out.emplace_back(text + from, i - from);
            from = i + 1;
        }
    }
}

bool fieldIs(const std::pair<const char*, size_t>& f, const char* key)
{
    return f.second == strlen(key) && memcmp(f.first, key, f.second) == 0;
}

// True when the input genotype holds exactly the block's alleles, in any
// order: a block may phase a call, never change it (a missing, haploid or
// homozygous call stays as it was).
bool sameAlleles(const std::string& gt, std::vector<int32_t> alleles)
{
    std::vector<int32_t> called;
    size_t from = 0;
    for (size_t i = 0; i <= gt.size(); ++i) {
        if (i < gt.size() && gt[i] != '/' && gt[i] != '|')
            continue;
        const size_t n = i - from;
        if (n == 0 || n > 9)
            return false;
        int32_t a = 0;
        for (size_t c = from; c < i; ++c) {
            if (gt[c] < '0' || gt[c] > '9')
                return false;
            a = a * 10 + (gt[c] - '0');
        }
        called.push_back(a);
        from = i + 1;
    }
    std::sort(called.begin(), called.end());
    std::sort(alleles.begin(), alleles.end());
    return called == alleles;
}

} // namespace

void VariantPhaser::eventLine(const VCFCache::Event& event, const std::string& ps,
                              const std::vector<int32_t>& alleles, std::string& line)
{
    using E = VCFCache::Event;
    line.clear();
    const char* eol = event.line + event.offsets[E::END_OF_LINE] - 1;
    if (!event.has(E::SAMPLE)) {
        appendColumns(line, event.line, eol);
        line.push_back('\n');
        return;
    }
    const char* format = event.column(E::FORMAT);
    const char* sample = event.column(E::SAMPLE);
    const char* sampleEnd = sample;
    while (sampleEnd < eol && *sampleEnd != '\t')
        ++sampleEnd;
    std::vector<std::pair<const char*, size_t>> keys, values;
    splitFields(format, strlen(format), keys);
    splitFields(sample, static_cast<size_t>(sampleEnd - sample), values);
    size_t gt = keys.size(), psAt = keys.size();
    for (size_t i = 0; i < keys.size(); ++i) {
        if (fieldIs(keys[i], "GT") && gt == keys.size())
            gt = i;
        else if (fieldIs(keys[i], "PS") && psAt == keys.size())
            psAt = i;
    }
    // Without a genotype, or with values that do not pair with the keys,
    // the record cannot carry the phase: it goes out as read.
    if (gt == keys.size() || values.size() != keys.size()) {
        appendColumns(line, event.line, eol);
        line.push_back('\n');
        return;
    }
    // Unphased here: the phase of the input is not ours to vouch for, so
    // its '|' become '/' and its phase set goes.
    const bool phased = !ps.empty();
    appendColumns(line, event.line, format);
    bool first = true;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i == psAt && !phased)
            continue;
        if (!first)
            line.push_back(':');
        first = false;
        line.append(keys[i].first, keys[i].second);
    }
    if (phased && psAt == keys.size())
        line.append(":PS");
    line.push_back('\t');
    first = true;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i == psAt && !phased)
            continue;
        if (!first)
            line.push_back(':');
        first = false;
        if (i == gt && phased) {
            for (size_t a = 0; a < alleles.size(); ++a) {
                if (a)
                    line.push_back('|');
                line.append(std::to_string(alleles[a]));
            }
        } else if (i == gt) {
            for (size_t c = 0; c < values[i].second; ++c)
                line.push_back(values[i].first[c] == '|' ? '/' : values[i].first[c]);
        } else if (i == psAt) {
            line.append(ps);
        } else {
            line.append(values[i].first, values[i].second);
        }
    }
    if (phased && psAt == keys.size())
        line.append(":").append(ps);
    // Further sample columns, if the file has any, as read.
    appendColumns(line, sampleEnd, eol);
    line.push_back('\n');
}

std::string VariantPhaser::extLine(const PhaseLocus& locus, const std::string& ps,
                                   const std::vector<int32_t>& alleles)
{
    int32_t a = alleles.size() > 0 ? alleles[0] : -1;
    int32_t b = alleles.size() > 1 ? alleles[1] : -1;
    fillMissingAlleles(a, b);
    std::string line = std::string(locus.contig ? locus.contig : "") + "\t" + std::to_string(locus.pos + 1) +
                       "\t.\t" + locus.ref + "\t";
    if (locus.alts.empty()) {
        line.push_back(locus.ref);
    } else {
        for (size_t i = 0; i < locus.alts.size(); ++i) {
            if (i)
                line.push_back(',');
            line.push_back(locus.alts[i]);
        }
    }
    line += "\t.\t.\t.\tGT:PS\t" + std::to_string(a) + (a == b ? '/' : '|') + std::to_string(b) + ":" + ps + "\n";
    return line;
}

std::string VariantPhaser::bedLine(const BedEntry& entry, bool tagged)
{
    std::string line = std::string(entry.contig ? entry.contig : "") + "\t" + std::to_string(entry.start) + "\t" +
                       std::to_string(entry.end);
    if (tagged) {
        line += (entry.flags & BED_PHASED) ? "\tPHASED" : "\tUNPHASED";
        if (entry.flags & BED_LOWCOV)
            line += ",LOWCOV";
        if (entry.flags & BED_PHASEBIAS)
            line += ",PHASEBIAS";
        if (entry.flags & BED_POOR)
            line += ",POOR";
        if (entry.flags & BED_EXT_LOWCOV)
            line += ",EXT_LOWCOV";
    }
    line.push_back('\n');
    return line;
}

void VariantPhaser::writeLine(VCFWriter& writer, const std::string& line, uint32_t begin, uint32_t end)
{
    IOHandle* out = writer.out();
    if (out->write(line.data(), line.size()) != static_cast<int64_t>(line.size()))
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write to file %s, %s", name_.c_str(), writer.path().c_str(),
                                         out->strerror()));
    // The index takes the output's offset after the line.
    writer.indexRecord(begin, end);
}

void VariantPhaser::selectOutputContig(const char* contig)
{
    if (!currentContig_.empty() && currentContig_ == contig)
        return;
    // Beginning a contig finishes the index of the one before.
    writer_->beginContig(contig);
    if (extWriter_)
        extWriter_->beginContig(contig);
    currentContig_ = contig;
    writtenTo_ = 0;
}

void VariantPhaser::selectCacheContig(const char* contig)
{
    if (cacheContig_ != contig) {
        vcf_->setContig(contig);
        cacheContig_ = contig;
    }
}

void VariantPhaser::writeOutEventWithPhase(VCFWriter& writer, const VCFCache::Event& event, const std::string& ps,
                                           const std::vector<int32_t>& alleles)
{
    eventLine(event, ps, alleles, line_);
    const uint32_t begin = static_cast<uint32_t>(std::max(event.start, 0));
    writeLine(writer, line_, begin, std::max(begin, static_cast<uint32_t>(std::max(event.end, 0))));
}

void VariantPhaser::writeOutExtRecord(const PhaseLocus& locus, const std::string& ps,
                                      const std::vector<int32_t>& alleles)
{
    writeLine(*extWriter_, extLine(locus, ps, alleles), locus.pos, locus.pos + 1);
}

void VariantPhaser::printBedEntry(const BedEntry& entry)
{
    if (!bedFile_)
        return;
    if (!param_.output_bed_tag && entry.flags != BED_PHASED)
        return;
    const std::string line = bedLine(entry, param_.output_bed_tag);
    if (fwrite(line.data(), 1, line.size(), bedFile_) != line.size())
        throw RuntimeError(name_ + ": failed to write out_bed file " + param_.out_bed + ", " + strerror(errno));
}

void VariantPhaser::writeOutUnphasedRegion(const char* contig, uint32_t start, uint32_t end)
{
    if (!contig || start >= end)
        return;
    selectOutputContig(contig);
    selectCacheContig(contig);
    uint64_t from = std::max(start, writtenTo_);
    while (from < end) {
        const uint32_t s = static_cast<uint32_t>(from);
        // A contig of unknown length is read in one step.
        const uint32_t e = end == Region::END_OF_CONTIG
                               ? end
                               : static_cast<uint32_t>(std::min<uint64_t>(end, from + kStretchStep));
        vcf_->advance(s, e);
        events_.clear();
        vcf_->getEvents(s, e, events_);
        // Records that began earlier went out with an earlier step.
        for (const VCFCache::Event* ev : events_)
            if (ev->start >= 0 && static_cast<uint32_t>(ev->start) >= s)
                writeOutEventWithPhase(*writer_, *ev, std::string(), {});
        writtenTo_ = e;
        from = e;
    }
}

void VariantPhaser::writeOutPhaseBlock(const PhaseBlock& pb)
{
    while (!unphasedRegions.empty()) {
        Region& r = unphasedRegions.front();
        VASSERT_TEXT(r.contig != nullptr, "unphasedRegion.contig != NULL");
        VASSERT_TEXT(strcmp(r.contig, pb.chr) == 0, "strcmp(unphasedRegion.contig, pb.chr) == 0");
        if (r.end <= pb.ext_s) {
            writeOutUnphasedRegion(r.contig, r.start, r.end);
            unphasedRegions.pop_front();
            continue;
        }
        if (r.start < pb.ext_s) {
            writeOutUnphasedRegion(r.contig, r.start, pb.ext_s);
            r.start = pb.ext_s;
        }
        break;
    }
    // Whatever lies before the block and is not out yet goes now: no record
    // is ever left behind.
    writeOutUnphasedRegion(pb.chr, writtenTo_, pb.ext_s);

    selectCacheContig(pb.chr);
    vcf_->advance(pb.ext_s, pb.ext_e);
    events_.clear();
    vcf_->getEvents(pb.ext_s, pb.ext_e, events_);
    const std::vector<const VCFCache::Event*> events = events_;
    const std::string ps = pb.variants.empty() ? std::string() : std::to_string(pb.s + 1);
    const uint32_t lower = std::max(pb.ext_s, writtenTo_);
    const size_t nv = pb.variants.size(), ne = events.size();
    std::vector<int32_t> alleles;
    auto allelesAt = [&pb, &alleles](size_t v) {
        alleles.clear();
        for (const auto& h : pb.haps)
            alleles.push_back(v < h.size() ? h[v] : -1);
    };
    size_t v = 0, k = 0;
    while (v < nv || k < ne) {
        if (v < nv) {
            const PhaseLocus& var = pb.variants[v];
            const bool noEvent = k >= ne;
            if (noEvent || static_cast<int64_t>(var.pos) <= events[k]->start) {
                if (extWriter_ && var.pos >= pb.ext_s && var.pos < pb.ext_e && !(pb.variant_tags[v] & TAG_POOR)) {
                    allelesAt(v);
                    writeOutExtRecord(var, ps, alleles);
                }
                if (noEvent || static_cast<int64_t>(var.pos) < events[k]->start) {
                    ++v;
                    continue;
                }
            }
        }
        const VCFCache::Event& ev = *events[k];
        const bool atVariant = v < nv && static_cast<int64_t>(pb.variants[v].pos) == ev.start;
        if (ev.start < static_cast<int64_t>(lower)) {
            // Written before, with an earlier stretch or block.
        } else if (!atVariant || (pb.variant_tags[v] & TAG_POOR)) {
            writeOutEventWithPhase(*writer_, ev, std::string(), {});
        } else {
            const PhaseLocus& var = pb.variants[v];
            allelesAt(v);
            EventLocus locus;
            bool phased = fillLocus(locus, &ev) && locus.alts == var.alts && !alleles.empty();
            bool allEqual = true;
            for (int32_t a : alleles) {
                // A missing allele (-1) cannot stand in a phased genotype.
                if (a < 0 || a > static_cast<int32_t>(var.alts.size()))
                    phased = false;
                allEqual = allEqual && a == alleles[0];
            }
            phased = phased && !allEqual && sameAlleles(getGT(locus), alleles);
            writeOutEventWithPhase(*writer_, ev, phased ? ps : std::string(), alleles);
        }
        ++k;
        if (atVariant)
            ++v;
    }
    writtenTo_ = std::max(writtenTo_, pb.ext_e);

    while (!unphasedRegions.empty()) {
        Region& r = unphasedRegions.front();
        if (r.end <= pb.ext_e) {
            unphasedRegions.pop_front();
            continue;
        }
        r.start = std::max(r.start, pb.ext_e);
        break;
    }
}

void VariantPhaser::writePendingTail()
{
    if (!tailBlock_)
        return;
    selectOutputContig(tailBlock_->chr);
    VASSERT(!unphasedRegions.empty());
    VASSERT_TEXT(strcmp(unphasedRegions.front().contig, tailBlock_->chr) == 0,
                 "strcmp(firstRegion.contig, tailBlock->chr) == 0");
    writeOutPhaseBlock(*tailBlock_);
    tailBlock_.reset();
}

uint32_t VariantPhaser::contigLength(const char* contig) const
{
    auto it = contigIndex_.find(contig);
    if (it == contigIndex_.end() || contigs_[static_cast<size_t>(it->second)].length < 0)
        return Region::END_OF_CONTIG;
    return static_cast<uint32_t>(contigs_[static_cast<size_t>(it->second)].length);
}

void VariantPhaser::flushUnphasedRegions()
{
    for (const Region& r : unphasedRegions)
        writeOutUnphasedRegion(r.contig, r.start, r.end);
    unphasedRegions.clear();
    // The rest of the contig past the last walked shard, unphased.
    if (walkContig_)
        writeOutUnphasedRegion(walkContig_, writtenTo_, contigLength(walkContig_));
}

void VariantPhaser::writeUnwalkedContigs(size_t upTo)
{
    for (; nextContig_ < upTo && nextContig_ < contigs_.size(); ++nextContig_) {
        const Contig& c = contigs_[nextContig_];
        if (c.length > 0)
            writeOutUnphasedRegion(c.name, 0, static_cast<uint32_t>(c.length));
    }
}

void VariantPhaser::writeUnreferencedContigs()
{
    // Records on contigs the reference lacks are never walked: they go
    // last, unphased.
    if (!vcf_ || !vcf_->index())
        return;
    for (const Contig& c : vcf_->index()->contigs())
        if (c.name && !contigIndex_.count(c.name))
            writeOutUnphasedRegion(c.name, 0, Region::END_OF_CONTIG);
}
