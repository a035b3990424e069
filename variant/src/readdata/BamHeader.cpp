/*
 * Merges the headers of all BAM inputs of a run into one BamHeader and resolves names against it
 * afterwards. The constructor loads each header, builds the contig union from the binary target
 * lists, fills the translation tables, then passes each header text through mergeLines, which
 * sorts lines by type and hands @RG lines to addReadGroup. Most problems are gathered in a
 * MergeState, so one run can report several before the final throw. Afterwards getReadGroup and
 * getContigIndex just read the maps, while checkContigsAgainstReference renumbers the contigs and
 * so has to finish before other threads use the object.
 */
#include "readdata/BamHeader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>
#include <type_traits>

#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/text.h"
#include "readdata/BAMHandle.h"
#include "readdata/bam_record.h"

// Pointers into a read group's attributes must survive the growth of
// readGroups, so records have to move, not copy.
static_assert(std::is_nothrow_move_constructible_v<ReadGroup>);

ReadHeaderModifier::~ReadHeaderModifier() = default;

// For "@RG\tID:a\tSM:s" the tab is at 3, so type becomes "RG" and attrs {ID:a, SM:s}. On false
// attrs has been emptied but type keeps its former value, so test the result before using either.
bool parseHeaderLine(const std::string& line, std::string& type, HeaderAttrs& attrs)
{
    attrs.clear();
    if (line.empty() || line[0] != '@')
        return false;
    size_t tab = line.find('\t');
    if (tab == std::string::npos)
        return false;
    type.assign(line, 1, tab - 1);
    std::vector<std::string> fields;
    split_string(line.substr(tab + 1), "\t", fields);
    std::string key, value;
    for (const std::string& f : fields) {
        split_key_value(f, ":", key, value);
        attrs[key] = value;
    }
    return true;
}

// ID is written first because map order would put keys such as CN ahead of it: {CN:x, ID:a} with
// type RG gives "@RG\tID:a\tCN:x". The field order of the input line is lost once a line is
// rebuilt here.
std::string formatHeaderLine(const std::string& type, const HeaderAttrs& attrs)
{
    std::string out = "@" + type;
    auto id = attrs.find("ID");
    if (id != attrs.end())
        out += "\tID:" + id->second;
    for (const auto& [key, value] : attrs)
        if (key != "ID")
            out += "\t" + key + ":" + value;
    return out;
}

// Scratch state of one merge, gone when the constructor ends. failed and rgFiles span all inputs;
// hasRG is reset by mergeLines for each input.
struct BamHeader::MergeState {
    struct IdFiles {
        // Lines whose attributes differ from the first line with this ID; zero means the ID was
        // merely repeated.
        int conflicts = 0;
        std::vector<std::string> paths; // one entry per line naming the ID
    };
    bool failed = false;
    std::map<std::string, IdFiles> rgFiles;
    bool hasRG = false;
};

