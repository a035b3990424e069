/*
 * Reads typed values out of JSON objects and pulls chosen members from a JSON text without
 * building the whole tree. jsonObjectMembers runs PlainScan over the text, which records the outer
 * members as pairs of views into it; only the requested ones are then decoded, strings by
 * plainString and the rest by nlohmann's parser. The views point into the caller's text, so that
 * text must stay in place during the call. The typed getters fetch their value through member,
 * which throws for a missing key, and report a mismatch through wrongType.
 */
#include "algo/vmodel/json_util.h"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "base/large_pages.h"
#include "base/Exception.h"
#include "base/errmsg.h"

namespace {

// The result refers into object, so it holds only while object lives and keeps that member. A
// value that is no object at all is reported as a missing key too, and the test keeps find from
// giving end() below.
const nlohmann::json& member(const nlohmann::json& object, const std::string& key, const std::string& where)
{
    if (!jsonHasKey(key, object))
        throw RuntimeError(ERRMSG_FORMAT("%s is invalid, \"%s\" is missing", where.c_str(), key.c_str()));
    return object.find(key).value();
}

// Being noreturn, it can stand as the last statement of a function that must give a value, as in
// jsonUnsigned.
[[noreturn]] void wrongType(const std::string& key, const std::string& where, const char* type)
{
    throw RuntimeError(
        ERRMSG_FORMAT("%s is invalid, \"%s\" is not %s", where.c_str(), key.c_str(), type));
}

// Scans the plain subset of JSON that jsonObjectMembers accepts: every
// text it passes is one the full parser takes too.
class PlainScan {
public:
    using Members = std::vector<std::pair<std::string_view, std::string_view>>;

    explicit PlainScan(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // One object, and nothing but blanks around it; its members in order.
    bool document(Members& members)
    {
        space();
        if (p_ == end_ || *p_ != '{' || !object(1, &members))
            return false;
        space();
        // Trailing text such as a second object fails here, when members is already filled, so a
        // caller must ignore members on false.
        return p_ == end_;
    }

private:
    // Deeper nesting is left to the full parser.
    static constexpr int kMaxDepth = 256;
    // Longer numbers may overflow a double: left to the full parser.
    static constexpr ptrdiff_t kMaxNumber = 64;

    // Holds for signed and unsigned char alike: a byte past ASCII is either negative, failing the
    // first test, or above 0x7f, failing the second.
    static bool plain(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    void space()
    {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            p_++;
    }

    // True when one of the eight bytes of w may not be plain (a control
    // byte, DEL, a byte past ASCII, a quote or a backslash); never false
    // for one that is not.
    static bool mayStop(uint64_t w)
    {
        // All bits set divided by 255 is 0x0101...01, so multiplying by a byte value repeats that
        // value in all eight bytes.
        constexpr uint64_t ones = ~uint64_t(0) / 255;
        constexpr uint64_t highs = ones * 0x80;
        // Subtracting one makes a zero byte borrow and sets its high bit; ~v drops bytes that had
        // the bit before. The borrow may wrongly flag the next byte up, but only above a real
        // zero, so the answer for the whole word holds.
        auto hasZero = [](uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
        // The same trick with 0x20: a byte 0x1f becomes 0xff and is flagged, while 0x20 becomes 0
        // and passes.
        const bool below = ((w - ones * 0x20) & ~w & highs) != 0;
        // XOR turns a byte equal to the wanted one into zero, which hasZero then finds.
        return (w & highs) != 0 || below || hasZero(w ^ (ones * 0x7f)) || hasZero(w ^ (ones * '"')) ||
               hasZero(w ^ (ones * '\\'));
    }

    // At its opening quote; escaped tells whether it holds an escape.
    bool string(bool& escaped)
    {
        escaped = false;
        // The step over the opening quote is done once; each later turn of the loop starts right
        // after an escape.
        for (p_++;;) {
            // Model texts run to megabytes, an escape every few dozen bytes:
            // sixteen bytes a step up to the first that may stop the string,
            // else eight.
#if defined(__SSE2__)
            for (; end_ - p_ >= 16; p_ += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
                // Signed: bytes past ASCII count as below the blank.
                const __m128i stop = _mm_or_si128(
                    _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f))),
                    _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
                // Bit i of the mask stands for byte i, so the number of trailing zeros is the
                // offset of the first stopping byte: mask 0b101000 moves p_ by 3.
                if (const int m = _mm_movemask_epi8(stop)) {
                    p_ += __builtin_ctz(static_cast<unsigned>(m));
                    break;
                }
            }
#endif
            for (uint64_t w; end_ - p_ >= 8; p_ += 8) {
                // memcpy reads the word at any alignment. The test only says that a stop lies
                // somewhere in these eight bytes; the byte loop below finds the exact place and
                // also handles the last few bytes of the text.
                std::memcpy(&w, p_, 8);
                if (mayStop(w))
                    break;
            }
            while (p_ != end_ && plain(*p_))
                p_++;
            if (p_ == end_)
                return false;
            if (*p_ == '"') {
                p_++;
                return true;
            }
            // Only a backslash with a byte after it may go on from here; control bytes, DEL and
            // bytes past ASCII end the scan.
            if (*p_ != '\\' || end_ - p_ < 2)
                return false;
            switch (p_[1]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                break;
            default:
                return false;
            }
            escaped = true;
            // Both bytes are taken together, so an escaped quote is not mistaken for the closing
            // one.
            p_ += 2;
        }
    }

    // Also the fallback of value for a byte that starts nothing else, so a stray character fails
    // at the first digit test.
    bool number()
    {
        const char* start = p_;
        if (p_ != end_ && *p_ == '-')
            p_++;
        if (p_ == end_ || !digit(*p_))
            return false;
        // A zero ends the integer part. For 012 the scan takes the 0 and stops at the 1, where the
        // caller finds neither a comma nor a closing bracket and fails.
        if (*p_ == '0')
            p_++;
        else
            while (p_ != end_ && digit(*p_))
                p_++;
        if (p_ != end_ && *p_ == '.') {
            p_++;
            if (p_ == end_ || !digit(*p_))
                return false;
            while (p_ != end_ && digit(*p_))
                p_++;
        }
        // A short text such as 1e999 can already exceed a double, so the length limit alone would
        // not cover exponents.
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E'))
            return false;
        return p_ - start <= kMaxNumber;
    }

    bool word(std::string_view w)
    {
        // The length is compared first so that the view never reaches past the end of the text.
        if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w)
            return false;
        p_ += w.size();
        return true;
    }

