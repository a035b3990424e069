/*
 * Parses SAM header text into lines and fields, edits that model and turns it back into text.
 * Lines enter through parse_line for text and add_pairs for key/value lists; both build the whole
 * line first, then call join_ring to link it into its type's ring and index_line to enter it into
 * the SQ, RG or PG tables. Field texts lie in shared string blocks, lines and fields in two pools,
 * so pointers to them hold until the last sam_hdr_release. Added lines are also appended to the
 * text, while changed fields reach it only through sam_hdr_regenerate_text.
 */
#include "readdata/cram/sam_header.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "readdata/cram/cram_io.h"

// Copies of field texts in 8 KiB blocks; a longer text gets a block of its own.
struct sam_hdr_strings {
    // Blocks are neither resized nor freed before the destructor, so a returned pointer stays
    // valid however many texts follow.
    std::vector<char*> blocks;
    // Both describe the last block. cap stays 0 until the first shared block exists, so a long
    // text stored first is not mistaken for a block with room left.
    size_t used = 0, cap = 0;
    ~sam_hdr_strings()
    {
        for (char* b : blocks)
            std::free(b);
    }
    // The source needs no terminator, since n bytes are copied and the NUL is added here. Null
    // means out of memory.
    char* copy(const char* s, size_t n)
    {
        size_t need = n + 1;
        char* dst;
        // need counts the NUL: a text of 8191 bytes still fits a shared block, one of 8192 bytes
        // gets its own.
        if (need > 8192) {
            dst = static_cast<char*>(std::malloc(need));
            if (!dst)
                return nullptr;
            // Keeps the current block current.
            blocks.insert(blocks.end() - (blocks.empty() ? 0 : 1), dst);
        } else {
            // The rest of a block that is too full is given up: with 8000 bytes used, a text of
            // 300 needs 301, finds 192 and starts a new block.
            if (blocks.empty() || cap - used < need) {
                char* b = static_cast<char*>(std::malloc(8192));
                if (!b)
                    return nullptr;
                blocks.push_back(b);
                used = 0, cap = 8192;
            }
            dst = blocks.back() + used;
            used += need;
        }
        std::memcpy(dst, s, n);
        dst[n] = '\0';
        return dst;
    }
};

