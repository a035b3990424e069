#ifndef VARIANT_ALGO_ANNOTATOR_RAWDATA_H
#define VARIANT_ALGO_ANNOTATOR_RAWDATA_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "algo/annotator/Annotator.h"

// The ways per-sample INFO values combine into one value of the jointly
// genotyped site. The value texts are those the GVCF writers put into these
// fields; each object merges one key, one site at a time, until reset.

// The median of plain numbers: "%d" while every text was a run of digits,
// else "%.3f".
class MedianRawData : public Annotator::RawData {
public:
    explicit MedianRawData(std::string name) : name_(std::move(name)) {}
    void reset() override;
    bool accumulate(const std::vector<int32_t>& amap, const char* text, unsigned size) override;
    bool output(std::string& key, std::string& value) override;

private:
    std::string name_;
    bool isInteger_ = true;
    std::vector<double> values_;
};

// The sum of plain numbers, integral or not as for the median.
class SumRawData : public Annotator::RawData {
public:
    explicit SumRawData(std::string name) : name_(std::move(name)) {}
    void reset() override;
    bool accumulate(const std::vector<int32_t>& amap, const char* text, unsigned size) override;
    bool output(std::string& key, std::string& value) override;

private:
    std::string name_;
    int32_t state_ = -1; // -1 nothing yet, 1 integral, 0 not integral
    double total_ = 0;
};

// Per-allele sums of dim numbers, written "a,b|c,d|...". Integer counts add
// in 64 bits so that many samples cannot overflow them.
template <class T>
class ASSumRawData : public Annotator::RawData {
public:
    typedef std::conditional_t<std::is_integral_v<T>, int64_t, double> Value;

    ASSumRawData(std::string name, int32_t dim) : name_(std::move(name)), dim_(dim) {}
    void reset() override { values_.clear(); }
    bool accumulate(const std::vector<int32_t>& amap, const char* text, unsigned size) override;
    bool output(std::string& key, std::string& value) override;

private:
    std::string name_;
    int32_t dim_;
    std::vector<Value> values_; // dim per output allele
    std::vector<std::string_view> fields_, tokens_; // reused from call to call
};

// Per-allele histograms "key,count,key,count|..." merged by key.
template <class K, class V>
class ASKVRawData : public Annotator::RawData {
public:
    explicit ASKVRawData(std::string name) : name_(std::move(name)) {}
    void reset() override { maps_.clear(); }
    bool accumulate(const std::vector<int32_t>& amap, const char* text, unsigned size) override;
    bool output(std::string& key, std::string& value) override;

private:
    static_assert(std::is_integral_v<K> && std::is_integral_v<V>);
    std::string name_;
    std::vector<std::map<int64_t, int64_t>> maps_; // one per output allele
    std::vector<std::string_view> fields_, tokens_;
};

extern template class ASSumRawData<double>;
extern template class ASSumRawData<int>;
extern template class ASKVRawData<int, int>;

// The merge object of an INFO key for the joint genotyping algo: the one
// chosen by the builder the key resolves to, null when that builder does not
// merge the key, a median when no builder knows it.
std::unique_ptr<Annotator::RawData> createRawData(const Algo* algo, const std::string& key);

#endif
