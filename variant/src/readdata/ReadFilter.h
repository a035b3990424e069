#ifndef VARIANT_READDATA_READFILTER_H
#define VARIANT_READDATA_READFILTER_H

#include <memory>
#include <cstdint>
#include <string>
#include <vector>

class BamHeader;
class FAHandle;
class Read;
class thread_coop;
struct ReadGroup;
struct bam1_t;

// A named, parameterised step the read source runs on every read: keep it,
// drop it, or put a changed copy in its place. Made by name through the
// registry, parsed, initialised once on the master copy, then cloned per
// worker thread. Every message a filter prints starts with "<name>: ".
class ReadFilter {
public:
    explicit ReadFilter(const char* name) : name(name ? name : "") {}
    ReadFilter(const ReadFilter&) = default;
    ReadFilter& operator=(const ReadFilter&) = delete;
    virtual ~ReadFilter();

    // The read itself (kept, maybe changed in place), a new read that takes
    // its place, or null to drop it. Never deletes its argument.
    virtual Read* apply(Read* r) = 0;
    // The text after the filter name, null when none was given. False after
    // printing every problem found.
    virtual bool parse(const char* text);
    // Once, on the master copy, before any read flows.
    virtual bool init(BamHeader* header, FAHandle* reference, thread_coop* pool);
    // Bytes this filter will append to the record of a read (tags it adds).
    virtual int extraSpace(const ReadGroup* rg, const bam1_t* rec);
    // A copy with the same parameters for one worker, with its own reference.
    virtual ReadFilter* clone(FAHandle* reference) = 0;
    // Once, on the master copy, after the walk and once every clone is gone:
    // reports and outputs of the filter. Throws RuntimeError on a failure.
    virtual void finish();

    // The help of the filter kind, printed by its builder; subclasses hide it.
    static void printHelp(const char* name);

    std::string name;
    // Set by the read source before each read: false for a read that another
    // shard of the walk owns (one that overlaps a shard start is loaded by
    // both shards). A filter that counts reads counts only owned ones.
    bool ownRead = true;

protected:
    // Shared parameter conventions: each prints its line and returns false
    // on a problem.
    bool unknownOption(const std::string& key) const;
    bool parseUnsigned(const std::string& key, const std::string& value, uint64_t lo, uint64_t hi,
                       uint64_t& out) const;
    template <class T>
    bool parseUnsigned(const std::string& key, const std::string& value, uint64_t lo, uint64_t hi,
                       T& out) const
    {
        uint64_t v = static_cast<uint64_t>(out);
        const bool ok = parseUnsigned(key, value, lo, hi, v);
        out = static_cast<T>(v);
        return ok;
    }
};

// The same on packed records, before they become reads; the input index is
// the record's input. A null result drops the record.
class RawReadFilter {
public:
    explicit RawReadFilter(const char* name) : name(name ? name : "") {}
    RawReadFilter(const RawReadFilter&) = default;
    RawReadFilter& operator=(const RawReadFilter&) = delete;
    virtual ~RawReadFilter();

    virtual bam1_t* apply(bam1_t* rec, int inputIndex) = 0;
    virtual bool parse(const char* text);
    virtual bool init();
    virtual RawReadFilter* clone() = 0;

    std::string name;
};

// Makes filters of one kind by name. A tag that begins with '_' keeps the
// kind out of the help listing.
class ReadFilterBuilder {
public:
    explicit ReadFilterBuilder(const char* tag) : tag(tag ? tag : "") {}
    ReadFilterBuilder(const ReadFilterBuilder&) = delete;
    ReadFilterBuilder& operator=(const ReadFilterBuilder&) = delete;

    // A filter labelled name with its defaults and then text parsed; null
    // (after the filter printed why) when the text does not parse.
    virtual ReadFilter* create(const char* name, const char* text) = 0;
    virtual void printHelp(const char* name) = 0;
    virtual bool visibleInHelp() const;

    const char* tag; // a literal: builders live as long as the process

protected:
    // Builders are static objects, never deleted through this class: a
    // trivial destructor leaves them out of the work done at exit.
    ~ReadFilterBuilder() = default;
};

void registerReadFilterBuilder(const std::string& name, ReadFilterBuilder* builder);
// Null when no builder is registered under name.
ReadFilterBuilder* findReadFilterBuilder(const std::string& name);
// Names in byte-wise order; all, or only those visible in the help.
std::vector<std::string> listReadFilters(bool all);
// Help topic "read_filter": argv[0] is the topic word; further words name
// filters whose help is printed.
void printReadFilterHelp(int argc, char** argv);

// One static object per filter class; T has a constructor from its label
// and may hide ReadFilter::printHelp with its own help text.
template <class T>
class TemplateReadFilterBuilder : public ReadFilterBuilder {
public:
    TemplateReadFilterBuilder(const char* name, const char* tag) : ReadFilterBuilder(tag)
    {
        registerReadFilterBuilder(name, this);
    }
    ReadFilter* create(const char* name, const char* text) override
    {
        std::unique_ptr<T> f(new T(name)); // parse may throw
        if (!f->parse(text))
            return nullptr;
        return f.release();
    }
    void printHelp(const char* name) override { T::printHelp(name); }
};

#define REGISTER_READ_FILTER_CAT2_(a, b) a##b
#define REGISTER_READ_FILTER_CAT_(a, b) REGISTER_READ_FILTER_CAT2_(a, b)
#define REGISTER_READ_FILTER(Class, name, tag)                                                  \
    static TemplateReadFilterBuilder<Class> REGISTER_READ_FILTER_CAT_(read_filter_builder_, \
                                                                      __COUNTER__)(name, tag)

// Unsigned parameter values, the whole text in base 0 (0x1f, 017; a sign
// allowed, nothing before or after). 0 with out set; 22 (not a number, out
// untouched); 34 (out of range: out clamped to lo or hi).
int parseUnsignedParam(const char* text, uint64_t lo, uint64_t hi, uint64_t& out);
// "out of range [lo, hi]".
std::string formatRange(uint64_t lo, uint64_t hi);

#endif
