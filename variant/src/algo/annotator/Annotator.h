#ifndef VARIANT_ALGO_ANNOTATOR_ANNOTATOR_H
#define VARIANT_ALGO_ANNOTATOR_ANNOTATOR_H

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class Algo;
class VCFHeader;
struct VCFRecord;
struct AnnotationContext;

enum AnnotationKind : int32_t { ANNOTATION_INFO = 1, ANNOTATION_FORMAT = 2 };

// One row of an annotator class's field table; a table ends with a row whose
// id is null. The description keeps its double quotes, as the header wants it.
struct AnnotatorField {
    int32_t kind; // AnnotationKind
    const char* id;
    const char* number;
    const char* type;
    const char* description;
};

// Computes some INFO and FORMAT annotations of each emitted site. One object
// per annotator class and algo, shared read-only by every engine of the algo,
// so annotate() must keep no state.
class Annotator {
public:
    class RawData;
    typedef std::set<std::string, std::less<>> NameSet;

    Annotator(const AnnotatorField* fields, bool gvcf) : fields(fields), gvcf(gvcf) {}
    Annotator(const Annotator&) = delete;
    Annotator& operator=(const Annotator&) = delete;

    virtual void annotate(VCFRecord& record, const AnnotationContext& ctx) const = 0;
    // Drops every definition of the table's IDs from the header, then adds
    // those of the enabled names: definitions copied from an input must not
    // describe fields this annotator will not write.
    virtual void addHeaders(VCFHeader& header);
    virtual ~Annotator();

    bool infoEnabled(std::string_view name) const { return infoNames.contains(name); }
    bool formatEnabled(std::string_view name) const { return formatNames.contains(name); }
    void eraseInfoName(std::string_view name);
    void eraseFormatName(std::string_view name);

    // Each setter writes only a name enabled here and appends one value, so a
    // per-allele field takes one call per kept alternate allele.
    void setInfoInt(VCFRecord& record, const char* name, int value) const;
    void setInfo(VCFRecord& record, const char* name, const char* fmt, ...) const
        __attribute__((format(printf, 4, 5)));
    void setInfoFloat(VCFRecord& record, const char* name, double value) const;
    void setInfoFlag(VCFRecord& record, const char* name, bool on) const;
    void setFormat(VCFRecord& record, const char* sample, const char* name, int value) const;

    const AnnotatorField* fields;
    bool gvcf;
    NameSet infoNames;
    NameSet formatNames;
};

// The merge of one INFO key's per-sample values when many single-sample
// GVCFs are genotyped together; the concrete kinds are in RawData.h.
class Annotator::RawData {
public:
    virtual void reset() = 0;
    // amap: per allele of the output site, its index among the alleles of
    // the record whose value text is given, or -1. False: the text cannot
    // be read and is ignored.
    virtual bool accumulate(const std::vector<int32_t>& amap, const char* text, unsigned size) = 0;
    // False when there is nothing to write.
    virtual bool output(std::string& key, std::string& value) = 0;
    virtual ~RawData() = default;
};

// Makes the annotator of one class. Builders are static objects that live
// for the whole process, registered under every name their class produces.
class AnnotatorBuilder {
public:
    virtual std::unique_ptr<Annotator> create(bool gvcf) const = 0;
    // The merge object of an INFO key, or null when the key is not merged
    // from the inputs (the annotator recomputes it).
    virtual std::unique_ptr<Annotator::RawData> createRawData(const std::string& name) const = 0;
    // How well the class serves the algo; 0 or less: not at all. algo may
    // be null.
    virtual int score(const Algo* algo) const = 0;

protected:
    // Never deleted through this class: a trivial destructor leaves the
    // static builders out of the work done at exit.
    ~AnnotatorBuilder() = default;
};

// The builder of an annotator class usable by every algo. T is constructed
// from the field table and the GVCF flag.
template <class T>
class TemplateAnnotatorBuilder : public AnnotatorBuilder {
public:
    explicit TemplateAnnotatorBuilder(const AnnotatorField* fields) : fields_(fields) {}
    std::unique_ptr<Annotator> create(bool gvcf) const override
    {
        return std::make_unique<T>(fields_, gvcf);
    }
    std::unique_ptr<Annotator::RawData> createRawData(const std::string&) const override
    {
        return nullptr;
    }
    int score(const Algo*) const override { return 1; }

protected:
    const AnnotatorField* fields_;
};

// The builder of an annotator that only algos of class A (or derived) run;
// it outranks the generic builders registered under the same names.
template <class T, class A>
class AlgoSpecificAnnotatorBuilder : public TemplateAnnotatorBuilder<T> {
public:
    using TemplateAnnotatorBuilder<T>::TemplateAnnotatorBuilder;
    int score(const Algo* algo) const override
    {
        return algo && dynamic_cast<const A*>(algo) ? 10 : 0;
    }
};

#endif
