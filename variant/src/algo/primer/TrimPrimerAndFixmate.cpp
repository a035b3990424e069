/*
 * Trims each record of a template in place, then repairs the mate fields across the group, since a
 * trim can move or unmap one read and leave its partner's copy stale. The public constructor
 * parses, sets the reference and initializes in that order; clones wrap a copy of the prepared
 * transform instead.
 */
#include "algo/primer/TrimPrimerAndFixmate.h"

#include "algo/primer/TrimPrimer.h"
#include "algo/primer/TrimPrimerRawReadTransform.h"
#include "algo/primer/template_mate_fix.h"
#include "base/Exception.h"
#include "base/errmsg.h"

TrimPrimerAndFixmate::TrimPrimerAndFixmate(FAHandle* reference, const char* text)
    : transform_(new TrimPrimerRawReadTransform("TrimPrimerAndFixmate"))
{
    if (!transform_->parse(text))
        throw RuntimeError(ERRMSG_FORMAT("Failed to create TrimPrimerAndFixmate\n"));
    transform_->setReference(reference);
    if (!transform_->init())
        throw RuntimeError(ERRMSG_FORMAT("Failed to initialize TrimPrimerAndFixmate\n"));
}

TrimPrimerAndFixmate::TrimPrimerAndFixmate(TrimPrimerRawReadTransform* transform) : transform_(transform) {}

TrimPrimerAndFixmate::~TrimPrimerAndFixmate() {}

TrimPrimerAndFixmate* TrimPrimerAndFixmate::clone(int) const
{
    // clone() is declared with the base type, but the object it makes is a
    // TrimPrimerRawReadTransform, so the static cast holds.
    return new TrimPrimerAndFixmate(static_cast<TrimPrimerRawReadTransform*>(transform_->clone()));
}

int TrimPrimerAndFixmate::apply(bam1_t** records, int n, uint8_t* dropped)
{
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        dropped[i] = transform_->apply(records[i], 0) ? 0 : 1;
        kept += !dropped[i];
    }
    // Runs once after the loop, because positions, CIGARs and flags are final only when both mates
    // have been trimmed.
    fixTemplateMates(records, n);
    return kept;
}

void TrimPrimerAndFixmate::finish()
{
    transform_->trimmer().finish();
}