    // Leaves p_ right behind the value, before any blanks, which lets object cut out the exact
    // text of the value.
    bool value(int depth)
    {
        if (p_ == end_)
            return false;
        bool escaped;
        switch (*p_) {
        case '"':
            return string(escaped);
        case '{':
            return object(depth + 1, nullptr);
        case '[':
            return array(depth + 1);
        case 't':
            return word("true");
        case 'f':
            return word("false");
        case 'n':
            return word("null");
        default:
            return number();
        }
    }

    bool array(int depth)
    {
        // The outermost object has depth 1 and value adds one per container, so 256 levels pass
        // and the next is refused. This bounds the recursion through value, array and object.
        if (depth > kMaxDepth)
            return false;
        p_++;
        space();
        if (p_ != end_ && *p_ == ']') {
            p_++;
            return true;
        }
        for (;;) {
            // After a comma a value must follow: in [1,] the bracket goes to number, which refuses
            // it.
            if (!value(depth))
                return false;
            space();
            if (p_ == end_)
                return false;
            if (*p_ == ']') {
                p_++;
                return true;
            }
            if (*p_++ != ',')
                return false;
            space();
        }
    }

    // top collects the members of the outermost object.
    bool object(int depth, Members* top)
    {
        if (depth > kMaxDepth)
            return false;
        p_++;
        space();
        if (p_ != end_ && *p_ == '}') {
            p_++;
            return true;
        }
        for (;;) {
            // Reached after a comma as well, so a trailing comma before the closing brace fails.
            if (p_ == end_ || *p_ != '"')
                return false;
            const char* key = p_ + 1;
            bool escaped;
            if (!string(escaped))
                return false;
            // A key with escapes would need decoding: left to the full parser.
            if (top && escaped)
                return false;
            // p_ is now behind the closing quote. With the opening quote of "ab" at offset 0, key
            // is at 1 and p_ at 4, so the length is 4 - 1 - 1 = 2.
            const std::string_view name(key, static_cast<size_t>(p_ - 1 - key));
            space();
            if (p_ == end_ || *p_ != ':')
                return false;
            p_++;
            space();
            const char* v = p_;
            if (!value(depth))
                return false;
            if (top)
                top->emplace_back(name, std::string_view(v, static_cast<size_t>(p_ - v)));
            space();
            if (p_ == end_)
                return false;
            if (*p_ == '}') {
                p_++;
                return true;
            }
            if (*p_++ != ',')
                return false;
            space();
        }
    }

