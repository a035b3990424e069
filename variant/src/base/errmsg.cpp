/*
 * Turns message formats into error text and lists the formats the program uses. A catalogue built
 * once from the numbered entries and the linker section is searched by content: a format with an
 * entry is replaced by that entry, any other gets the "Error: " prefix. errmsg_lookup and
 * errmsg_format share one buffer per thread, so text returned from it lasts only until the
 * thread's next call that writes there. errmsg_dump pairs formats that have no entry with the
 * closest ones that do.
 */
#include "base/errmsg.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "base/cstr_hash.h"
#include "base/env_knobs.h"
#include "base/redact.h"

// Use sites of ERRMSG_* place a pointer to their literal in this section; the
// linker brackets it. Weak, so a build with no use site still links.
extern "C" {
extern const char* const __start_errmsg_fmts[] __attribute__((weak));
extern const char* const __stop_errmsg_fmts[] __attribute__((weak));
}

namespace {

// Numbered entries "N) format". Empty: every message reads "Error: " + format.
const char* const kEntries[] = {nullptr};

// Both maps store the pointers, not copies, so the strings must live as long as the program.
// counts holds the number of use sites per format; catalogue maps the format text behind the
// number to the whole entry.
struct ErrorCatalogue {
    CStrMap<uint32_t> counts;
    CStrMap<const char*> catalogue;

    ErrorCatalogue()
    {
        counts.max_load_factor(1.0f);
        catalogue.max_load_factor(1.0f);
        for (const char* const* e = kEntries; *e; ++e) {
            // "12) bad file" is filed under "bad file". Testing paren[1] keeps paren + 2 within
            // the string; for duplicate texts the last entry wins.
            const char* paren = std::strchr(*e, ')');
            if (!paren || !paren[1])
                continue;
            catalogue[paren + 2] = *e;
        }
        // Without use sites both weak symbols are null. Counting is by content, so equal literals
        // at two sites give one key with count 2.
        if (__start_errmsg_fmts && __stop_errmsg_fmts)
            for (const char* const* p = __start_errmsg_fmts; p < __stop_errmsg_fmts; ++p)
                if (*p)
                    ++counts[*p];
    }
};

// Built on first use so that lookups from other static initialisers work.
ErrorCatalogue& catalogue()
{
    static ErrorCatalogue c;
    return c;
}

constexpr size_t kBufSize = 4096;
thread_local char t_buf[kBufSize];

const char* findEntry(const char* fmt)
{
    auto& c = catalogue().catalogue;
    auto it = cstrHashFind(c, fmt);
    return it == c.end() ? nullptr : it->second;
}

// Read from the environment once, default 1. Negative or non-numeric values become 0, which turns
// suggestions off.
size_t topN()
{
    static size_t n = 1;
    static std::once_flag once;
    std::call_once(once, [] {
        if (const char* v = envKnob(EnvKnob::MatchErrorFormatTop))
            n = static_cast<size_t>(std::max(0L, std::atol(v)));
    });
    return n;
}

// Texts that differ only in case count as equal, so a map with this order keeps just the first one
// inserted.
struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const
    {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

} // namespace

uint64_t cstr_hash(const char* s)
{
    return cstr_hash131(s);
}

// Returns the format itself, with its conversions not yet filled in.
const char* errmsg_lookup(const char* fmt)
{
    if (const char* e = findEntry(fmt))
        return e;
    std::snprintf(t_buf, kBufSize, "Error: %s", fmt);
    return t_buf;
}

namespace {

// Messages name paths, and a path may be a URL with a password or a signed
// query in it: no message shows those.
const char* redactedInPlace(char* msg, size_t room)
{
    // Redaction builds a separate string first, since the message is then overwritten in place.
    // room must be the bytes from msg to the end of its buffer; longer text is cut.
    if (std::strstr(msg, "://")) {
        const std::string clean = redactCredentials(msg);
        std::snprintf(msg, room, "%s", clean.c_str());
    }
    return msg;
}

} // namespace

const char* errmsg_format(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (const char* e = findEntry(fmt)) {
        // The entry ends in the very text of fmt, so the caller's arguments fit it.
        std::vsnprintf(t_buf, kBufSize, e, ap);
        va_end(ap);
        return redactedInPlace(t_buf, kBufSize);
    }
    // The "Error: " + format text sits at the front of the buffer as the
    // format; the message is written right behind it and handed out.
    int n = std::snprintf(t_buf, kBufSize, "Error: %s", fmt);
    // snprintf returns the untruncated length, hence the clamp. For "bad %s", n is 13 and used is
    // 14, so the message starts at byte 14, behind the format's terminator, and has 4082 bytes.
    size_t used = std::min(static_cast<size_t>(n), kBufSize - 1) + 1;
    char* msg = t_buf + used;
    if (used < kBufSize)
        std::vsnprintf(msg, kBufSize - used, t_buf, ap);
    else
        msg = t_buf + kBufSize - 1; // format alone filled the buffer: empty text
    va_end(ap);
    return redactedInPlace(msg, kBufSize - static_cast<size_t>(msg - t_buf));
}

// Computes the edit distance to each catalogued text, keeping just two rows of the table. Returns
// up to n texts, nearest first; n of 0 gives none.
std::vector<std::string> errmsg_closest(const char* fmt, size_t n)
{
    std::map<uint64_t, std::string> best;
    const size_t la = std::strlen(fmt);
    std::vector<uint64_t> prev, cur;
    for (const auto& [text, entry] : catalogue().catalogue) {
        (void)entry;
        const size_t lb = std::strlen(text);
        prev.resize(lb + 1);
        cur.resize(lb + 1);
        for (size_t j = 0; j <= lb; ++j)
            prev[j] = j;
        for (size_t i = 1; i <= la; ++i) {
            cur[0] = i;
            for (size_t j = 1; j <= lb; ++j)
                cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1,
                                   prev[j - 1] + (fmt[i - 1] != text[j - 1] ? 1u : 0u)});
            // After the swap prev holds the finished row, so prev[lb] is the distance, also for an
            // empty fmt.
            std::swap(prev, cur);
        }
        // Keyed by distance, so of several texts equally far away only the last one visited stays.
        best[prev[lb]] = text;
        if (best.size() > n)
            best.erase(std::prev(best.end()));
    }
    std::vector<std::string> out;
    for (auto& [d, t] : best)
        out.push_back(t);
    return out;
}

