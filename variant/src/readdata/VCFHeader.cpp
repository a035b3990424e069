/*
 * Parses VCF header lines into plain lines, definitions grouped by kind and sample names, lets
 * callers query and edit them, and renders them back to text. read() empties all three stores
 * before filling them, the editing methods change them in place, and text() walks them for
 * write(). Lookups hand out pointers into the stored data, so a result lasts only while its entry
 * is unchanged. merge() appends another header's samples and skips lines already present;
 * uniquifySamples() can then rename clashing samples without moving them.
 */
#include "readdata/VCFHeader.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <unordered_set>

#include "base/text.h"
#include "readdata/IOHandle.h"

namespace {

// The decimal integer at the start of a contig's length text (after blanks
// and a sign), 0 when it has no leading digits; -1 (unknown) when it does
// not fit a contig's 32-bit length.
int32_t leadingLength(const char* text)
{
    // from_chars takes a minus sign but neither blanks nor a plus, so those are stepped over
    // first: " +12abc" gives 12, and "3000000000", above 2147483647, gives -1.
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    if (*text == '+')
        ++text;
    int32_t v = 0;
    const auto r = std::from_chars(text, text + std::strlen(text), v);
    if (r.ec == std::errc::result_out_of_range)
        return -1;
    return r.ec == std::errc() ? v : 0;
}

const char kColumns[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
const size_t kColumnsLen = sizeof kColumns - 1; // 38
const size_t kSampleStart = kColumnsLen + 8;    // after "\tFORMAT\t"
const int64_t kLineBuf = 4095;

// Line ending of a key=value line: text after "key=" when line has that key.
const char* valueOf(const std::string& line, const char* key)
{
    // Requiring '=' right after the key rules out longer keys that start the same way: "len" does
    // not match "length=5", since line[3] is 'g'. A line that ends at the '=' gives an empty
    // string, not null.
    size_t k = strlen(key);
    if (line.size() > k && line[k] == '=' && line.compare(0, k, key) == 0)
        return line.c_str() + k + 1;
    return nullptr;
}

const char* attributeValue(const VCFHeader::Definition& d, const char* name)
{
    for (const std::string& a : d.attributes)
        if (const char* v = valueOf(a, name))
            return v;
    return nullptr;
}

struct StandardFormat {
    const char* id;
    const char* number;
    const char* type;
    const char* description;
};

// The descriptions carry their own double quotes, because addFormat() passes them on unchanged and
// text() adds none.
const StandardFormat kStandardFormats[] = {
    {"AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {"DP", "1", "Integer", "\"Read depth\""},
    {"GQ", "1", "Integer", "\"Genotype quality\""},
    {"GT", "1", "String", "\"Genotype\""},
    {"MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\""},
    {"PL", "G", "Integer", "\"The phred-scaled genotype likelihoods rounded to the closest integer\""},
};

} // namespace

bool VCFHeader::read(IOHandle* in)
{
    metaLines.clear();
    samples.clear();
    definitions.clear();
    bool fileformat = false, column = false;
    // pos is the offset of the line about to be read, so that a data line, once read and
    // recognised, can be given back to the stream.
    int64_t pos = in->seek(0, SEEK_CUR);
    char buf[kLineBuf + 1];
    for (;;) {
        int64_t n = in->read_until(buf, kLineBuf, '\n');
        if (n <= 0)
            break;
        if (buf[0] != '#') {
            in->seek(pos, SEEK_SET);
            break;
        }
        // A column line that stops at INFO does not match here; it then fails the "##" test below
        // and is passed over, so column stays false.
        if (n >= static_cast<int64_t>(kSampleStart) && memcmp(buf, kColumns, kColumnsLen) == 0 &&
            memcmp(buf + kColumnsLen, "\tFORMAT\t", 8) == 0) {
            // The column line may be of any length.
            std::string rest(buf + kSampleStart, n - kSampleStart);
            // The first read holds at most 4095 bytes, so a longer sample list is appended piece
            // by piece until its newline or the end of input.
            while (rest.empty() || rest.back() != '\n') {
                int64_t m = in->read_until(buf, kLineBuf, '\n');
                if (m <= 0)
                    break;
                rest.append(buf, m);
            }
            if (!rest.empty() && rest.back() == '\n')
                rest.pop_back();
            // A CRLF file must not name its last sample "S\r".
            if (!rest.empty() && rest.back() == '\r')
                rest.pop_back();
            size_t p = 0;
            for (;;) {
                size_t t = rest.find('\t', p);
                samples.push_back(rest.substr(p, t == std::string::npos ? std::string::npos : t - p));
                if (t == std::string::npos)
                    break;
                p = t + 1;
            }
            column = true;
            break;
        }
        // A full buffer without a newline means the line goes on. Its remainder is read here so
        // that it is not parsed as a line of its own.
        if (n == kLineBuf && buf[n - 1] != '\n') {
            // Overlong lines are dropped whole.
            int64_t m;
            do
                m = in->read_until(buf, kLineBuf, '\n');
            while (m > 0 && buf[m - 1] != '\n');
            // pos has to move past the dropped line too, or a data line right after it would send
            // the stream back to the overlong one.
            pos = in->seek(0, SEEK_CUR);
            continue;
        }
        pos = in->seek(0, SEEK_CUR);
        // Trailing tabs, the newline and a CR go first, so that the test for a closing '>' sees
        // the last real character.
        while (n > 0 && (buf[n - 1] == '\t' || buf[n - 1] == '\n' || buf[n - 1] == '\r'))
            n--;
        if (n < 2 || buf[1] != '#')
            continue;
        std::string line(buf + 2, n - 2);
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            metaLines.push_back(line);
            continue;
        }
        if (eq + 1 < line.size() && line[eq + 1] == '<' && line.back() == '>') {
            // For "contig=<ID=1,length=5>" eq is 6 and content is the 13 characters
            // "ID=1,length=5": id becomes "1" and "length=5" an attribute. A repeated ID makes a
            // second entry.
            Definition& d = definitions[line.substr(0, eq)].emplace_back();
            std::string content = line.substr(eq + 2, line.size() - eq - 3);
            size_t p = 0;
            for (;;) {
                size_t c = content.find(',', p);
                std::string piece = content.substr(p, c == std::string::npos ? std::string::npos : c - p);
                if (piece.compare(0, 3, "ID=") == 0)
                    d.id = piece.substr(3);
                else
                    d.attributes.push_back(std::move(piece));
                if (c == std::string::npos)
                    break;
                p = c + 1;
            }
            continue;
        }
        if (line.compare(0, eq, "fileformat") == 0 && eq == 10) {
            fileformat = true;
            continue;
        }
        metaLines.push_back(line);
    }
    return !in->error() && fileformat && column;
}