namespace {

using Pairs = std::vector<std::pair<const char*, const char*>>;

// Packs two letters into the key of sh->types: "SQ" gives 0x53 << 8 | 0x51 = 0x5351. The casts
// keep a char above 127 from turning negative and spilling into the upper bits.
int type_key(const char* type) { return static_cast<unsigned char>(type[0]) << 8 | static_cast<unsigned char>(type[1]); }

bool key_is(const sam_hdr_tag* t, const char* key) { return t->len >= 2 && t->str[0] == key[0] && t->str[1] == key[1]; }

// Skips the two key letters and the colon; "SN:" gives an empty value.
std::string value_of(const sam_hdr_tag* t) { return t->len > 3 ? std::string(t->str + 3, t->len - 3) : std::string(); }

// The fresh line is cleared but belongs to no ring yet; join_ring sets its links and order.
sam_hdr_line* new_line(sam_hdr* sh)
{
    sam_hdr_line* l = static_cast<sam_hdr_line*>(cram_pool_alloc(sh->line_pool));
    if (l)
        *l = sam_hdr_line{nullptr, nullptr, nullptr, 0};
    return l;
}

// Copies the text, so s may point into a buffer that later moves, such as sh->text or a temporary
// string.
sam_hdr_tag* new_tag(sam_hdr* sh, const char* s, size_t n)
{
    sam_hdr_tag* t = static_cast<sam_hdr_tag*>(cram_pool_alloc(sh->tag_pool));
    char* str = t ? sh->strings->copy(s, n) : nullptr;
    if (!str)
        return nullptr;
    *t = sam_hdr_tag{nullptr, str, static_cast<int>(n)};
    return t;
}

// Joins a line to the end of its type's ring.
void join_ring(sam_hdr* sh, int type, sam_hdr_line* l)
{
    auto it = sh->types.find(type);
    if (it == sh->types.end()) {
        // A single line is its own neighbour on both sides. This keeps first->prev the last line
        // of the type at all times, so appending needs no walk.
        l->next = l->prev = l;
        l->order = 0;
        sh->types[type] = l;
        sh->type_order.push_back(type);
        return;
    }
    sam_hdr_line* first = it->second;
    sam_hdr_line* last = first->prev;
    l->order = last->order + 1;
    l->prev = last;
    l->next = first;
    last->next = l;
    first->prev = l;
}

// Removes a program from pg_end once another one follows it. The usual case, extending the newest
// chain, is tried first; an index that is already gone, as when two programs name the same
// predecessor, changes nothing.
void drop_chain_end(sam_hdr* sh, int idx)
{
    std::vector<int>& e = sh->pg_end;
    if (!e.empty() && e.back() == idx) {
        e.pop_back();
        return;
    }
    auto it = std::find(e.begin(), e.end(), idx);
    if (it != e.end())
        e.erase(it);
}

// Enters a new line into the SQ, RG or PG tables.
void index_line(sam_hdr* sh, int type, sam_hdr_line* l)
{
    if (type == ('S' << 8 | 'Q')) {
        sam_hdr_sq sq;
        sq.ty = l;
        sq.tag = l->tag;
        for (sam_hdr_tag* t = l->tag; t; t = t->next) {
            if (key_is(t, "SN")) {
                sq.name = value_of(t);
                sq.has_name = true;
            } else if (key_is(t, "LN")) {
                // Parsing stops at the first character that is no digit, at the latest at the NUL
                // that the string blocks add.
                sq.len = std::strtoll(t->str + 3, nullptr, 10);
            }
        }
        // Even a line without SN takes a slot, so positions in ref match the order of the SQ
        // lines. For a repeated name the hash keeps the latest index.
        sh->ref.push_back(sq);
        if (sq.has_name)
            sh->ref_hash[sq.name] = static_cast<int>(sh->ref.size()) - 1;
    } else if (type == ('R' << 8 | 'G')) {
        sam_hdr_rg rg;
        rg.ty = l;
        rg.tag = l->tag;
        rg.id = static_cast<int>(sh->rg.size());
        for (sam_hdr_tag* t = l->tag; t; t = t->next)
            if (key_is(t, "ID"))
                rg.name = value_of(t);
        rg.name_len = static_cast<int>(rg.name.size());
        sh->rg.push_back(rg);
        sh->rg_hash[rg.name] = rg.id;
    } else if (type == ('P' << 8 | 'G')) {
        sam_hdr_pg pg;
        pg.ty = l;
        pg.tag = l->tag;
        pg.id = static_cast<int>(sh->pg.size());
        for (sam_hdr_tag* t = l->tag; t; t = t->next) {
            if (key_is(t, "ID")) {
                pg.name = value_of(t);
            } else if (key_is(t, "PP")) {
                // Only programs entered earlier can be found here, as this one joins pg_hash
                // further down. A PP that names a later line stays unlinked until
                // sam_hdr_link_programs runs.
                auto it = sh->pg_hash.find(value_of(t));
                if (it != sh->pg_hash.end()) {
                    pg.prev_id = it->second;
                    drop_chain_end(sh, it->second);
                }
            }
        }
        pg.name_len = static_cast<int>(pg.name.size());
        sh->pg.push_back(pg);
        sh->pg_hash[pg.name] = pg.id;
        // A new program always starts as a chain end, since no line entered so far was linked to
        // it.
        sh->pg_end.push_back(pg.id);
    }
}

// One parsed line: the error message, or null.
const char* parse_line(sam_hdr* sh, const char* p, const char* end, const char** next)
{
    // The last line may lack its newline; it then ends at end. *next is set before any check, so
    // it is valid on errors too.
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    const char* eol = nl ? nl : end;
    *next = nl ? nl + 1 : end;
    if (*p != '@')
        return "Header line does not start with '@'";
    if (eol - p < 3 || p[1] < 'A' || p[1] > 'z' || p[2] < 'A' || p[2] > 'z')
        return "Header line does not have a two character key";
    int type = type_key(p + 1);
    const char* cp = p + 3;
    if (cp == eol)
        return nullptr;  // a type alone makes no line
    sam_hdr_line* l = new_line(sh);
    if (!l)
        return "Out of memory";
    sam_hdr_tag* last = nullptr;
    // Adds a field at the end of the line's list, keeping the order of the text. The first field
    // goes to l->tag, later ones behind last.
    auto append = [&](const char* s, size_t n) {
        sam_hdr_tag* t = new_tag(sh, s, n);
        if (!t)
            return false;
        (last ? last->next : l->tag) = t;
        last = t;
        return true;
    };
    // A comment is free text that may hold tabs and colons, so everything after the first tab
    // becomes one field, even when it is empty.
    if (type == ('C' << 8 | 'O')) {
        if (*cp != '\t')
            return "Missing tab";
        if (!append(cp + 1, eol - cp - 1))
            return "Out of memory";
    } else {
        while (cp < eol) {
            // Only the first pass can fail here, because the scan below stops just at a tab or at
            // the end of the line.
            if (*cp != '\t')
                return "Missing tab";
            const char* f = ++cp;
            while (cp < eol && *cp != '\t')
                ++cp;
            // Two letters and a colon are the least a field can have: "SN:" passes with an empty
            // value, "SN" and a doubled tab do not.
            if (cp - f < 3 || f[2] != ':')
                return "Malformed key:value pair";
            if (!append(f, cp - f))
                return "Out of memory";
        }
    }
    // Only a whole line joins the model.
    join_ring(sh, type, l);
    index_line(sh, type, l);
    return nullptr;
}

// Builds fields and text side by side. sh->text grows only after every field was allocated, so
// running out of pool or string memory leaves the header as it was. The result is the order that
// join_ring gave the line.
int add_pairs(sam_hdr* sh, const char* type, const Pairs& pairs)
{
    int key = type_key(type);
    sam_hdr_line* l = new_line(sh);
    if (!l)
        return -1;
    std::string text = std::string("@") + type[0] + type[1];
    sam_hdr_tag* last = nullptr;
    for (const auto& [k, v] : pairs) {
        std::string field = std::string(k) + ":" + v;
        text += "\t" + field;
        sam_hdr_tag* t = new_tag(sh, field.data(), field.size());
        if (!t)
            return -1;
        (last ? last->next : l->tag) = t;
        last = t;
    }
    sh->text += text + "\n";
    join_ring(sh, key, l);
    index_line(sh, key, l);
    return l->order;
}

// Reads key and value in turns up to a null key, so a list must end with one. A null value becomes
// an empty text. Only the pointers are kept, so the strings must outlive pairs.
void collect(Pairs& pairs, va_list ap)
{
    for (;;) {
        const char* k = va_arg(ap, const char*);
        if (!k)
            break;
        const char* v = va_arg(ap, const char*);
        pairs.emplace_back(k, v ? v : "");
    }
}

}  // namespace

