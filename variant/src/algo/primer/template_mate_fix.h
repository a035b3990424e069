#ifndef VARIANT_ALGO_PRIMER_TEMPLATE_MATE_FIX_H
#define VARIANT_ALGO_PRIMER_TEMPLATE_MATE_FIX_H

struct bam1_t;

// Makes the mate fields of the records of one template agree again after
// their reads were edited (unmapped or moved): the primary read 1 and read 2
// point at each other (an unmapped one placed at its mapped mate), their
// mate flags, insert sizes and MC texts follow, and their secondary and
// supplementary records take the mate fields of their primary. A template
// of fewer than two records, or without both primaries, is left alone.
void fixTemplateMates(bam1_t* const* records, int n);

#endif
