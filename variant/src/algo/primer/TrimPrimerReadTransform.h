#ifndef VARIANT_ALGO_PRIMER_TRIMPRIMERREADTRANSFORM_H
#define VARIANT_ALGO_PRIMER_TRIMPRIMERREADTRANSFORM_H

#include <memory>

#include "readdata/ReadFilter.h"

class TrimPrimer;

// --read_filter TrimPrimerReadTransform,amplicon_table=FILE,...: trims the
// primers of amplicon reads as they are read, for every algo of the run.
class TrimPrimerReadTransform : public ReadFilter {
public:
    explicit TrimPrimerReadTransform(const char* name);
    TrimPrimerReadTransform(const char* name, TrimPrimer* trimmer);
    ~TrimPrimerReadTransform() override;

    Read* apply(Read* r) override;
    bool parse(const char* text) override;
    bool init(BamHeader* header, FAHandle* reference, thread_coop* pool) override;
    ReadFilter* clone(FAHandle* reference) override;
    void finish() override;
    static void printHelp(const char* name);

    TrimPrimer& trimmer() { return *trimmer_; }

private:
    std::unique_ptr<TrimPrimer> trimmer_;
};

#endif