// The caller gets the one reference that ref_count starts with and gives it back with
// sam_hdr_release.
sam_hdr* sam_hdr_create()
{
    sam_hdr* sh = new (std::nothrow) sam_hdr;
    if (!sh)
        return nullptr;
    sh->strings = new (std::nothrow) sam_hdr_strings;
    sh->line_pool = cram_pool_create(sizeof(sam_hdr_line));
    sh->tag_pool = cram_pool_create(sizeof(sam_hdr_tag));
    if (!sh->strings || !sh->line_pool || !sh->tag_pool) {
        sam_hdr_release(sh);
        return nullptr;
    }
    return sh;
}

// Appends the text first and then parses the copy inside sh->text. The pointers into it stay good
// because parse_line never changes sh->text.
int sam_hdr_add_lines(sam_hdr* sh, const char* text, size_t len)
{
    if (!len)
        len = std::strlen(text);
    try {
        size_t start = sh->text.size();
        sh->text.append(text, len);
        const char* p = sh->text.data() + start;
        const char* end = sh->text.data() + sh->text.size();
        // Line numbers in messages count from the start of this call's text, not of the whole
        // header.
        for (int lno = 1; p < end; ++lno) {
            const char* next;
            if (const char* err = parse_line(sh, p, end, &next)) {
                const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
                int n = static_cast<int>((nl ? nl : end) - p);
                std::fprintf(stderr, "%s at line %d: \"%.*s\"\n", err, lno, n, p);
                return -1;
            }
            p = next;
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

// Links the programs once all lines are in, which also resolves a PP that stands before the
// program it names. A PP naming no program does not fail the parse.
sam_hdr* sam_hdr_parse_text(const char* text, size_t len)
{
    sam_hdr* sh = sam_hdr_create();
    if (!sh)
        return nullptr;
    if (sam_hdr_add_lines(sh, text, len) < 0) {
        sam_hdr_release(sh);
        return nullptr;
    }
    (void)sam_hdr_link_programs(sh);
    return sh;
}

// Works on a copy of ap, so the caller's list is not consumed and stays the caller's to end.
int sam_hdr_vadd(sam_hdr* sh, const char* type, va_list ap, ...)
{
    try {
        Pairs pairs;
        va_list direct;
        va_start(direct, ap);
        collect(pairs, direct);
        va_end(direct);
        va_list copy;
        va_copy(copy, ap);
        collect(pairs, copy);
        va_end(copy);
        return add_pairs(sh, type, pairs);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

// Passes a null key as the direct list, so the whole line comes from ap.
int sam_hdr_add_line(sam_hdr* sh, const char* type, ...)
{
    va_list ap;
    va_start(ap, type);
    int r = sam_hdr_vadd(sh, type, ap, nullptr);
    va_end(ap);
    return r;
}

// Goes through a hash table for SQ by SN and for RG and PG by ID, and walks the type's ring for
// other keys. With repeated values the tables give the line entered last, the walk the first one.
sam_hdr_line* sam_hdr_lookup(sam_hdr* sh, const char* type, const char* key, const char* value)
{
    int t = type_key(type);
    if (key && value) {
        const std::unordered_map<std::string, int>* table =
            t == ('S' << 8 | 'Q') && !std::strcmp(key, "SN")   ? &sh->ref_hash
            : t == ('R' << 8 | 'G') && !std::strcmp(key, "ID") ? &sh->rg_hash
            : t == ('P' << 8 | 'G') && !std::strcmp(key, "ID") ? &sh->pg_hash
                                                                : nullptr;
        if (table) {
            auto it = table->find(value);
            if (it == table->end())
                return nullptr;
            return t == ('S' << 8 | 'Q') ? sh->ref[it->second].ty
                   : t == ('R' << 8 | 'G') ? sh->rg[it->second].ty
                                           : sh->pg[it->second].ty;
        }
    }
    auto it = sh->types.find(t);
    if (it == sh->types.end())
        return nullptr;
    if (!key)
        return it->second;
    sam_hdr_line* l = it->second;
    size_t vlen = value ? std::strlen(value) : 0;
    do {
        for (sam_hdr_tag* tag = l->tag; tag; tag = tag->next)
            if (key_is(tag, key) && static_cast<size_t>(tag->len) == vlen + 3 &&
                std::memcmp(tag->str + 3, value, vlen) == 0)
                return l;
        // The ring has no null end; the walk is over when it is back at the first line.
        l = l->next;
    } while (l != it->second);
    return nullptr;
}

// Builds the text from the current fields rather than from sh->text, so changes by
// sam_hdr_set_tags show at once.
char* sam_hdr_line_text(sam_hdr* sh, const char* type, const char* key, const char* value)
{
    sam_hdr_line* l = sam_hdr_lookup(sh, type, key, value);
    if (!l)
        return nullptr;
    std::string s = std::string("@") + type[0] + type[1];
    for (sam_hdr_tag* t = l->tag; t; t = t->next)
        s.append("\t").append(t->str, t->len);
    return strdup(s.c_str());
}

// before trails one step behind t, so on a miss it is the last field, or null for a line without
// fields. sam_hdr_set_tags uses it to append.
sam_hdr_tag* sam_hdr_line_tag(sam_hdr*, sam_hdr_line* line, const char* key, sam_hdr_tag** prev)
{
    sam_hdr_tag* before = nullptr;
    for (sam_hdr_tag* t = line->tag; t; before = t, t = t->next)
        if (key_is(t, key)) {
            if (prev)
                *prev = before;
            return t;
        }
    if (prev)
        *prev = before;
    return nullptr;
}

// Replaces the value of a field that exists and appends one that does not. Pairs take effect one
// by one, so those before a failure stay changed.
int sam_hdr_set_tags(sam_hdr* sh, sam_hdr_line* line, ...)
{
    va_list ap;
    va_start(ap, line);
    int r = 0;
    try {
        Pairs pairs;
        collect(pairs, ap);
        for (const auto& [k, v] : pairs) {
            // Only the first two letters of a key count, and the test on k[0] avoids reading past
            // the end of an empty key.
            char field[3] = {k[0], k[0] ? k[1] : '\0', '\0'};
            std::string text = std::string(field) + ":" + v;
            // The text is copied before the field is touched, so a failed copy leaves the old
            // value in place. A replaced text stays in its block until the header goes.
            char* str = sh->strings->copy(text.data(), text.size());
            if (!str) {
                r = -1;
                break;
            }
            sam_hdr_tag* prev;
            sam_hdr_tag* t = sam_hdr_line_tag(sh, line, k, &prev);
            if (!t) {
                t = static_cast<sam_hdr_tag*>(cram_pool_alloc(sh->tag_pool));
                if (!t) {
                    r = -1;
                    break;
                }
                t->next = nullptr;
                (prev ? prev->next : line->tag) = t;
            }
            t->str = str;
            t->len = static_cast<int>(text.size());
        }
    } catch (const std::bad_alloc&) {
        r = -1;
    }
    va_end(ap);
    return r;
}

// Writes the lines grouped by type, so lines of different types that were mixed in the source come
// out together: SQ, RG, SQ becomes SQ, SQ, RG.
int sam_hdr_regenerate_text(sam_hdr* sh)
{
    try {
        std::string text;
        auto emit = [&](int type, sam_hdr_line* first) {
            sam_hdr_line* l = first;
            do {
                text += '@';
                text += static_cast<char>(type >> 8);
                text += static_cast<char>(type & 0xFF);
                for (sam_hdr_tag* t = l->tag; t; t = t->next)
                    text.append("\t").append(t->str, t->len);
                text += '\n';
                l = l->next;
            } while (l != first);
        };
        // HD goes first wherever it was added, since SAM wants it as the first line; the loop
        // below then skips it.
        const int hd = 'H' << 8 | 'D';
        auto it = sh->types.find(hd);
        if (it != sh->types.end())
            emit(hd, it->second);
        for (int type : sh->type_order)
            if (type != hd)
                emit(type, sh->types[type]);
        // The new text replaces the old one only when complete, so running out of memory keeps the
        // old text.
        sh->text = std::move(text);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

// Resolves every PP against the full pg_hash and rebuilds pg_end from nothing: of three programs
// where 1 names 0 and 2 names 1, entries 0 and 1 are marked and only 2 remains an end.
int sam_hdr_link_programs(sam_hdr* sh)
{
    int r = 0;
    size_t n = sh->pg.size();
    std::vector<char> not_end(n, 0);
    for (sam_hdr_pg& pg : sh->pg) {
        sam_hdr_tag* pp = sam_hdr_line_tag(sh, pg.ty, "PP", nullptr);
        if (!pp)
            continue;
        auto it = sh->pg_hash.find(value_of(pp));
        if (it == sh->pg_hash.end()) {
            r = -1;
            continue;
        }
        pg.prev_id = it->second;
        not_end[it->second] = 1;
    }
    sh->pg_end.clear();
    for (size_t i = 0; i < n; ++i)
        if (!not_end[i])
            sh->pg_end.push_back(static_cast<int>(i));
    return r;
}

// The pointer leads into the rg vector, so adding another read group can invalidate it.
sam_hdr_rg* sam_hdr_read_group(sam_hdr* sh, const char* id)
{
    auto it = sh->rg_hash.find(id);
    return it == sh->rg_hash.end() ? nullptr : &sh->rg[it->second];
}

int sam_hdr_reference_index(sam_hdr* sh, const char* name)
{
    auto it = sh->ref_hash.find(name);
    return it == sh->ref_hash.end() ? -1 : it->second;
}

const char* sam_hdr_unique_program_id(sam_hdr* sh, const char* name)
{
    if (!sh->pg_hash.count(name))
        return name;
    // Tries numbers until an ID is free. ID_cnt is not reset between calls, and cutting the name
    // to 1000 characters leaves room in the 1024 bytes for the dot and the number. The next call
    // may overwrite the buffer.
    do
        std::snprintf(sh->ID_buf, sizeof sh->ID_buf, "%.1000s.%d", name, sh->ID_cnt++);
    while (sh->pg_hash.count(sh->ID_buf));
    return sh->ID_buf;
}

// With chain ends A and B and the new name x, adds x with PP A and then x.1 with PP B, if the
// counter is still at 1. A header without chain ends gets a single line.
int sam_hdr_add_program(sam_hdr* sh, const char* name, ...)
{
    va_list ap;
    va_start(ap, name);
    int r = 0;
    try {
        Pairs extra;
        collect(extra, ap);
        // A copy, because each added line takes its predecessor out of pg_end and puts itself in.
        std::vector<int> ends = sh->pg_end;
        auto add = [&](const char* pp) {
            // The ID is chosen anew for each line, as the line before has just taken the last one.
            std::string id = sam_hdr_unique_program_id(sh, name);
            Pairs pairs = {{"ID", id.c_str()}, {"PN", name}};
            if (pp)
                pairs.emplace_back("PP", pp);
            pairs.insert(pairs.end(), extra.begin(), extra.end());
            return add_pairs(sh, "PG", pairs);
        };
        if (ends.empty()) {
            r = add(nullptr) < 0 ? -1 : 0;
        } else {
            for (int e : ends) {
                std::string pp = sh->pg[e].name;  // the table grows as lines are added
                if (add(pp.c_str()) < 0) {
                    r = -1;
                    break;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        r = -1;
    }
    va_end(ap);
    return r;
}

// Goes through the text, so the copy shares no lines, fields or strings with sh. The text of sh
// itself is regenerated on the way.
sam_hdr* sam_hdr_copy(sam_hdr* sh)
{
    if (sam_hdr_regenerate_text(sh) < 0)
        return nullptr;
    if (sh->text.empty())
        return sam_hdr_create();
    return sam_hdr_parse_text(sh->text.data(), sh->text.size());
}

const char* sam_hdr_text(const sam_hdr* sh) { return sh->text.c_str(); }

size_t sam_hdr_text_length(const sam_hdr* sh) { return sh->text.size(); }

void sam_hdr_retain(sam_hdr* sh) { ++sh->ref_count; }

// Gives up one reference; only the last one frees the strings, the pools and the header, after
// which line and field pointers are dead.
void sam_hdr_release(sam_hdr* sh)
{
    if (!sh)
        return;
    if (--sh->ref_count > 0)
        return;
    delete sh->strings;
    cram_pool_destroy(sh->line_pool);
    cram_pool_destroy(sh->tag_pool);
    delete sh;
}

// Tabs separate fields in a header line, so one inside an argument would split the value. "a" and
// "b" give "a b " with the blank at the end.
char* sam_hdr_join_args(int argc, char** argv)
{
    std::string s;
    for (int i = 0; i < argc; ++i)
        s.append(argv[i]).append(" ");
    std::replace(s.begin(), s.end(), '\t', ' ');
    return strdup(s.c_str());
}

void sam_hdr_print_debug(sam_hdr* sh)
{
    std::puts("===DUMP===");
    for (int type : sh->type_order) {
        sam_hdr_line* first = sh->types[type];
        int count = 0;
        sam_hdr_line* l = first;
        do
            ++count, l = l->next;
        while (l != first);
        // Has no terminator; the precision in "%.2s" keeps printf within the two letters.
        char ty[2] = {static_cast<char>(type >> 8), static_cast<char>(type & 0xFF)};
        std::printf("Type %.2s, count %d\n", ty, count);
        // The counting loop left l at first again, so this walk starts with the first line.
        do {
            std::printf(">>>%d ", l->order);
            for (sam_hdr_tag* t = l->tag; t; t = t->next)
                std::printf("\"%.2s\":\"%.*s\"\t", t->str, t->len > 3 ? t->len - 3 : 0, t->len > 3 ? t->str + 3 : "");
            std::putchar('\n');
            l = l->next;
        } while (l != first);
    }
    std::printf("\n@PG chains:\n");
    for (size_t i = 0; i < sh->pg_end.size(); ++i) {
        std::printf("  %d:", static_cast<int>(i));
        // Steps are bounded: PP fields may form a loop.
        size_t steps = 0;
        for (int j = sh->pg_end[i]; j != -1 && steps <= sh->pg.size(); j = sh->pg[j].prev_id, ++steps)
            std::printf("%s%d(%.*s)", steps ? "->" : " ", j, sh->pg[j].name_len, sh->pg[j].name.c_str());
        std::putchar('\n');
    }
    std::puts("===END DUMP===");
}