// Prints a merge problem through the catalogue and fails the merge.
#define MERGE_REPORT(st, fmt, ...)                                   \
    do {                                                             \
        ERRMSG_PRINT(stderr, fmt, ##__VA_ARGS__);                    \
        (st).failed = true;                                          \
    } while (0)

// The handles are kept because later error messages ask them for their paths, so they must outlive
// this object. The contig union has to be complete before the translation tables are sized from
// it.
BamHeader::BamHeader(const std::vector<BAMHandle*>& inputs_,
                     const std::vector<ReadHeaderModifier*>* modifiers)
    : inputs(inputs_)
{
    MergeState st;
    const size_t n = inputs.size();
    std::vector<const bam_hdr_t*> headers(n, nullptr);
    for (size_t k = 0; k < n; ++k) {
        BAMHandle* h = inputs[k];
        // A header that is already loaded is reused. A read failure throws at once, whereas a
        // handle that reads without error but yields no header is reported and its slot stays
        // null, so the other inputs still get checked.
        if (!h->header() && h->readHeader() < 0)
            throw RuntimeError(ERRMSG_FORMAT("Failed to read %s: %s\n", h->path().c_str(),
                                             h->errorMessage()));
        headers[k] = h->header();
        if (!headers[k])
            MERGE_REPORT(st, "Cannot read header from BAM file %s\n", h->path().c_str());
    }

    // The union of the contigs, in order of first appearance.
    for (size_t k = 0; k < headers.size(); ++k) {
        const bam_hdr_t* hdr = headers[k];
        if (!hdr)
            continue;
        // One name twice in one file leaves the first contig's reads
        // unreachable and gives the second one's the first one's place.
        std::set<std::string_view> seen;
        for (int32_t t = 0; t < hdr->n_targets; ++t) {
            if (!seen.insert(hdr->target_name[t]).second)
                MERGE_REPORT(st, "BAM file %s has duplicated contig %s\n",
                             inputs[k]->path().c_str(), hdr->target_name[t]);
            // The next free index is offered with each name and used if the name is new. The
            // contig's name points at the map key, whose address stays put as the map grows.
            // Inputs {chr1, chr2} and {chr2, chr3} give chr1=0, chr2=1, chr3=2.
            auto [it, added] =
                contigMap.emplace(hdr->target_name[t], static_cast<int32_t>(contigs.size()));
            if (added)
                contigs.push_back(
                    Contig{it->first.c_str(), 0, static_cast<int32_t>(hdr->target_len[t])});
            else if (static_cast<uint32_t>(contigs[it->second].length) != hdr->target_len[t])
                MERGE_REPORT(st, "Incompatible contig length (%s) among input BAM files\n",
                             hdr->target_name[t]);
        }
    }

    globalToLocal.resize(n);
    localNames.resize(n);
    for (size_t k = 0; k < n; ++k) {
        // Maps a merged index to this input's own index, -1 where the input lacks the contig;
        // localNames goes from own index to name. With the inputs {chr1, chr2} and {chr2, chr3}
        // the second one gets {-1, 0, 1}.
        globalToLocal[k].assign(contigs.size(), -1);
        const bam_hdr_t* hdr = headers[k];
        if (!hdr)
            continue;
        for (int32_t t = 0; t < hdr->n_targets; ++t) {
            auto it = contigMap.find(std::string_view(hdr->target_name[t]));
            globalToLocal[k][static_cast<size_t>(it->second)] = t;
            localNames[k].push_back(it->first.c_str());
        }
    }

    // Input order decides whose @SQ or @RG line counts as the first one for a name or ID.
    for (size_t k = 0; k < n; ++k)
        if (headers[k])
            mergeLines(static_cast<int>(k), modifiers, st);

    // Drops exact repeats, such as a @PG line shared by several inputs, and keeps first
    // appearances in order. pgSources is left alone and still names each input that carried a
    // line.
    for (std::vector<std::string>* lines : {&pgLines, &coLines, &otherLines}) {
        std::set<std::string> seen;
        std::vector<std::string> kept;
        for (std::string& l : *lines)
            if (seen.insert(l).second)
                kept.push_back(std::move(l));
        lines->swap(kept);
    }

    // Conflicts are printed here and not in addReadGroup because the list of files naming an ID is
    // complete only now. If files a, b and c share an ID and b alone differs, conflicts is 1 and
    // all three paths are printed.
    for (const auto& [id, files] : st.rgFiles) {
        if (files.conflicts == 0)
            continue;
        std::string msg = "Readgroup " + id +
                          " with different attributes is present in multiple bam files: ";
        for (size_t i = 0; i < files.paths.size(); ++i)
            msg += (i ? ", " : "") + files.paths[i];
        msg += ".\n";
        std::fputs(msg.c_str(), stderr);
    }

    if (st.failed)
        throw RuntimeError(ERRMSG_FORMAT("Invalid input BAM files"));
}

BamHeader::~BamHeader() = default;

// Modifiers see each parsed line before it is classified, so the checks below apply to the
// rewritten attributes and not to those in the file.
void BamHeader::mergeLines(int k, const std::vector<ReadHeaderModifier*>* modifiers,
                           MergeState& st)
{
    const char* path = inputs[static_cast<size_t>(k)]->path().c_str();
    const bam_hdr_t* hdr = inputs[static_cast<size_t>(k)]->header();
    // The text need not end in a NUL, so l_text bounds the scan; an earlier NUL ends it too.
    std::string text(hdr->text ? hdr->text : "", hdr->text ? strnlen(hdr->text, hdr->l_text) : 0);
    const bool modify = modifiers && !modifiers->empty();

    // A modifier may give the input a read group it does not have.
    if (modify) {
        // The modifiers are offered a blank read group, and a line is appended if one of them
        // changes it. That line runs through the loop below like the others, so the modifiers see
        // it a second time.
        HeaderAttrs attrs{{"ID", ""}};
        bool changed = false;
        for (ReadHeaderModifier* m : *modifiers)
            changed |= m->modify("RG", attrs, k);
        if (changed) {
            // Without this the new line would extend an unterminated last line.
            if (!text.empty() && text.back() != '\n')
                text += '\n';
            text += formatHeaderLine("RG", attrs) + "\n";
        }
    }

    bool hasHD = false;
    bool sqNoSnReported = false;
    st.hasRG = false;
    std::vector<std::string> lines;
    split_string(text, "\n", lines);
    std::string type;
    HeaderAttrs attrs;
    for (std::string& line : lines) {
        // Blank lines and lines without a tab are dropped here without a report.
        if (!parseHeaderLine(line, type, attrs))
            continue;
        if (modify) {
            bool changed = false;
            for (ReadHeaderModifier* m : *modifiers)
                changed |= m->modify(type, attrs, k);
            // An unchanged line keeps its text and field order. The empty map is tested inside
            // this branch, so a modifier that empties attrs must also return true for the line to
            // be dropped.
            if (changed) {
                if (attrs.empty())
                    continue;
                line = formatHeaderLine(type, attrs);
            }
        }
        if (type == "CO") {
            coLines.push_back(line);
        } else if (type == "PG") {
            pgLines.push_back(line);
            // Equal lines from two inputs give two entries here, with different input numbers.
            pgSources.emplace_back(line, k);
        } else if (type == "HD") {
            hasHD = true;
            auto so = attrs.find("SO");
            if (so == attrs.end() || so->second != "coordinate")
                MERGE_REPORT(st, "BAM file %s is not sorted by coordinate\n", path);
        } else if (type == "SQ") {
            auto sn = attrs.find("SN");
            if (sn == attrs.end()) {
                if (!sqNoSnReported)
                    MERGE_REPORT(st, "BAM file %s does not have SN at one @SQ line\n", path);
                sqNoSnReported = true;
                // Without a name there is no key to merge the line under. The flag limits the
                // message to one per input.
                continue;
            }
            const std::string& name = sn->second;
            auto m5 = attrs.find("M5");
            if (m5 != attrs.end()) {
                // The first M5 seen for a name is the one later lines are held to; a line without
                // M5 passes unchecked.
                auto known = sqMd5.find(name);
                if (known == sqMd5.end())
                    sqMd5.emplace(name, m5->second);
                else if (known->second != m5->second)
                    MERGE_REPORT(st,
                                 "BAM file %s @SQ SN:%s M5:%s does not match M5:%s from "
                                 "previous input files\n",
                                 path, name.c_str(), m5->second.c_str(), known->second.c_str());
            }
            auto entry = sqEntries.find(name);
            if (entry != sqEntries.end()) {
                // An absent AH compares equal to an empty one, so a mismatch arises when one line
                // has a value and the other has none.
                auto ahOf = [](const HeaderAttrs& a) {
                    auto it = a.find("AH");
                    return it == a.end() ? std::string() : it->second;
                };
                if (ahOf(attrs) != ahOf(entry->second.attrs))
                    MERGE_REPORT(st,
                                 "Inconsistent AH tag in @SQ lines for SN:%s in the input "
                                 "headers\n",
                                 name.c_str());
            } else {
                entry = sqEntries.emplace(name, SqEntry{line, {}}).first;
            }
            // insert keeps an existing value, so the first line wins for each key and later ones
            // add what was absent: {SN:1, LN:5} followed by {SN:1, LN:5, M5:x} ends with all three
            // keys. A new entry starts empty and is filled here.
            for (const auto& kv : attrs)
                entry->second.attrs.insert(kv);
        } else if (type == "RG") {
            addReadGroup(k, attrs, line, st);
        } else {
            otherLines.push_back(line);
        }
    }
    if (!hasHD)
        MERGE_REPORT(st, "The header line (@HD) is missing in BAM file %s\n", path);
    if (!st.hasRG)
        MERGE_REPORT(st, "There is no readgroup (@RG) in BAM file %s\n", path);
}

// For a new ID attrs is moved into the ReadGroup, so the caller must not rely on its contents
// afterwards. PG is removed before the comparison, so lines that differ in PG alone count as
// identical.
void BamHeader::addReadGroup(int k, HeaderAttrs& attrs, std::string& text, MergeState& st)
{
    const std::string& path = inputs[static_cast<size_t>(k)]->path();
    if (attrs.erase("PG"))
        text = formatHeaderLine("RG", attrs);
    // Set before the ID check, so that a line without ID does not also trigger the message about a
    // missing read group.
    st.hasRG = true;
    auto idAttr = attrs.find("ID");
    if (idAttr == attrs.end()) {
        MERGE_REPORT(st, "Readgroup from %s does not have ID\n", path.c_str());
        return;
    }
    const std::string id = idAttr->second;
    MergeState::IdFiles& files = st.rgFiles[id];
    files.paths.push_back(path);

    auto known = readGroupMap.find(id);
    // The comparison is between maps, so a different field order is no conflict.
    if (known != readGroupMap.end()) {
        // A repeated identical line is accepted; a different one conflicts.
        if (readGroups[static_cast<size_t>(known->second)].attributes != attrs) {
            ++files.conflicts;
            st.failed = true;
        }
        return;
    }

    const int32_t index = static_cast<int32_t>(readGroups.size());
    auto idKey = readGroupMap.emplace(id, index).first;
    ReadGroup& rg = readGroups.emplace_back();
    rg.id = idKey->first.c_str();
    rg.attributes = std::move(attrs);
    rg.index = index;
    rg.header = this;
    rg.sample = nullptr;
    rg.sampleIndex = -1;
    // Returns pointers into rg.attributes, so the attributes must have been moved in before the
    // first call.
    auto valueOf = [&rg](const char* key) -> const char* {
        auto it = rg.attributes.find(key);
        return it == rg.attributes.end() ? nullptr : it->second.c_str();
    };
    // An empty SM names no sample: outputs would carry an empty sample column.
    const char* sm = valueOf("SM");
    if (sm && *sm) {
        // Groups with the same SM share one entry: the offered index is used for a new name,
        // otherwise the existing one is taken.
        auto [s, added] = sampleMap.emplace(sm, static_cast<int32_t>(samples.size()));
        if (added)
            samples.push_back(s->first.c_str());
        rg.sample = s->first.c_str();
        rg.sampleIndex = s->second;
    } else {
        MERGE_REPORT(st, "Readgroup %s from BAM file %s has no SM tag\n", rg.id, path.c_str());
    }
    rg.platform = valueOf("PL");
    rg.center = valueOf("CN");
    rg.library = valueOf("LB");
    rg.platformUnit = valueOf("PU");
    // One line is pushed per new group, which keeps rgLines parallel to readGroups.
    rgLines.push_back(text);
}

// With a null last the shortcut is skipped and the map lookup decides.
const ReadGroup* BamHeader::getReadGroup(const bam1_t* rec, int inputIndex) const
{
    const ReadGroup* last = nullptr;
    return getReadGroup(rec, inputIndex, last);
}

// last is assigned on success alone, so it keeps its value when this throws.
const ReadGroup* BamHeader::getReadGroup(const bam1_t* rec, int inputIndex,
                                         const ReadGroup*& last) const
{
    const uint8_t* type = bam1_aux_find(rec, "RG");
    auto path = [&] { return inputs[static_cast<size_t>(inputIndex)]->path().c_str(); };
    if (!type)
        throw RuntimeError(
            ERRMSG_FORMAT("Read %s from %s has no readgroup\n", bam1_qname(rec), path()));
    // The value is read as text up to its NUL, never past the record.
    const char* text = reinterpret_cast<const char*>(type + 1);
    const char* end = reinterpret_cast<const char*>(rec->data + rec->data_len);
    const size_t room = text < end ? static_cast<size_t>(end - text) : 0;
    if (last) {
        // Reads come in runs of one group: match its ID and NUL in place.
        size_t i = 0;
        while (i < room && last->id[i] != '\0' && last->id[i] == text[i])
            ++i;
        // Both strings must end together. With last ID "rg1" and text "rg10" the loop stops at 3,
        // where the text holds '0' and not NUL, so the map lookup runs.
        if (i < room && last->id[i] == '\0' && text[i] == '\0')
            return last;
    }
    // If the record ends before a NUL, the remaining bytes are taken as the ID.
    const void* nul = room ? std::memchr(text, '\0', room) : nullptr;
    const size_t len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : room;
    std::string_view id(text, len);
    auto it = readGroupMap.find(id);
    if (it == readGroupMap.end())
        throw RuntimeError(ERRMSG_FORMAT(
            "Read %s from %s has a readgroup %s not present in the BAM header\n", bam1_qname(rec),
            path(), std::string(id).c_str()));
    last = &readGroups[static_cast<size_t>(it->second)];
    return last;
}

// The index follows the numbering in force, so values obtained before checkContigsAgainstReference
// must not be used after it.
int32_t BamHeader::getContigIndex(const char* name) const
{
    if (!name)
        return -1;
    auto it = contigMap.find(std::string_view(name));
    return it == contigMap.end() ? -1 : it->second;
}

// Accepted contigs go to a separate list, so merged stays untouched until all have passed.
// Reference contigs that merged lacks are simply left out: {chr2, chr1} against {chr1, chr2, chr3}
// becomes {chr1, chr2}.
int orderContigsByReference(std::vector<Contig>& merged, const std::vector<Contig>& reference)
{
    std::map<std::string_view, size_t> refPos;
    // emplace keeps the first position if the reference repeats a name.
    for (size_t i = 0; i < reference.size(); ++i)
        refPos.emplace(reference[i].name, i);
    bool bad = false;
    std::vector<std::pair<size_t, Contig>> accepted;
    for (const Contig& c : merged) {
        auto it = refPos.find(c.name);
        if (it == refPos.end()) {
            ERRMSG_PRINT(stderr,
                         "Contig %s from the bam files is not present in the "
                                       "reference\n",
                         c.name);
            bad = true;
            continue;
        }
        const Contig& r = reference[it->second];
        if (r.start != c.start || r.length != c.length) {
            ERRMSG_PRINT(stderr,
                         "Contig %s has different size in the bam files than in "
                                       "the reference\n",
                         c.name);
            bad = true;
            continue;
        }
        accepted.emplace_back(it->second, c);
    }
    if (bad)
        return -1;
    std::stable_sort(accepted.begin(), accepted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    merged.clear();
    for (const auto& [pos, c] : accepted)
        merged.push_back(c);
    return 0;
}

// The contig list, the values in contigMap and globalToLocal must change together, as they share
// one numbering. A failure in the first step leaves the header as it was; a failure in the order
// check comes after the renumbering.
int checkContigsAgainstReference(BamHeader* header, const std::vector<Contig>& reference)
{
    if (orderContigsByReference(header->contigs, reference) < 0)
        return -1;
    // The lookup finds each name because contig names are keys of contigMap, and reordering adds
    // and renames none.
    for (size_t i = 0; i < header->contigs.size(); ++i)
        header->contigMap.find(std::string_view(header->contigs[i].name))->second =
            static_cast<int32_t>(i);

    bool bad = false;
    for (size_t k = 0; k < header->inputs.size(); ++k) {
        std::vector<int32_t>& g2l = header->globalToLocal[k];
        g2l.assign(header->contigs.size(), -1);
        int32_t previous = -1;
        const std::vector<const char*>& names = header->localNames[k];
        for (size_t t = 0; t < names.size(); ++t) {
            int32_t g = header->contigMap.find(std::string_view(names[t]))->second;
            g2l[static_cast<size_t>(g)] = static_cast<int32_t>(t);
            // An input may skip contigs but not step back: merged indices 0, 2, 3 pass, while 0,
            // 2, 1 is reported. Each step back prints its own message.
            if (g < previous) {
                std::fprintf(stderr,
                             "Contigs in bam file %s are not in the same order as the reference "
                             "contigs. The input bam file need be sorted in the reference "
                             "order.\n",
                             header->inputs[k]->path().c_str());
                bad = true;
            }
            previous = g;
        }
    }
    return bad ? -1 : 0;
}