// Sorting happens in the stored lists themselves, so a findDefinition() cursor or pointer taken
// earlier may afterwards refer to another INFO or FORMAT entry. Kinds come out in the map's order;
// the other kinds, contig among them, keep their entries in stored order.
std::string VCFHeader::text()
{
    std::string s = "##fileformat=VCFv4.2\n";
    for (auto& kv : definitions) {
        if (kv.first == "FORMAT" || kv.first == "INFO")
            std::stable_sort(kv.second.begin(), kv.second.end(),
                             [](const Definition& a, const Definition& b) { return a.id < b.id; });
        for (const Definition& d : kv.second) {
            s += "##" + kv.first + "=<ID=" + d.id;
            for (const std::string& a : d.attributes)
                s += "," + a;
            s += ">\n";
        }
    }
    for (const std::string& m : metaLines)
        s += "##" + m + "\n";
    s += kColumns;
    if (!samples.empty()) {
        s += "\tFORMAT";
        for (const std::string& n : samples)
            s += "\t" + n;
    }
    s += "\n";
    return s;
}

bool VCFHeader::write(IOHandle* out)
{
    std::string s = text();
    return out->write(s.data(), s.size()) == static_cast<int64_t>(s.size()) && out->error() == 0;
}

namespace {

// Whether key is among the keys of list. Headers of one cohort list the
// same lines in the same order, so the entry at the same place settles
// most; a set of the keys is made only when it does not (thousands of
// contigs in each of thousands of inputs). An index once made is kept up to
// date by the caller.
template <class T, class Key>
bool listed(const std::vector<T>& list, const std::string& key, size_t at, std::unordered_set<std::string>& index,
            Key keyOf)
{
    if (at < list.size() && keyOf(list[at]) == key)
        return true;
    // The index is either empty or holds the keys of the whole list: it is filled here in one go,
    // and merge() then adds each key it appends. Breaking that would let duplicates in.
    if (index.empty())
        for (const T& x : list)
            index.insert(keyOf(x));
    return index.count(key) != 0;
}

} // namespace

