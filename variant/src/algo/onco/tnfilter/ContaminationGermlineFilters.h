#ifndef VARIANT_ALGO_TNFILTER_CONTAMINATIONGERMLINEFILTERS_H
#define VARIANT_ALGO_TNFILTER_CONTAMINATIONGERMLINEFILTERS_H

#include <map>
#include <string>
#include <vector>

#include "algo/onco/tnfilter/TNFilter.h"

// ALT reads that another individual's DNA explains better than a somatic
// mutation, given the tumor's contamination from the contamination table.
class ContaminationTNFilter : public NamedTNFilter<ContaminationTNFilter> {
public:
    static constexpr const char* kDescription = "contamination";
    ContaminationTNFilter(const TNFilterOptions& options, const TNFilterContext& context,
                          const std::string& name);
    void merge(const TNFilter& clone) override;
    TNPrediction predict(const VCFRecord& record, std::string_view, int64_t) const override;
    int errorType(double) const override { return NonSomatic; }

    // Sample name to contamination, from the rows after the header; a
    // sample listed twice keeps its first value.
    static std::map<std::string, double> readContaminationTable(const std::string& path);

    double contamination() const { return contamination_; }

private:
    std::string tumor_;
    double contamination_ = 0;
    double log10Contamination_;
    double log10HalfContamination_;
    TNFilterModel model_;
};

// One row of the tumor's segmentation table: [start, end) 0-based.
struct TumorSegment {
    std::string contig;
    int64_t start = 0;
    int64_t end = 0;
    double minorAlleleFraction = 0;
};

// Sites whose ALT alleles are more likely inherited than somatic: the
// population frequency, the normal's evidence and the tumor's allele counts
// against the somatic model. Writes INFO GERMQ.
class GermlineTNFilter : public NamedTNFilter<GermlineTNFilter, SiteTNFilter> {
public:
    static constexpr const char* kDescription = "Evidence indicates this site is germline, not somatic";
    GermlineTNFilter(const TNFilterOptions& options, const TNFilterContext& context, const std::string& name);
    TNPrediction predict(const VCFRecord& record, std::string_view, int64_t) const override;
    void addHeader(VCFHeader& header) const override;
    void annotate(VCFRecord& record, const TNPrediction& prediction, const TNFilterThreshold*,
                  double) const override;
    int errorType(double) const override { return NonSomatic; }

    static std::vector<TumorSegment> readSegmentationTable(const std::string& path, const std::string& tumorSample);
    double segmentMinorAlleleFraction(const VCFRecord& record) const;

private:
    std::string tumorSample_;
    double homAltMinTumorAf_ = 0.9;
    TNFilterModel model_;
    std::vector<TumorSegment> segments_;
    double defaultMinorAlleleFraction_ = 0.5;
};

#endif
