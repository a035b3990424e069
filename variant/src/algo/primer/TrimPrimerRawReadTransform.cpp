/*
 * Adapts the trimmer to packed records: a view over the record is matched to an amplicon, a match
 * is trimmed in place, and the rest are dropped, unmapped or passed on. The reference must be set
 * before init, which hands the stored pointer to the trimmer.
 */
#include "algo/primer/TrimPrimerRawReadTransform.h"

#include "algo/primer/ReadLite.h"
#include "algo/primer/TrimPrimer.h"
#include "algo/primer/primer_clip.h"
#include "readdata/bam_record.h"

TrimPrimerRawReadTransform::TrimPrimerRawReadTransform(const char* name)
    : RawReadFilter(name), trimmer_(new TrimPrimer(this->name))
{
}

TrimPrimerRawReadTransform::TrimPrimerRawReadTransform(const char* name, TrimPrimer* trimmer)
    : RawReadFilter(name), trimmer_(trimmer)
{
}

TrimPrimerRawReadTransform::~TrimPrimerRawReadTransform() {}

bool TrimPrimerRawReadTransform::parse(const char* text)
{
    return trimmer_->parse(text);
}

bool TrimPrimerRawReadTransform::init()
{
    return trimmer_->init(reference_);
}

RawReadFilter* TrimPrimerRawReadTransform::clone()
{
    // The copy owns a trimmer of its own but shares the reference pointer.
    auto* c = new TrimPrimerRawReadTransform(name.c_str(), trimmer_->clone(0));
    c->reference_ = reference_;
    return c;
}

bam1_t* TrimPrimerRawReadTransform::apply(bam1_t* record, int)
{
    TrimPrimer& t = *trimmer_;
    ReadLiteOnBam view(t.contigList(), record, &bases_);
    int ends = TrimPrimer::END_BOTH;
    if (const Amplicon* amplicon = t.findAmplicon(view, ends)) {
        bam1_trim(t, amplicon, view, record, ends, t.clip == TrimPrimer::CLIP_UNSET ? TrimPrimer::CLIP_SOFT : t.clip);
        return record;
    }
    if (t.calcStat)
        ++t.stats().unmatched;
    // A value of -1 leaves the choice to the clip mode: hard clipping drops the record, other
    // modes keep it. A positive value drops it in each mode, and 0 keeps it.
    if (t.discardUnmatched > 0 || (t.discardUnmatched == -1 && t.clip == TrimPrimer::CLIP_HARD))
        return nullptr;
    if (!(record->core.flag & (BAM_FUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY)))
        bam1_make_unmapped(record);
    return record;
}
