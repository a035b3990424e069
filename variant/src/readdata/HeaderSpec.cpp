/*
 * Builds the header of an output BAM file from a HeaderSpec and the merged header of its inputs.
 * collectProgramLines checks the inputs' @PG lines, links them into parent chains, folds equal
 * records into one and gives each result a new ID. addProgramLine runs that collection if no
 * program lines are present yet, then hangs a line for the current program on each chain end.
 * buildOutputHeader finally turns the spec into header text and target arrays. Other line groups
 * fall back to the input header there, but program lines do not: they come from the spec alone, so
 * collection has to happen first.
 */
#include "readdata/HeaderSpec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>

#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/text.h"
#include "readdata/BAMHandle.h"
#include "readdata/BamHeader.h"
#include "readdata/bam_record.h"

namespace {

const char* const kVersion = "quorvane-genomics-202112.05";

// One input @PG line.
struct PgRecord {
    HeaderAttrs attrs;
    // Null for the root of a chain. Otherwise it points to a record of the same input, linked only
    // after that input's PP values have been checked.
    const PgRecord* parent = nullptr;
    // Counts the lines of the same input that name this record in PP; zero means that nothing
    // follows it in its chain.
    int32_t childCount = 0;
    std::string id;
    int32_t input = 0;
    size_t program = 0; // the merged program record it belongs to
};

const std::string* attr(const HeaderAttrs& a, const char* key)
{
    auto it = a.find(key);
    return it == a.end() ? nullptr : &it->second;
}

// Program records are equal when PN, CL, VN and DS agree and their parent
// chains are equal; IDs and other keys play no part.
int pgRecordCompare(const PgRecord* a, const PgRecord* b)
{
    for (const char* key : {"PN", "CL", "VN", "DS"}) {
        const std::string* x = attr(a->attrs, key);
        const std::string* y = attr(b->attrs, key);
        // A missing key sorts before a present one, so an absent CL and an empty CL are different
        // programs.
        if (!x != !y)
            return x ? 1 : -1;
        if (x) {
            int c = x->compare(*y);
            if (c)
                return c < 0 ? -1 : 1;
        }
    }
    if (!a->parent != !b->parent)
        return a->parent ? 1 : -1;
    // The recursion ends at the root of the chain, so it relies on the cycle check having run
    // before any records are compared. Two records with the same fields but different histories
    // stay apart.
    return a->parent ? pgRecordCompare(a->parent, b->parent) : 0;
}

struct PgRecordLess {
    bool operator()(const PgRecord* a, const PgRecord* b) const
    {
        return pgRecordCompare(a, b) < 0;
    }
};

HeaderAttrs parsePgLine(const std::string& line)
{
    HeaderAttrs attrs;
    parse_key_values(line, "\t", ":", attrs);
    // The record type is not an attribute and must not come back as one when the map is formatted
    // into a line again.
    attrs.erase("@PG");
    return attrs;
}

} // namespace

// Follows PP links from id and uses n as a step budget instead of remembering visited IDs. With A
// and B naming each other and n = 2, the walk reads B, then A, and finds the budget spent, so it
// reports a cycle. Given the number of IDs as n, a path without a cycle ends before that. An ID
// that is not in the map ends the path as well.
bool pgPathHasCycle(const std::map<std::string, HeaderAttrs>& ids, const std::string& id, int n)
{
    const std::string* cur = &id;
    for (;; --n) {
        if (n <= 0)
            return true;
        auto it = ids.find(*cur);
        if (it == ids.end())
            return false;
        const std::string* pp = attr(it->second, "PP");
        if (!pp)
            return false;
        cur = pp;
    }
}

