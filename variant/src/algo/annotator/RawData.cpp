/*
 * Merges the texts that samples carry for one INFO key into a single value for the joint site.
 * accumulate parses one text and returns false when it cannot use it; output writes the key and
 * the merged text, or returns false when nothing was collected; reset empties the object for the
 * next site but keeps its name. The plain median and sum ignore the allele map, while the
 * per-allele kinds use it to add input field amap[i] to output allele i. createRawData picks the
 * kind of object through the annotator registry.
 */
#include "algo/annotator/RawData.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "algo/annotator/AnnotatorRegistry.h"
#include "base/Assert.h"
#include "base/text.h"

namespace {

// A token as a C string: strtod and strtol need the terminator. Tokens
// longer than the stack buffer are not numbers any caller writes.
class Token {
public:
    Token(const char* p, size_t n)
    {
        // The strict bound leaves room for the terminator, so 63 characters is the longest token
        // accepted. Otherwise buf_ stays unset, which is why the parsers test ok() before c_str().
        ok_ = n < sizeof buf_;
        if (ok_) {
            memcpy(buf_, p, n);
            buf_[n] = 0;
            n_ = n;
        }
    }
    bool ok() const { return ok_; }
    const char* c_str() const { return buf_; }
    size_t size() const { return n_; }

private:
    char buf_[64];
    size_t n_ = 0;
    bool ok_;
};

// Whole-token parses. An empty token reads as 0: a trailing separator
// stands for one more zero in the per-allele texts.
bool parseNumber(const char* p, size_t n, double& out)
{
    Token t(p, n);
    if (!t.ok())
        return false;
    char* end;
    out = strtod(t.c_str(), &end);
    // The parse must end exactly at the terminator: "1.5x" stops early and fails, while an empty
    // token stops at offset 0 and passes.
    return end == t.c_str() + t.size();
}

bool parseNumber(const char* p, size_t n, int64_t& out)
{
    Token t(p, n);
    if (!t.ok())
        return false;
    char* end;
    // strtol reports an out-of-range value through errno and does not clear it on success, so a
    // stale ERANGE would reject a good number.
    errno = 0;
    long v = strtol(t.c_str(), &end, 0);
    if (end != t.c_str() + t.size() || errno == ERANGE)
        return false;
    out = v;
    return true;
}

bool add(double& sum, double v)
{
    sum += v;
    return true;
}

bool add(int64_t& sum, int64_t v)
{
    return !__builtin_add_overflow(sum, v, &sum);
}

// A plain value: one number, not empty (an empty text is a flag's, not a
// zero).
bool parsePlain(const char* text, unsigned size, double& out)
{
    return size > 0 && parseNumber(text, size, out);
}

// A sign or a decimal point is not a digit, so "-5" or "3.0" makes the merged value print with
// three decimals.
bool allDigits(const char* text, unsigned size)
{
    for (unsigned i = size; i > 0; i--)
        if (text[i - 1] < '0' || text[i - 1] > '9')
            return false;
    return true;
}

// An integral value as "%d" would print its truncation, without the
// undefined conversion of values beyond int.
std::string integral(double v, size_t cut)
{
    char buf[32];
    // Adding 0.0 turns a negative zero into a plain one, so "-0" is not printed.
    snprintf(buf, sizeof buf, "%.0f", std::trunc(v) + 0.0);
    return std::string(buf, std::min(strlen(buf), cut));
}

// snprintf keeps the leading part of a longer text, which is all the cut
// keeps anyway.
std::string fixed3(double v, size_t cut)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.3f", v);
    return std::string(buf, std::min(strlen(buf), cut));
}

std::string number(double v) { return fixed3(v, 14); }

std::string number(int64_t v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%ld", static_cast<long>(v));
    return std::string(buf, std::min(strlen(buf), size_t(14)));
}

} // namespace

void MedianRawData::reset()
{
    isInteger_ = true;
    values_.clear();
}

bool MedianRawData::accumulate(const std::vector<int32_t>&, const char* text, unsigned size)
{
    double v;
    if (!parsePlain(text, size, v))
        return false;
    values_.push_back(v);
    if (isInteger_)
        isInteger_ = allDigits(text, size);
    return true;
}

bool MedianRawData::output(std::string& key, std::string& value)
{
    if (values_.empty())
        return false;
    // For an even count the upper of the two middle values.
    auto mid = values_.begin() + values_.size() / 2;
    // Values 4, 1, 3, 2 give index 2 and so the value 3. Only the order of values_ changes, so
    // more values can still be added later.
    std::nth_element(values_.begin(), mid, values_.end());
    key = name_;
    value = isInteger_ ? integral(*mid, 15) : fixed3(*mid, 15);
    return true;
}

void SumRawData::reset()
{
    state_ = -1;
    total_ = 0;
}

bool SumRawData::accumulate(const std::vector<int32_t>&, const char* text, unsigned size)
{
    double v;
    if (!parsePlain(text, size, v))
        return false;
    total_ += v;
    // State 0 holds until reset: one non-integral text decides the format of the whole sum.
    if (state_ != 0)
        state_ = allDigits(text, size) ? 1 : 0;
    return true;
}