void errmsg_dump(FILE* out)
{
    auto& cat = catalogue();
    // Keyed by the first number in the entry; -1 collects formats without an entry and entries
    // without a digit.
    std::map<long, std::map<std::string, int, CaseLess>> groups;
    for (const auto& [text, entry] : cat.catalogue) {
        const char* digit = std::strpbrk(entry, "0123456789");
        long num = digit ? std::atol(digit) : -1;
        groups[num].emplace(text, 0);
    }
    std::vector<std::pair<const char*, uint32_t>> registered(cat.counts.begin(), cat.counts.end());
    // The groups sort again by text, so this order matters only for formats that differ in case:
    // the spelling with the most use sites is inserted first and kept.
    std::sort(registered.begin(), registered.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : std::strcmp(a.first, b.first) < 0;
    });
    for (const auto& [text, count] : registered) {
        (void)count;
        if (cstrHashFind(cat.catalogue, text) == cat.catalogue.end())
            groups[-1].emplace(text, 0);
    }
    for (const auto& [num, texts] : groups) {
        if (num < 0)
            continue;
        for (const auto& [text, unused] : texts)
            std::fprintf(out, "%ld\t%s", num, text.c_str());
    }
    const size_t top = topN();
    // A second pass, because the map would otherwise put group -1 first. Suggestions go to stderr,
    // keeping the listing in out free of them.
    for (const auto& [num, texts] : groups) {
        if (num >= 0)
            continue;
        for (const auto& [text, unused] : texts) {
            std::fprintf(out, "%ld\t%s", num, text.c_str());
            for (const std::string& near : errmsg_closest(text.c_str(), top))
                std::fprintf(stderr, "???\t%s", near.c_str());
        }
    }
    std::fflush(out);
}
