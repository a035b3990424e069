#ifndef VARIANT_ALGO_VCF_LINE_RECORD_H
#define VARIANT_ALGO_VCF_LINE_RECORD_H

#include "readdata/VCFCache.h"

class VCFHeader;
struct VCFRecord;

// Fills record from one cached data line; the header names the sample
// columns by position. REF and ALT point into the event's text, so the
// record is good only while the event is. Throws RuntimeError when a
// genotype names an allele the line does not have.
VCFRecord* parseVCFLine(const VCFCache::Event& event, const VCFHeader& header, VCFRecord& record);

#endif
