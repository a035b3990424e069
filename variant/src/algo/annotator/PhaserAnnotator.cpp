/*
 * Supplies the header declarations of the two phasing fields and the raw-data holder for them; no
 * values are computed here.
 */
#include "algo/annotator/PhaserAnnotator.h"

#include "algo/annotator/RawData.h"

const AnnotatorField PhaserAnnotator::fieldTable[] = {
    {ANNOTATION_FORMAT, "PGT", "1", "String",
     "\"Physical phasing haplotype information, describing how the alternate alleles are phased "
     "in relation to one another\""},
    {ANNOTATION_FORMAT, "PID", "1", "String",
     "\"Physical phasing ID information, where each unique ID within a given sample (but not "
     "across samples) connects records within a phasing group\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The holder is the same median type for either name.
std::unique_ptr<Annotator::RawData> PhaserAnnotator::rawData(const std::string& name)
{
    return std::make_unique<MedianRawData>(name);
}
