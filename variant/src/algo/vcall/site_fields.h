#ifndef VARIANT_ALGO_VCALL_SITE_FIELDS_H
#define VARIANT_ALGO_VCALL_SITE_FIELDS_H

#include <vector>

#include "readdata/VCFCache.h"

struct AnnotationContext;
struct VCFRecord;

// The record fields every caller writes from a site's context, before the
// annotators run.

// CHROM, POS, REF, the kept ALT alleles, QUAL, and SVTYPE for breakends.
void fillSiteFields(const AnnotationContext& ctx, VCFRecord& record);

// GT, PL and GQ from the genotype likelihoods, then AD and DP from the
// read likelihoods or the pileup. Fills the context's called allele counts
// and GQ statistics, and empties the likelihoods of a sample whose
// likelihoods carry no information at a variant site.
void fillGenotypeFields(AnnotationContext& ctx, VCFRecord& record);

// ID and the DB flag from the dbSNP event at the site that shares the most
// alleles with the record, alleles compared after trimming reference bases
// they share at their ends.
void markDbsnp(const AnnotationContext& ctx, VCFRecord& record,
               const std::vector<const VCFCache::Event*>& events);

#endif