bool SumRawData::output(std::string& key, std::string& value)
{
    if (state_ < 0)
        return false;
    key = name_;
    value = state_ == 1 ? integral(total_, 15) : fixed3(total_, 15);
    return true;
}

// With dim_ 2, amap {0, 2, -1} and text "10,4|3,3|5,1", output allele 0 gets 10,4, allele 1 gets
// 5,1 and allele 2 stays 0,0; field 1 is not used. Numbers are added as they are read, so a false
// return can leave part of the text already in the sums.
template <class T>
bool ASSumRawData<T>::accumulate(const std::vector<int32_t>& amap, const char* text, unsigned size)
{
    std::vector<std::string_view>& fields = fields_;
    std::vector<std::string_view>& tokens = tokens_;
    fields.clear();
    splitViews(std::string_view(text, size), "|", LastField::UnlessNoText, fields);
    for (size_t i = 0; i < amap.size(); i++) {
        int32_t j = amap[i];
        if (j < 0)
            continue;
        // Fewer fields than the record has alleles: a malformed value.
        if (j >= static_cast<int32_t>(fields.size()))
            return false;
        if (values_.empty())
            values_.assign(static_cast<size_t>(dim_) * amap.size(), Value(0));
        // The first map that selects a field sizes the table, so later maps must have the same
        // length until reset.
        VASSERT(values_.size() == dim_ * amap.size());
        tokens.clear();
        splitViews(fields[j], ",", LastField::UnlessNoText, tokens);
        if (tokens.empty()) // an empty field is one empty token
            tokens.push_back(fields[j]);
        int32_t k = 0;
        for (std::string_view t : tokens) {
            if (k >= dim_)
                return false;
            Value v;
            if (!parseNumber(t.data(), t.size(), v) || !add(values_[i * dim_ + k], v))
                return false;
            k++;
        }
        if (k < dim_)
            return false;
    }
    return true;
}

template <class T>
bool ASSumRawData<T>::output(std::string& key, std::string& value)
{
    if (values_.empty())
        return false;
    key = name_;
    value.clear();
    for (size_t i = 0; i < values_.size(); i++) {
        if (i > 0)
            value += i % dim_ == 0 ? '|' : ',';
        value += number(values_[i]);
    }
    return true;
}

// Tokens are taken in pairs and each count is added under its key: "1,2,5,1" followed by "5,3"
// gives "1,2,5,4". An empty field adds no pairs and is accepted.
template <class K, class V>
bool ASKVRawData<K, V>::accumulate(const std::vector<int32_t>& amap, const char* text,
                                   unsigned size)
{
    std::vector<std::string_view>& fields = fields_;
    std::vector<std::string_view>& tokens = tokens_;
    fields.clear();
    splitViews(std::string_view(text, size), "|", LastField::UnlessNoText, fields);
    for (size_t i = 0; i < amap.size(); i++) {
        int32_t j = amap[i];
        if (j < 0)
            continue;
        if (j >= static_cast<int32_t>(fields.size()))
            return false;
        if (maps_.size() < amap.size())
            maps_.resize(amap.size());
        tokens.clear();
        splitViews(fields[j], ",", LastField::UnlessNoText, tokens);
        size_t t = 0;
        for (; t + 1 < tokens.size(); t += 2) {
            int64_t k, v;
            if (!parseNumber(tokens[t].data(), tokens[t].size(), k) ||
                !parseNumber(tokens[t + 1].data(), tokens[t + 1].size(), v) ||
                !add(maps_[i][k], v))
                return false;
        }
        if (t < tokens.size())
            return false; // a key without its count
    }
    return true;
}

template <class K, class V>
bool ASKVRawData<K, V>::output(std::string& key, std::string& value)
{
    if (maps_.empty())
        return false;
    key = name_;
    value.clear();
    char buf[48];
    for (size_t i = 0; i < maps_.size(); i++) {
        if (i > 0)
            value += '|';
        for (const auto& [k, v] : maps_[i]) {
            // Zero counts are dropped, but the '|' is still written, so an allele without entries
            // keeps its place as an empty field.
            if (v == 0)
                continue;
            if (!value.empty() && value.back() != '|')
                value += ',';
            snprintf(buf, sizeof buf, "%ld,%ld", static_cast<long>(k), static_cast<long>(v));
            value += buf;
        }
    }
    return true;
}

// The template bodies are in this source file and the header declares these instances extern, so a
// new element type needs a line in both places to link.
template class ASSumRawData<double>;
template class ASSumRawData<int>;
template class ASKVRawData<int, int>;

std::unique_ptr<Annotator::RawData> createRawData(const Algo* algo, const std::string& key)
{
    if (AnnotatorBuilder* builder = InfoAnnotatorRegistry().resolve(key, algo))
        return builder->createRawData(key);
    return std::make_unique<MedianRawData>(key);
}