    // The next unread byte. Methods that succeed leave it just past what they accepted; after a
    // failure it is not rewound, as the whole scan is given up.
    const char* p_;
    const char* end_;
};

// The text of a string the scan passed (quotes included): plain ASCII
// with one-letter escapes only, so it decodes without the full parser,
// which builds long strings a byte at a time.
std::string plainString(std::string_view quoted)
{
    std::string out;
    // Each two-byte escape becomes one byte, so the size without the quotes is always enough.
    reserveLarge(out, quoted.size() - 2);
    const char* p = quoted.data() + 1;
    const char* end = quoted.data() + quoted.size() - 1;
    while (p < end) {
        // Copies whole runs between escapes: for a\nb it appends a, then a newline, then finds no
        // further backslash and appends b.
        const char* slash = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
        if (!slash) {
            out.append(p, end);
            break;
        }
        out.append(p, slash);
        // The byte after the backslash is inside the quotes because the scan accepts complete
        // escapes only.
        switch (slash[1]) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: out += slash[1]; break; // '"', '\\' or '/'
        }
        p = slash + 2;
    }
    return out;
}

} // namespace

// Requested keys that the text lacks are simply absent from the result, which may be an empty
// object, so nullopt does not mean a missing key.
std::optional<nlohmann::json> jsonObjectMembers(std::string_view text, std::initializer_list<std::string_view> keys)
{
    PlainScan::Members members;
    if (!PlainScan(text).document(members))
        return std::nullopt;
    nlohmann::json out = nlohmann::json::object();
    try {
        // value has at least one byte, since the scan accepts no empty value, so value[0] can be
        // read. Members come in text order: {"a":1,"a":2} assigns twice and keeps 2.
        for (const auto& [name, value] : members)
            if (std::find(keys.begin(), keys.end(), name) != keys.end())
                out[std::string(name)] =
                    value[0] == '"' ? nlohmann::json(plainString(value)) : nlohmann::json::parse(value);
    } catch (const nlohmann::json::exception&) {
        // A parser exception is turned into the same answer as a refused scan, so the caller has
        // one fallback path.
        return std::nullopt;
    }
    return out;
}

bool jsonHasKey(const std::string& key, const nlohmann::json& value)
{
    return value.is_object() && value.contains(key);
}

namespace {

// Gives a reference rather than a copy, so that jsonString can copy from it and jsonTakeString can
// move from it.
const std::string& stringMember(const nlohmann::json& object, const std::string& key, const std::string& where)
{
    const nlohmann::json& v = member(object, key, where);
    if (!v.is_string())
        wrongType(key, where, "a string");
    return v.get_ref<const std::string&>();
}

} // namespace

std::string jsonString(const nlohmann::json& object, const std::string& key, const std::string& where)
{
    return stringMember(object, key, where);
}

std::string jsonTakeString(nlohmann::json& object, const std::string& key, const std::string& where)
{
    // The cast is allowed because object itself came in as non-const. The key stays in the object,
    // but its string is left in a moved-from state and should not be read again.
    return std::move(const_cast<std::string&>(stringMember(object, key, where)));
}

std::vector<std::string> jsonStringList(const nlohmann::json& object, const std::string& key,
                                        const std::string& where)
{
    const nlohmann::json& v = member(object, key, where);
    if (!v.is_array())
        wrongType(key, where, "a list of strings");
    std::vector<std::string> out;
    out.reserve(v.size());
    // One item of another type fails the whole list; an empty array gives an empty list.
    for (const nlohmann::json& item : v) {
        if (!item.is_string())
            wrongType(key, where, "a list of strings");
        out.push_back(item.get_ref<const std::string&>());
    }
    return out;
}

std::map<std::string, std::string> jsonStringMap(const nlohmann::json& object, const std::string& key,
                                                 const std::string& where)
{
    const nlohmann::json& v = member(object, key, where);
    if (!v.is_object())
        wrongType(key, where, "an object of strings");
    std::map<std::string, std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
        // The message joins both keys with a dot, so a bad entry "b" under "a" is reported as
        // "a.b".
        if (!it.value().is_string())
            wrongType(key + "." + it.key(), where, "a string");
        out[it.key()] = it.value().get_ref<const std::string&>();
    }
    return out;
}

uint64_t jsonUnsigned(const nlohmann::json& object, const std::string& key, const std::string& where)
{
    const nlohmann::json& v = member(object, key, where);
    // Parsing gives non-negative integers the unsigned type; built values
    // may have the signed one.
    if (v.is_number_unsigned())
        return v.get<uint64_t>();
    // A built value of signed 5 passes here, while -1 and the floating-point 5.0 fall through to
    // the error.
    if (v.is_number_integer() && v.get<int64_t>() >= 0)
        return static_cast<uint64_t>(v.get<int64_t>());
    wrongType(key, where, "an unsigned integer");
}