// With two samples here and three in other, indexMap becomes 2, 3, 4; equal names stay separate
// columns. Plain lines are matched on their whole text, definitions only on kind and ID, so for a
// shared ID this header's attributes are kept and other's are ignored.
bool VCFHeader::merge(const VCFHeader& other, std::vector<int>& indexMap)
{
    indexMap.resize(other.samples.size());
    for (size_t i = 0; i < other.samples.size(); i++) {
        indexMap[i] = static_cast<int>(samples.size());
        samples.push_back(other.samples[i]);
    }
    std::unordered_set<std::string> index;
    for (size_t i = 0; i < other.metaLines.size(); i++) {
        const std::string& m = other.metaLines[i];
        if (listed(metaLines, m, i, index, [](const std::string& x) -> const std::string& { return x; }))
            continue;
        metaLines.push_back(m);
        index.insert(m);
    }
    for (const auto& kv : other.definitions) {
        std::vector<Definition>& mine = definitions[kv.first];
        // The set still holds the previous list's keys, which would otherwise pass for entries of
        // this one.
        index.clear();
        for (size_t i = 0; i < kv.second.size(); i++) {
            const Definition& d = kv.second[i];
            if (listed(mine, d.id, i, index, [](const Definition& x) -> const std::string& { return x.id; }))
                continue;
            // The samples and plain lines of other have been added by this point and are not taken
            // out again.
            if (kv.first == "contig")
                return false;
            mine.push_back(d);
            index.insert(d.id);
        }
    }
    return true;
}

// Gives repeated names a numbered suffix and leaves the first of each alone; true when a name was
// repeated. The original names are all reserved up front, even those later in the list, so A, A,
// A, A:1 becomes A, A:2, A:3, A:1.
bool VCFHeader::uniquifySamples()
{
    std::map<std::string, int> before;
    for (const std::string& s : samples)
        before[s]++;
    std::map<std::string, int> seen;
    // Names handed out earlier in this pass are taken too, or A, A, A, A:1
    // would give two columns named A:2.
    std::set<std::string> given;
    for (std::string& s : samples) {
        int n = seen[s]++;
        if (n == 0)
            continue;
        // n is the number of earlier samples with the same original name, so the search starts at
        // 1 for the second and 2 for the third.
        for (size_t i = n;; i++) {
            std::string cand = s + ":" + std::to_string(i);
            if (!before.count(cand) && !given.count(cand)) {
                s = cand;
                given.insert(cand);
                break;
            }
        }
    }
    return before.size() < samples.size();
}

void VCFHeader::addMeta(const std::string& key, const std::string& value)
{
    // A value such as a reference path may hold a line break, which would
    // end the header line early.
    metaLines.push_back(key + "=" + escapeLineBreaks(value, false));
}

// An existing entry keeps its place in the list and gets new attributes; otherwise one is
// appended. Values are stored as given, so the caller adds any quotes.
void VCFHeader::addDefinition(const std::string& kind, const std::string& id,
                              const std::vector<std::pair<std::string, std::string>>& attrs)
{
    std::vector<Definition>& list = definitions[kind];
    auto it = std::find_if(list.begin(), list.end(), [&](const Definition& d) { return d.id == id; });
    Definition& d = it == list.end() ? list.emplace_back() : *it;
    d.id = id;
    d.attributes.clear();
    for (const auto& a : attrs)
        d.attributes.push_back(a.first + "=" + a.second);
}

// Kind and ID both come from algo, so a second call for the same algo replaces its run line, while
// those of other algos stay.
void VCFHeader::addRunLine(const std::string& algo, const std::string& commandLine)
{
    char date[32];
    const time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(date, sizeof date, "\"%FT%TZ\"", &tm);
    // The command line is free text: quoted and escaped so that no argument
    // can end the header line or the value early.
    addDefinition("QuorvaneCommandLine." + algo, algo,
                  {{"Version", "\"quorvane-genomics-202112.05\""}, {"Date", date}, {"CommandLine", quote(commandLine)}});
}

// Reads names and values in pairs up to a null. That null has to be passed as a pointer, as
// addInfo() does with its cast, because a bare 0 would travel as an int.
void VCFHeader::addDefinition(const char* kind, const char* id, ...)
{
    std::vector<std::pair<std::string, std::string>> attrs;
    va_list ap;
    va_start(ap, id);
    for (;;) {
        const char* name = va_arg(ap, const char*);
        if (!name)
            break;
        const char* value = va_arg(ap, const char*);
        if (!value)
            break; // an unpaired trailing name
        attrs.emplace_back(name, value);
    }
    va_end(ap);
    // The strings are built explicitly to select the vector overload; with const char* arguments
    // this variadic one would match as well.
    addDefinition(std::string(kind), std::string(id), attrs);
}

void VCFHeader::addInfo(const char* id, const char* number, const char* type,
                        const char* description)
{
    addDefinition("INFO", id, "Number", number, "Type", type, "Description", description,
                  static_cast<const char*>(nullptr));
}

void VCFHeader::addFormat(const char* id, const char* number, const char* type,
                          const char* description)
{
    addDefinition("FORMAT", id, "Number", number, "Type", type, "Description", description,
                  static_cast<const char*>(nullptr));
}

