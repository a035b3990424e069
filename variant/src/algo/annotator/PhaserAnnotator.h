#ifndef VARIANT_ALGO_ANNOTATOR_PHASERANNOTATOR_H
#define VARIANT_ALGO_ANNOTATOR_PHASERANNOTATOR_H

#include <memory>
#include <string>

#include "algo/annotator/Annotator.h"

// Declares PGT and PID in the header; the callers' phasers write the values.
class PhaserAnnotator : public Annotator {
public:
    static const AnnotatorField fieldTable[];
    static std::unique_ptr<Annotator::RawData> rawData(const std::string& name);

    using Annotator::Annotator;
    void annotate(VCFRecord&, const AnnotationContext&) const override {}
};

#endif
