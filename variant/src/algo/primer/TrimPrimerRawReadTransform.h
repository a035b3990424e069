#ifndef VARIANT_ALGO_PRIMER_TRIMPRIMERRAWREADTRANSFORM_H
#define VARIANT_ALGO_PRIMER_TRIMPRIMERRAWREADTRANSFORM_H

#include <memory>
#include <vector>

#include "readdata/ReadFilter.h"

class FAHandle;
class TrimPrimer;

// Primer trimming of packed records in place, whose contig numbers are the
// reference's. Unlike the read transform it soft clips by default and passes
// unmatched records on unmapped (primary mapped ones) or unchanged, unless
// discard_unmatched=1 or clip=hard drops them.
class TrimPrimerRawReadTransform : public RawReadFilter {
public:
    explicit TrimPrimerRawReadTransform(const char* name);
    TrimPrimerRawReadTransform(const char* name, TrimPrimer* trimmer);
    ~TrimPrimerRawReadTransform() override;

    bam1_t* apply(bam1_t* record, int inputIndex) override;
    bool parse(const char* text) override;
    // Loads the table against the reference given to setReference.
    bool init() override;
    RawReadFilter* clone() override;

    void setReference(FAHandle* reference) { reference_ = reference; }
    TrimPrimer& trimmer() { return *trimmer_; }

private:
    std::unique_ptr<TrimPrimer> trimmer_;
    FAHandle* reference_ = nullptr;
    std::vector<char> bases_; // decoded bases of the record in hand
};

#endif