void collectProgramLines(HeaderSpec& spec)
{
    const BamHeader* in = spec.inputHeader;
    if (!in)
        return;

    // A deque keeps its elements in place when it grows at the end; the groups, the parent links
    // and the program map all hold pointers to these records.
    std::deque<PgRecord> records;
    std::map<int32_t, std::vector<PgRecord*>> groups; // by input, ascending
    for (const auto& [text, k] : in->pgSources) {
        PgRecord& r = records.emplace_back();
        r.attrs = parsePgLine(text);
        r.input = k;
        groups[k].push_back(&r);
    }

    // Each input is handled alone, because IDs are unique and PP links have meaning only within
    // one file. The checks come before the linking: an unknown PP would otherwise leave a null
    // parent in byId, and a cycle would make the record comparison recurse without end.
    for (auto& [k, group] : groups) {
        const char* path = in->inputs[static_cast<size_t>(k)]->path().c_str();
        std::map<std::string, HeaderAttrs> ids;
        std::map<std::string, PgRecord*> byId;
        for (PgRecord* r : group) {
            const std::string* id = attr(r->attrs, "ID");
            if (!id)
                throw RuntimeError(ERRMSG_FORMAT(
                    "BAM file %s has \"@PG\" line that doesn't contain 'ID'\n", path));
            if (!ids.emplace(*id, r->attrs).second)
                throw RuntimeError(ERRMSG_FORMAT(
                    "BAM file %s has duplicated \"@PG\" lines for 'ID' %s\n", path, id->c_str()));
            r->id = *id;
            byId[*id] = r;
        }
        for (const auto& [id, attrs] : ids) {
            const std::string* pp = attr(attrs, "PP");
            if (!pp)
                continue;
            if (!ids.count(*pp))
                throw RuntimeError(ERRMSG_FORMAT(
                    "BAM file %s has \"@PG\" line that has invalid 'PP' %s\n", path, pp->c_str()));
            // The walk starts at the parent, so an acyclic path has at most one record fewer than
            // the group and stays within the budget.
            if (pgPathHasCycle(ids, *pp, static_cast<int>(group.size())))
                throw RuntimeError(ERRMSG_FORMAT("BAM file %s has \"@PG\" lines that contain "
                                                 "'PP' attributes that create a cycle\n",
                                                 path));
        }
        for (PgRecord* r : group) {
            if (const std::string* pp = attr(r->attrs, "PP")) {
                PgRecord* parent = byId[*pp];
                r->parent = parent;
                ++parent->childCount;
            }
        }
    }

    // Records equal across (or within) inputs form one program record; the
    // first one visited represents it.
    struct Program {
        const PgRecord* rep;
        std::vector<std::pair<std::string, int32_t>> members; // (ID, input)
        std::string newId;
    };
    std::vector<Program> programs;
    std::map<const PgRecord*, size_t, PgRecordLess> programOf;
    // This needs a pass of its own after all parents are linked, since the comparison looks at
    // whole chains. If two inputs carry the same root line, the second emplace finds the first
    // one's entry, and the program gets two members.
    for (auto& [k, group] : groups) {
        for (PgRecord* r : group) {
            auto [it, added] = programOf.emplace(r, programs.size());
            if (added)
                programs.push_back(Program{r, {}, {}});
            programs[it->second].members.emplace_back(r->id, r->input);
            // Remembered for each record, not just the representative, so that a child can find
            // its parent's program even if an equal record represents it.
            r->program = it->second;
        }
    }

    std::set<std::string> used;
    // Programs are visited in comparison order and their members are sorted by ID, so the new IDs
    // do not depend on the order in which the lines were read.
    for (const auto& [rep, p] : programOf) {
        Program& prog = programs[p];
        std::sort(prog.members.begin(), prog.members.end());
        const std::string& first = prog.members.front().first;
        const std::string* pn = attr(rep->attrs, "PN");
        std::string base = first, candidate = first;
        // The smallest member ID is used if it is free. Otherwise the suffix goes on PN when there
        // is one: with ID "a" taken and PN "b" the candidates are "b_1", "b_2" and so on; without
        // PN they are "a_1", "a_2".
        for (int n = 1; used.count(candidate); ++n) {
            if (base == first && pn)
                base = *pn;
            candidate = base + "_" + std::to_string(n);
        }
        prog.newId = candidate;
        used.insert(candidate);
    }

    // A second pass over the programs, because PP must name the parent's new ID and the parent may
    // come later in this order than its child.
    for (const auto& [rep, p] : programOf) {
        const Program& prog = programs[p];
        HeaderAttrs attrs = rep->attrs;
        attrs["ID"] = prog.newId;
        if (rep->parent)
            attrs["PP"] = programs[rep->parent->program].newId;
        spec.pgIds.insert(prog.newId);
        if (rep->childCount == 0)
            spec.pgChainEnds.insert(prog.newId);
        spec.pgLines.push_back(formatHeaderLine("PG", attrs));
    }
}

void addProgramLine(HeaderSpec& spec, const std::string& id, const std::string& commandLine,
                    const std::string& programName)
{
    // Lines that are already present are kept as they are, and the inputs are not gathered a
    // second time.
    if (spec.pgLines.empty())
        collectProgramLines(spec);
    HeaderAttrs attrs;
    attrs["PN"] = programName.empty() ? id : programName;
    attrs["VN"] = kVersion;
    // A tab would end the field and a line break the line: arguments (paths)
    // may hold either.
    attrs["CL"] = escapeLineBreaks(commandLine, true);
    int n = 0;
    // The counter is shared between calls, so for three chain ends the id "sort" yields "sort",
    // "sort_1" and "sort_2". Each ID is recorded at once, which keeps the next call from returning
    // it again.
    auto uniqueId = [&] {
        std::string candidate = id;
        while (spec.pgIds.count(candidate))
            candidate = id + "_" + std::to_string(++n);
        spec.pgIds.insert(candidate);
        return candidate;
    };
    // Every chain end gets its own copy of the line, differing only in ID and PP, so that each
    // history shows this step.
    for (const std::string& end : spec.pgChainEnds) {
        attrs["ID"] = uniqueId();
        attrs["PP"] = end;
        spec.pgLines.push_back(formatHeaderLine("PG", attrs));
    }
    // Inputs without program lines still get this program recorded.
    if (spec.pgChainEnds.empty()) {
        // The loop above did not run in this case, so attrs holds no PP and the line starts a
        // chain.
        attrs["ID"] = uniqueId();
        spec.pgLines.push_back(formatHeaderLine("PG", attrs));
    }
}