void VCFHeader::addStandardFormat(const char* id)
{
    for (const StandardFormat& f : kStandardFormats)
        if (strcmp(f.id, id) == 0)
            addFormat(f.id, f.number, f.type, f.description);
}

void VCFHeader::removeMeta(const char* key)
{
    metaLines.erase(std::remove_if(metaLines.begin(), metaLines.end(),
                                   [&](const std::string& l) { return valueOf(l, key) != nullptr; }),
                    metaLines.end());
}

// A null id removes the whole kind. The kind leaves the map together with its last definition, so
// no empty list stays behind for it.
void VCFHeader::removeDefinition(const char* kind, const char* id)
{
    auto it = definitions.find(kind);
    if (it == definitions.end())
        return;
    if (id)
        std::erase_if(it->second, [&](const Definition& d) { return d.id == id; });
    else
        it->second.clear();
    if (it->second.empty())
        definitions.erase(it);
}

// Start with cursor at 0 and call until null; it moves past each line examined, so the next call
// resumes after the last result. Removing lines during such a walk shifts the others under the
// cursor.
const char* VCFHeader::getMeta(const char* key, unsigned& cursor) const
{
    while (cursor < metaLines.size()) {
        const std::string& l = metaLines[cursor++];
        if (!key)
            return l.c_str();
        if (const char* v = valueOf(l, key))
            return v;
    }
    return nullptr;
}

// The cursor counts entries within one kind, so each kind needs its own. The result may be edited
// in place, but adding a definition of that kind can move the list and leave the pointer dangling.
VCFHeader::Definition* VCFHeader::findDefinition(const char* kind, const char* id, unsigned& cursor)
{
    auto it = definitions.find(kind);
    if (it == definitions.end())
        return nullptr;
    while (cursor < it->second.size()) {
        Definition& d = it->second[cursor++];
        if (!id || d.id == id)
            return &d;
    }
    return nullptr;
}

// An attribute the definition lacks comes back as null. On false the three outputs are left as
// they were.
bool VCFHeader::getDefinitionFields(const char* kind, const char* id, const char*& number,
                                    const char*& type, const char*& description) const
{
    auto it = definitions.find(kind);
    if (it == definitions.end())
        return false;
    for (const Definition& d : it->second)
        if (d.id == id) {
            number = attributeValue(d, "Number");
            type = attributeValue(d, "Type");
            description = attributeValue(d, "Description");
            return true;
        }
    return false;
}

bool VCFHeader::getInfo(const char* id, const char*& number, const char*& type,
                        const char*& description) const
{
    return getDefinitionFields("INFO", id, number, type, description);
}

bool VCFHeader::getFormat(const char* id, const char*& number, const char*& type,
                          const char*& description) const
{
    return getDefinitionFields("FORMAT", id, number, type, description);
}

// An assembly name carries over to later contigs that have none: if contig 1 has assembly=X and
// contig 2 no assembly, both land under X. Contigs before the first such attribute go under the
// empty name.
std::map<std::string, std::vector<Contig>> VCFHeader::getContigs() const
{
    std::map<std::string, std::vector<Contig>> out;
    auto it = definitions.find("contig");
    if (it == definitions.end())
        return out;
    std::string assembly;
    for (const Definition& d : it->second) {
        Contig c;
        c.name = d.id.c_str();
        c.start = 0;
        const char* len = attributeValue(d, "length");
        c.length = len ? leadingLength(len) : -1;
        if (const char* a = attributeValue(d, "assembly"))
            assembly = a;
        out[assembly].push_back(c);
    }
    return out;
}

// Makes the list match contigs one for one: surplus entries are cut and the others overwritten,
// which drops attributes other than length and assembly. A null assembly writes none.
void VCFHeader::setContigs(const std::vector<Contig>& contigs, const char* assembly)
{
    std::vector<Definition>& list = definitions["contig"];
    list.resize(contigs.size());
    for (size_t i = 0; i < contigs.size(); i++) {
        Definition& d = list[i];
        d.id = contigs[i].name;
        d.attributes.clear();
        d.attributes.push_back("length=" + std::to_string(contigs[i].length));
        if (assembly)
            d.attributes.push_back(std::string("assembly=") + assembly);
    }
}

// The backslash is escaped as well, to keep typed text apart from control characters: a typed
// backslash and n become two backslashes and n, a real newline one backslash and n.
std::string VCFHeader::quote(const std::string& text)
{
    std::string s = "\"";
    for (char c : text) {
        switch (c) {
        case '"': s += "\\\""; break;
        case '\\': s += "\\\\"; break;
        case '\n': s += "\\n"; break;
        case '\r': s += "\\r"; break;
        case '\t': s += "\\t"; break;
        default: s += c;
        }
    }
    s += "\"";
    return s;
}
