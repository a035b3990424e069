// The output VCF of the calling stage: its header additions and one line
// per called record.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/sv/SvCaller.h"
#include "algo/sv/SvStageFiles.h"
#include "readdata/FAHandle.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFWriter.h"

namespace {

// Indexed by the value recordType returns, so the order must follow the SIG_ constants.
const char* const kTypeNames[] = {"INS", "DEL", "INV", "BND", "DUP"};

// The attribute lets the compiler check the arguments against the format.
void appendf(std::string& s, const char* format, ...) __attribute__((format(printf, 2, 3)));

void appendf(std::string& s, const char* format, ...)
{
    char buf[64];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted to write, not what fitted, so the count is clamped to
    // 63; an error (negative) appends nothing. Text of unbounded length, such as alleles and
    // contig names, is therefore appended directly and not through here.
    s.append(buf, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
}

// The phase slot of allele a: which haplotype of the region carries it, or
// -1 when the record cannot say.
int phaseSlot(const SVCalledCandidate& rec, int a)
{
    if (a < 0 || static_cast<size_t>(a) >= rec.hapGroups.size())
        return -1;
    const std::vector<int32_t>& group = rec.hapGroups[static_cast<size_t>(a)];
    // With groups {0, 2} and {1}, allele 0 gets slot 1 and allele 1 gets slot 0. A group holding
    // the reference haplotype alone has no slot, which leaves the record unphased.
    if (rec.hapCount == 3) {
        // The reference haplotype is 0; the two others are the phases.
        for (auto it = group.rbegin(); it != group.rend(); ++it)
            if (*it > 0)
                return *it - 1;
        return -1;
    }
    // The reference and one other haplotype: their numbers 0 and 1 serve as the slots directly.
    if (rec.hapCount == 2)
        return group.empty() ? -1 : group.back();
    return -1;
}

void skipWarning(const std::string& contig, uint32_t pos, const char* why)
{
    std::fprintf(stderr, "LongReadSV: skipping the record at %s:%u, %s\n", contig.c_str(), pos, why);
}

} // namespace

// Declares the fields formatRecord writes, so a key added there needs its line here. CID and RID
// depend on the same debug test in both places.
void SvCaller::completeHeader()
{
    header.setContigs(contigs, nullptr);
    header.addInfo("SVTYPE", "1", "String", "\"Type of structural variant\"");
    header.addInfo("SVLEN", "A", "Integer", "\"Difference in length between REF and ALT alleles\"");
    header.addInfo("AF", "A", "Float", "\"Allele Frequency\"");
    header.addInfo("END", "1", "Integer", "\"End position on CHROM\"");
    if (param.debug != 0) {
        // Undeclared keys make the records unwritable for htslib tools.
        header.addInfo("CID", "1", "Integer", "\"Cluster of candidates the record was called from\"");
        header.addInfo("RID", "1", "Integer", "\"Index of the call within its cluster\"");
    }
    for (const std::string& s : samples)
        header.addSample(s);
    header.addStandardFormat("GT");
    header.addStandardFormat("AD");
    header.addFormat("PID", "1", "String",
                     "\"Physical phasing ID information, where each unique ID within a given sample (but not across "
                     "samples) connects records within a phasing group\"");
    header.addFormat("PGT", "1", "String",
                     "\"Physical phasing haplotype information, describing how the alternate alleles are phased in "
                     "relation to one another\"");
}

// best receives the largest length difference, and stays 0 when the breakend form is chosen.
int SvCaller::recordType(const SVCalledCandidate& rec, int64_t& best) const
{
    // The consensus that differs most in length from the span between the
    // ends decides; without one the record takes the breakend form.
    const SvEdgeEnd& b0 = rec.end1;
    const SvEdgeEnd& b1 = rec.end2;
    best = 0;
    if (b0.tid != b1.tid || b0.plus == b1.plus || rec.consensuses.empty())
        return SIG_BND;
    // Taken as signed, so ends in reverse order give a negative span instead of a huge one.
    const int64_t d = static_cast<int32_t>(b1.pos - b0.pos);
    int found = SIG_BND;
    for (const std::string& s : rec.consensuses) {
        const int64_t len = static_cast<int64_t>(s.size());
        int64_t diff;
        int t;
        // For a span of 300, a consensus of 350 bases is an insertion of 50 and one of 100 bases a
        // deletion of 200; the deletion wins and best is 200. A consensus as long as the span
        // differs by 0 and does not count.
        if (len > d) {
            diff = len - d;
            t = SIG_INS;
        } else if (d < param.max_sv_size) {
            diff = d - len;
            t = SIG_DEL;
        } else {
            continue;
        }
        if (diff > best) {
            best = diff;
            found = t;
        }
    }
    return found;
}

uint32_t SvCaller::recordStart(const SVCalledCandidate& rec) const
{
    // A breakend joined on the plus side is written at the base before it.
    int64_t best;
    // Position 0 has no base before it and would wrap, so it is returned unchanged. The length put
    // into best is not used here.
    if (rec.end1.plus && rec.end1.pos > 0 && recordType(rec, best) == SIG_BND)
        return rec.end1.pos - 1;
    return rec.end1.pos;
}

// Returns false if the record is not to be written; line, begin and end are then left as they
// were. On success begin and end are a 0-based half-open range, while the line holds 1-based
// positions.
bool SvCaller::formatRecord(const SVCalledCandidate& rec, std::string& line, uint32_t& begin, uint32_t& end) const
{
    if (!rec.junction)
        return false;
    if (param.debug >= 2) {
        std::fputs("Save record : ", stderr);
        printCandidate(rec, stderr, contigs);
        std::fputc('\n', stderr);
    }
    const SvEdgeEnd& b0 = rec.end1;
    const SvEdgeEnd& b1 = rec.end2;

    int64_t best = 0;
    const int type = recordType(rec, best);
    // Breakends have no length to test and pass this filter.
    if (type != SIG_BND && best < param.min_sv_size)
        return false;
    const bool asBnds = type == SIG_BND;
    const int64_t d = static_cast<int32_t>(b1.pos - b0.pos);

    // Depths and the called alleles.
    int64_t sum = 0;
    for (int32_t a : rec.ad)
        sum += a;
    // The fallback of 1 avoids a division by zero; the fractions are then 0.
    const double total = rec.ad.empty() || sum == 0 ? 1.0 : static_cast<double>(sum);
    std::vector<double> fraction(rec.ad.size());
    double maxAlt = 0;
    std::vector<int> called;
    for (size_t i = 0; i < rec.ad.size(); ++i) {
        // Entry 0 is the reference allele. Depths 6 and 4 give 0.6 and 0.4, and with min_af 0.2
        // both are called, for a genotype of 0/1.
        fraction[i] = rec.ad[i] / total;
        if (i > 0)
            maxAlt = std::max(maxAlt, fraction[i]);
        if (fraction[i] >= param.min_af)
            called.push_back(static_cast<int>(i));
    }
    // Since an ALT has to reach min_af here, and a record without depths is turned away just
    // below, called holds at least one allele when called[0] is read.
    if (maxAlt < param.min_af || total < param.min_dp)
        return false;

    const std::string& contig = contigs[static_cast<size_t>(b0.tid)].name;
    if (rec.consensuses.empty() || rec.ad.size() != rec.consensuses.size() + 1) {
        skipWarning(contig, b0.pos + 1, "it has no ALT allele or its depths do not match its alleles");
        return false;
    }

    // Genotype: the two best supported of the called alleles.
    if (called.size() > 2)
        std::stable_sort(called.begin(), called.end(), [&](int a, int b) {
            return fraction[static_cast<size_t>(a)] > fraction[static_cast<size_t>(b)];
        });
    // A single called allele is taken twice, as homozygous.
    int g0 = called[0], g1 = called.size() > 1 ? called[1] : called[0];
    if (g0 > g1)
        std::swap(g0, g1);

    std::string ref, alt;
    std::vector<int64_t> svlen;
    uint32_t pos, endPos;
    // An insertion whose ends leave no reference between them cannot be written with a REF of that
    // span, so it takes the breakend form too.
    if (!asBnds && !(type == SIG_INS && b1.pos <= b0.pos)) {
        // Sequence-resolved: REF is the reference between the ends.
        if (b1.pos > b0.pos) {
            ref.resize(b1.pos - b0.pos);
            const int64_t n = reference->getSequence(contig.c_str(), b0.pos, b1.pos, ref.data());
            // Fewer bases than asked for shorten REF to what was read.
            ref.resize(n > 0 ? static_cast<size_t>(n) : 0);
        }
        if (ref.empty()) {
            skipWarning(contig, b0.pos + 1, "it has no reference bases");
            return false;
        }
        for (const std::string& s : rec.consensuses) {
            if (s.empty()) {
                skipWarning(contig, b0.pos + 1, "one of its ALT alleles is empty");
                return false;
            }
            if (!alt.empty())
                alt += ',';
            alt += s;
            // A consensus of 100 bases over a span of 300 gives -200.
            svlen.push_back(static_cast<int64_t>(s.size()) - d);
        }
        pos = b0.pos + 1;
        endPos = b1.pos + 1;
        begin = b0.pos;
        // Keeps at least one base in the range.
        end = std::max(b1.pos, b0.pos + 1);
    } else {
        // Breakend form: REF is the base next to the join on b0's side.
        if (b0.plus && b0.pos == 0) {
            skipWarning(contig, 1, "it joins before the start of the contig");
            return false;
        }
        // A '+' end lies one past its last aligned base, so that base is at pos - 1; a '-' end is
        // on its first base.
        const uint32_t refPos = b0.plus ? b0.pos - 1 : b0.pos;
        char base = 0;
        if (reference->getSequence(contig.c_str(), refPos, refPos + 1, &base) != 1) {
            skipWarning(contig, refPos + 1, "it has no reference base");
            return false;
        }
        ref.assign(1, base);
        const std::string bracket = b1.plus ? "]" : "[";
        std::string mate = bracket + contigs[static_cast<size_t>(b1.tid)].name + ":";
        // With b0 '+' at 500 and b1 '-' at 800 on chr2, POS is 500 and the mate is written
        // [chr2:801[. A '+' mate needs no added 1, since its position is one past the 0-based last
        // base.
        appendf(mate, "%u", b1.plus ? b1.pos : b1.pos + 1);
        mate += bracket;
        for (const std::string& s : rec.consensuses) {
            if (!alt.empty())
                alt += ',';
            // The consensus goes between the reference base and the mate, on the side where the
            // join lies.
            alt += b0.plus ? ref + s + mate : mate + s + ref;
            svlen.push_back(static_cast<int64_t>(s.size()) - 1);
        }
        pos = refPos + 1;
        endPos = pos + 1;
        begin = refPos;
        end = refPos + 1;
    }

    line.clear();
    line += contig;
    appendf(line, "\t%u\t.\t", pos);
    line += ref;
    line += '\t';
    line += alt;
    line += "\t60\t.\tSVTYPE=";
    line += kTypeNames[type];
    line += ";SVLEN=";
    for (size_t i = 0; i < svlen.size(); ++i)
        appendf(line, i ? ",%" PRId64 : "%" PRId64, svlen[i]);
    // Starts at 1 to leave out the reference, as AF is declared per ALT; AD further down includes
    // it.
    line += ";AF=";
    for (size_t i = 1; i < fraction.size(); ++i)
        appendf(line, i > 1 ? ",%.3f" : "%.3f", fraction[i]);
    appendf(line, ";END=%u", endPos);
    if (param.debug != 0)
        appendf(line, ";CID=%u;RID=%u", static_cast<uint32_t>(rec.cid), static_cast<uint32_t>(rec.rid));
    // Without samples the line ends after INFO.
    if (samples.empty())
        return true;

    const int slot0 = phaseSlot(rec, g0), slot1 = phaseSlot(rec, g1);
    // Both alleles need a slot, or the phasing fields are left out altogether.
    const bool phased = slot0 >= 0 && slot1 >= 0;
    line += phased ? "\tGT:AD:PID:PGT\t" : "\tGT:AD\t";
    appendf(line, "%d/%d:", g0, g1);
    for (size_t i = 0; i < rec.ad.size(); ++i)
        appendf(line, i ? ",%d" : "%d", rec.ad[i]);
    if (phased) {
        line += ':';
        line += rec.pid;
        // PGT puts the allele of slot 0 first. With allele 1 on haplotype 1 and groups {0, 2} and
        // {1}, slot0 is 1 and the genotype 0/1 is phased as 1|0.
        if (slot0 == 0)
            appendf(line, ":%d|%d", g0, g1);
        else
            appendf(line, ":%d|%d", g1, g0);
    }
    return true;
}

void SvCaller::saveRecord(VCFWriter& writer, const SVCalledCandidate& rec)
{
    std::string line;
    uint32_t begin = 0, end = 0;
    // A rejected record returns before the contig switch, so a contig without written records is
    // not begun.
    if (!formatRecord(rec, line, begin, end))
        return;
    // A contig is begun when the number changes, so records have to arrive grouped by contig.
    if (rec.end1.tid != curTid) {
        // beginContig finishes and registers the previous contig's index.
        writer.beginContig(contigs[static_cast<size_t>(rec.end1.tid)].name);
        curTid = rec.end1.tid;
    }
    VCFWriter::RecordLine out(&writer, begin, end);
    out.printf("%s\n", line.c_str());
}