namespace {

// Gives lines that share an ID the suffixes -1, -2, ... (grouped by ID, in
// order of first appearance); lines without ID are dropped.
std::vector<std::string> uniquePgLines(const std::vector<std::string>& lines)
{
    std::vector<std::string> order;
    std::map<std::string, std::vector<HeaderAttrs>> groups;
    for (const std::string& line : lines) {
        HeaderAttrs attrs = parsePgLine(line);
        const std::string* id = attr(attrs, "ID");
        if (!id)
            continue;
        std::vector<HeaderAttrs>& g = groups[*id];
        // An empty group means the ID is new, so order names each ID once.
        if (g.empty())
            order.push_back(*id);
        g.push_back(std::move(attrs));
    }
    std::vector<std::string> out;
    for (const std::string& id : order) {
        std::vector<HeaderAttrs>& g = groups[id];
        for (size_t i = 0; i < g.size(); ++i) {
            if (i) {
                const std::string suffix = "-" + std::to_string(i);
                std::string newId = id + suffix;
                while (groups.count(newId))
                    newId += suffix;
                g[i]["ID"] = newId;
            }
            out.push_back(formatHeaderLine("PG", g[i]));
        }
    }
    return out;
}

// The copy is malloc memory, like the header's calloc arrays, and has to be released with free,
// not delete. The terminating zero is copied too.
char* heapCopy(const std::string& s)
{
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (!p)
        throw std::bad_alloc();
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

} // namespace

// Returns a newly allocated header that the caller must release. The order of the contigs decides
// the target numbers, and the @SQ lines in the text follow the same order.
bam_hdr_t* buildOutputHeader(const HeaderSpec& spec)
{
    const BamHeader* in = spec.inputHeader;
    // The spec's own lines replace the input's as a whole; the two are not mixed. The result is a
    // reference, so both lists must outlive its use.
    auto pick = [](const std::vector<std::string>& own, const std::vector<std::string>* input)
        -> const std::vector<std::string>& {
        return !own.empty() || !input ? own : *input;
    };
    const std::vector<Contig>& contigs =
        spec.contigs.empty() && in ? in->contigs : spec.contigs;

    std::string text = spec.hdLine.empty() ? "@HD\tVN:1.5\tSO:coordinate" : spec.hdLine;
    text += "\n";
    for (const Contig& c : contigs) {
        text += "@SQ\tSN:";
        text += c.name;
        text += "\tLN:" + std::to_string(c.length);
        // The other attributes of a contig are looked up in the input by name, even when the spec
        // brings its own contig list. SN and LN are skipped because they were just written, with
        // the length taken from the contig list.
        if (in) {
            auto sq = in->sqEntries.find(std::string_view(c.name));
            if (sq != in->sqEntries.end())
                for (const auto& [key, value] : sq->second.attrs)
                    if (key != "SN" && key != "LN")
                        text += "\t" + key + ":" + value;
        }
        text += "\n";
    }
    for (const std::string& l : pick(spec.rgLines, in ? &in->rgLines : nullptr))
        text += l + "\n";
    // Empty pgIds with lines present means the lines were put into the spec directly, so their IDs
    // may clash. Collected or added lines have their IDs recorded and go out unchanged, as does a
    // single line.
    const std::vector<std::string> pg = spec.pgIds.empty() && spec.pgLines.size() >= 2
                                            ? uniquePgLines(spec.pgLines)
                                            : spec.pgLines;
    for (const std::string& l : pg)
        text += l + "\n";
    for (const std::string& l : pick(spec.coLines, in ? &in->coLines : nullptr))
        text += l + "\n";
    for (const std::string& l : pick(spec.otherLines, in ? &in->otherLines : nullptr))
        text += l + "\n";

    // Zeroed memory lets the catch block below clean up a header that is only partly filled.
    auto* h = static_cast<bam_hdr_t*>(std::calloc(1, sizeof(bam_hdr_t)));
    if (!h)
        throw std::bad_alloc();
    try {
        const size_t n = contigs.size();
        // At least one element is requested, since calloc may return null for a size of zero and
        // that would be taken for lack of memory.
        h->target_name = static_cast<char**>(std::calloc(std::max<size_t>(n, 1), sizeof(char*)));
        h->target_len =
            static_cast<uint32_t*>(std::calloc(std::max<size_t>(n, 1), sizeof(uint32_t)));
        if (!h->target_name || !h->target_len)
            throw std::bad_alloc();
        for (size_t i = 0; i < n; ++i) {
            h->target_name[i] = heapCopy(contigs[i].name);
            // The count grows only after the name is stored, so if a later copy throws, it covers
            // just the names that exist.
            h->n_targets = static_cast<int32_t>(i + 1);
            h->target_len[i] = static_cast<uint32_t>(contigs[i].length);
        }
        h->text = heapCopy(text);
        // The length leaves out the terminating zero that heapCopy adds.
        h->l_text = static_cast<uint32_t>(text.size());
    } catch (...) {
        bam_hdr_destroy(h);
        std::free(h);
        throw;
    }
    return h;
}
