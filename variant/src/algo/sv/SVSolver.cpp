/*
 * Joins single breakends of a VCF into mated pairs and writes the file again with the mates filled
 * in. The work is done in finish: loadBreakends, matchBreakends and writeOutput run in that order
 * and share the breakends map, which leads from a breakend to its adjacency or to null.
 * writeOutput reads the input afresh through walkRecords, looks up each open-ended ALT in the map
 * and has mateAlt build the new text. Engines use no reads and return empty results, which merge
 * deletes.
 */
#include "algo/sv/SVSolver.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/errmsg.h"
#include "readdata/IOHandle.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFWriter.h"
#include "readdata/bam_record.h"

namespace {

const char kUsage[] = "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                      "         --algo %s [algo_options] output.vcf[.gz]\n\n";

const OptionDef kOptions[] = {
    {"vcf", 1, 'v', "Input VCF file\n"},
    {"min_support", 1, 0, nullptr, OptionKind::Int, 0, INT32_MAX},
    {"min_match", 1, 0, nullptr, OptionKind::Int, 0, INT32_MAX},
    {"max_insertion", 1, 0, nullptr, OptionKind::Int, 0, INT32_MAX},
    {"max_overlap", 1, 0, nullptr, OptionKind::Int, 0, INT32_MAX},
    {"dump_matches", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Follows the row order of kOptions, because the constructor switches on the parser's row number.
enum OptionRow { OPT_VCF, OPT_MIN_SUPPORT, OPT_MIN_MATCH, OPT_MAX_INSERTION, OPT_MAX_OVERLAP, OPT_DUMP_MATCHES };

constexpr uint32_t kWindow = 1000;

} // namespace

// Reads the text from its end and complements each base, so "AACG" becomes "CGTT". The length
// stays the same, and empty text gives empty text.
std::string reverseComplementIupac(std::string_view text)
{
    std::string out(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i)
        out[i] = bam_complement_base(text[text.size() - 1 - i]);
    return out;
}

// Orders by chromosome, start, end and allele number; breakends equal in all four are one key. The
// allele is needed because one line may hold several breakends at the same place. Names compare as
// text, so "chr10" comes before "chr2" and the order may differ from that of the contigs in the
// file.
bool SVSolver::BreakendOrder::operator()(const Breakend& a, const Breakend& b) const
{
    if (const int c = a.chrom.compare(b.chrom))
        return c < 0;
    if (a.pos != b.pos)
        return a.pos < b.pos;
    if (a.end != b.end)
        return a.end < b.end;
    return a.allele < b.allele;
}

// ---------------------------------------------------------------- Engine

void SVSolver::Engine::exec(uint32_t, uint32_t end)
{
    fetch_start_ = end; // no reads are used
}

Algo::Result* SVSolver::Engine::finish()
{
    return new Algo::Result;
}

// ---------------------------------------------------------------- SVSolver

SVSolver::SVSolver(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    if (printHelp(parser, kUsage))
        return;

    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        // The short form -v comes back as its letter, so the row is set by hand and shares the
        // case of --vcf.
        if (c == 'v')
            row = OPT_VCF;
        else if (c != 0)
            throw InvalidArgument(name_ + ": unknown option");
        switch (row) {
        case OPT_VCF:
            vcfPath = parser.text();
            break;
        case OPT_MIN_SUPPORT:
            param.minSupport = parser.intValue();
            break;
        case OPT_MIN_MATCH:
            param.minMatch = parser.intValue();
            break;
        case OPT_MAX_INSERTION:
            param.maxInsertion = parser.intValue();
            break;
        case OPT_MAX_OVERLAP:
            param.maxOverlap = parser.intValue();
            break;
        case OPT_DUMP_MATCHES:
            param.dumpMatches = true;
            break;
        default:
            throw InvalidArgument(name_ + ": unknown option");
        }
    }
    if (optind >= argc)
        throw InvalidArgument(name_ + ": missing output file");
    outputPath = argv[optind];
    if (!ctx.reference)
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing reference", name_.c_str()));
    if (vcfPath.empty())
        throw InvalidArgument(name_ + ": missing input vcf file (--vcf)");

    if (ctx.files)
        ctx.files->addInput(vcfPath, "breakend VCF");
    declareOutput(outputPath);
}

SVSolver::~SVSolver() = default;

Algo::Engine* SVSolver::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

void SVSolver::merge(const ShardRecord*, Algo::Result* result)
{
    delete result;
}

void SVSolver::finish()
{
    // In help mode the constructor returned before it read any paths, so there is nothing to load
    // or write.
    if (ctx_->mode == MODE_HELP)
        return;
    loadBreakends();
    matchBreakends();
    writeOutput();
}

// Hands over the records contig by contig, each in the window where it starts. beginContig and
// endContig are called for every contig of the index, including those without records.
void SVSolver::walkRecords(VCFCache& cache, const std::function<void(const Contig&)>& beginContig,
                           const std::function<void(const VCFCache::Event&)>& record,
                           const std::function<void(const Contig&)>& endContig)
{
    cache.fixIndexContigs();
    // A copy: selecting a contig may load its part of the index.
    const std::vector<Contig> contigs = cache.index()->contigs();
    std::vector<const VCFCache::Event*> events;
    for (const Contig& contig : contigs) {
        cache.setContig(contig.name);
        beginContig(contig);
        // Windows follow each other while they hold records; past an empty
        // one the index tells where the next record is. Lines are taken
        // whatever length the header gives the contig, so none is lost.
        uint32_t w = 0;
        for (;;) {
            // Near the top of the range w + kWindow would wrap to a small number. The end is held
            // at UINT32_MAX instead, which also ends the loop below.
            const uint32_t end = w > UINT32_MAX - kWindow ? UINT32_MAX : w + kWindow;
            cache.advance(w, end);
            events.clear();
            cache.getEvents(w, end, events);
            bool any = false;
            for (const VCFCache::Event* ev : events) {
                // A line that starts before the window was handled in an
                // earlier one (POS 0 belongs to the first).
                if (w > 0 && ev->start < static_cast<int64_t>(w))
                    continue;
                // Such a record belongs to a later window. Breaking off here relies on the events
                // being sorted by start.
                if (ev->start >= static_cast<int64_t>(end))
                    break;
                // Set only by records that start in this window. A long record reaching in from
                // before does not count, so the walk can still jump ahead.
                any = true;
                record(*ev);
            }
            if (end == UINT32_MAX)
                break;
            if (any) {
                w = end;
                continue;
            }
            // A negative answer means that no record follows on this contig.
            const int64_t next = cache.nextRecordStart(end);
            if (next < 0)
                break;
            // Rounds down to a multiple of kWindow: a next start of 1234567 gives w = 1234000. As
            // end is a multiple too, w does not fall before it when the next start is at or past
            // end.
            w = static_cast<uint32_t>(next) / kWindow * kWindow;
        }
        endContig(contig);
    }
}

// ---------------------------------------------------------------- output

std::string SVSolver::mateAlt(const Adjacency& a, const Breakend& self)
{
    // Compares addresses, not contents: self must be the very object that b1 or b2 points to. An
    // equal copy of b1 would be taken for the second breakend.
    const bool isFirst = &self == a.b1;
    const Breakend& mate = isFirst ? *a.b2 : *a.b1;
    const int32_t h = a.homology;
    const int32_t insSelf = self.ins();
    const int32_t insMate = mate.ins();

    // The bases between the mate text and the junction: the anchor, and
    // with novel sequence (h < 0) the inserted bases next to it, reaching
    // into the mate's inserted bases when self has too few.
    std::string bridge;
    // In hap the inserted bases come first and the anchor follows at index insSelf. Without novel
    // sequence the bridge is that one anchor base.
    if (h >= 0) {
        bridge.assign(1, self.hap[static_cast<size_t>(insSelf)]);
    } else if (insSelf + h >= 0) {
        // With insSelf = 5 and h = -3 this takes the 4 bases from index 2 to 5: three inserted
        // bases and the anchor.
        bridge = self.hap.substr(static_cast<size_t>(insSelf + h), static_cast<size_t>(1 - h));
    } else {
        // With insSelf = 2 and h = -5, g is 3. The mate's last 3 inserted bases,
        // reverse-complemented, come before self's 2 inserted bases and anchor, 6 bases or 1 - h
        // in all. insMate must be at least g, or the start index would be negative.
        const int32_t g = -(insSelf + h);
        bridge = reverseComplementIupac(
            std::string_view(mate.hap).substr(static_cast<size_t>(insMate - g), static_cast<size_t>(g)));
        bridge.append(self.hap, 0, static_cast<size_t>(insSelf + 1));
    }

    const char bracket = mate.side == 0 ? '[' : ']';
    // The offset is the mate's own, so it is offset2 when self is the first breakend.
    const int32_t mateOffset = isFirst ? a.offset2 : a.offset1;
    std::string mateText;
    mateText += bracket;
    mateText += mate.chrom;
    mateText += ':';
    // The sum is signed 64-bit because the offset may be negative. The 1 turns the 0-based
    // position into a VCF one: pos 999 with offset -4 is written as 996.
    mateText += std::to_string(static_cast<uint32_t>(static_cast<int64_t>(mate.pos) + mateOffset + 1));
    mateText += bracket;

    // On side 1 the bridge is turned to the other strand and stands before the mate text; on side
    // 0 it follows the mate text as it is.
    if (self.side == 1)
        return reverseComplementIupac(bridge) + mateText;
    return mateText + bridge;
}

void SVSolver::writeOutput()
{
    VCFCache cache(vcfPath, GenomeIndex::Param());
    VCFHeader header;
    cache.readHeader(header);
    cache.fixIndexContigs();

    VCFWriter writer(name_);
    writer.open(outputPath);
    writer.index()->setContigs(cache.index()->contigs());
    // Both fields must be declared before the header is written, as the records below may carry
    // them.
    header.addInfo("CIPOS", "2", "Integer", "\"Confidence interval around POS for imprecise variants\"");
    header.addInfo("BNDOVL", "A", "Integer", "\"Overlapped bases between breakend mates\"");
    writer.writeHeader(header);

    // One ALT allele of the current line. text is a view into the event's own data, so entries are
    // used and cleared line by line; adjacency stays null for an allele that keeps its text.
    struct Entry {
        std::string_view text;
        std::string joined;
        const Adjacency* adjacency = nullptr;
    };
    std::vector<Entry> entries;
    std::string line;
    // A reused search key. Only the four fields that BreakendOrder compares are filled in.
    Breakend key;
    auto writeLine = [&](const VCFCache::Event& ev) {
        entries.clear();
        int resolved = 0;
        int32_t lo = 0, hi = 0;
        const std::string_view alt = ev.column(VCFCache::Event::ALT);
        if (alt != "." && ev.start >= 0) {
            key.chrom = ev.chrom();
            key.pos = static_cast<uint32_t>(ev.start);
            key.end = static_cast<uint32_t>(ev.end);
            size_t from = 0;
            // i counts every allele, not just breakends, so in "T,G." the breakend is looked up as
            // allele 1.
            for (int32_t i = 0;; ++i) {
                // At the last allele find gives npos, which min turns into the length of the
                // column; that value ends the loop below.
                const size_t comma = std::min(alt.find(',', from), alt.size());
                Entry& e = entries.emplace_back();
                e.text = alt.substr(from, comma - from);
                // Takes forms such as "G." and ".G". The length test keeps out a lone "." inside a
                // list.
                if (e.text.size() >= 2 && (e.text.front() == '.' || e.text.back() == '.')) {
                    key.allele = i;
                    const auto it = breakends.find(key);
                    if (it != breakends.end() && it->second) {
                        const Adjacency& a = *it->second;
                        e.adjacency = &a;
                        // Passes the map's own key and not the local one, since mateAlt tells the
                        // two ends apart by address.
                        e.joined = mateAlt(a, it->first);
                        ++resolved;
                        if (a.homology > 0) {
                            const int32_t offset = &it->first == a.b1 ? a.offset1 : a.offset2;
                            // Both limits start at 0, so the interval always includes POS itself.
                            // Offsets of -3 and 2 on two alleles give CIPOS=-3,2 for the line.
                            lo = std::min(lo, offset);
                            hi = std::max(hi, offset);
                        }
                    }
                }
                if (comma == alt.size())
                    break;
                from = comma + 1;
            }
        }

        line.assign(ev.chrom());
        line += '\t';
        // The chromosome name ends in a NUL inside the line's buffer, and the POS text starts
        // right after it.
        line += ev.chrom() + std::strlen(ev.chrom()) + 1; // POS as read
        for (int c = VCFCache::Event::ID; c <= VCFCache::Event::INFO; ++c) {
            line += '\t';
            // With no allele resolved the ALT column is copied, and INFO gets no additions either.
            if (c != VCFCache::Event::ALT || !resolved) {
                line += ev.column(c);
                continue;
            }
            for (size_t i = 0; i < entries.size(); ++i) {
                if (i)
                    line += ',';
                if (entries[i].adjacency)
                    line += entries[i].joined;
                else
                    line += entries[i].text;
            }
        }
        // INFO is the last column written so far, so these fields are appended to it; this has to
        // happen before FORMAT is added.
        if (resolved) {
            if (lo != 0 || hi != 0)
                line += ";CIPOS=" + std::to_string(lo) + "," + std::to_string(hi);
            line += ";BNDOVL";
            for (size_t i = 0; i < entries.size(); ++i) {
                line += i ? ',' : '=';
                // One value per ALT allele, with 0 for those left as they were: an overlap of 4 on
                // the first of two gives BNDOVL=4,0.
                line += std::to_string(entries[i].adjacency ? entries[i].adjacency->overlap : 0);
            }
        }
        // The columns after INFO as the line has them.
        if (ev.has(VCFCache::Event::FORMAT)) {
            line += '\t';
            line += ev.column(VCFCache::Event::FORMAT);
        }
        if (ev.has(VCFCache::Event::SAMPLE)) {
            line += '\t';
            line += ev.column(VCFCache::Event::SAMPLE);
        }
        line += '\n';
        const uint32_t begin = static_cast<uint32_t>(std::max(ev.start, 0));
        // The range covers at least one base, even where the record's end is not past its start.
        // POS 0 gives a start of -1, which is raised to 0 for the unsigned type.
        VCFWriter::RecordLine record(&writer, begin, static_cast<uint32_t>(std::max(ev.end, ev.start + 1)));
        // A short write counts as a failure too and stops the run.
        if (writer.out()->write(line.data(), line.size()) != static_cast<int64_t>(line.size()))
            throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write to file %s, %s", name_.c_str(),
                                             outputPath.c_str(), writer.out()->strerror()));
    };
    walkRecords(
        cache, [&](const Contig& c) { writer.beginContig(c.name); }, writeLine, [](const Contig&) {});
    writer.close();
}

REGISTER_ALGO(SVSolver, "SVSolver", "SVSolver", kOptions);
