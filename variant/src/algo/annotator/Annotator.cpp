/*
 * Keeps header definitions and record values in step: both are written only for names enabled in
 * infoNames and formatNames. Erasing a name therefore silences its setters, and also its
 * definition if that happens before addHeaders runs.
 */
#include "algo/annotator/Annotator.h"

#include <cstdarg>

#include "readdata/VCFHeader.h"
#include "readdata/VCFRecord.h"

Annotator::~Annotator() = default;

void Annotator::addHeaders(VCFHeader& header)
{
    // Stops at the closing row with a null id; a null table adds nothing.
    for (const AnnotatorField* f = fields; f && f->id; f++) {
        if (f->kind == ANNOTATION_INFO) {
            header.removeInfo(f->id);
            if (infoEnabled(f->id))
                header.addInfo(f->id, f->number, f->type, f->description);
        } else if (f->kind == ANNOTATION_FORMAT) {
            header.removeFormat(f->id);
            if (formatEnabled(f->id))
                header.addFormat(f->id, f->number, f->type, f->description);
        }
    }
}

void Annotator::eraseInfoName(std::string_view name)
{
    // The set's transparent comparison lets find take the view without building a string, and
    // erasing through the iterator needs no key conversion either.
    auto it = infoNames.find(name);
    if (it != infoNames.end())
        infoNames.erase(it);
}

void Annotator::eraseFormatName(std::string_view name)
{
    auto it = formatNames.find(name);
    if (it != formatNames.end())
        formatNames.erase(it);
}

void Annotator::setInfoInt(VCFRecord& record, const char* name, int value) const
{
    if (infoEnabled(name))
        record.setInfoInt(name, value);
}

void Annotator::setInfo(VCFRecord& record, const char* name, const char* fmt, ...) const
{
    // Returns before va_start, so a disabled name costs no formatting and leaves no argument list
    // open.
    if (!infoEnabled(name))
        return;
    va_list ap;
    va_start(ap, fmt);
    record.setInfoV(name, fmt, ap);
    va_end(ap);
}

void Annotator::setInfoFloat(VCFRecord& record, const char* name, double value) const
{
    if (infoEnabled(name))
        record.setInfoFloat(name, value);
}

void Annotator::setInfoFlag(VCFRecord& record, const char* name, bool on) const
{
    if (infoEnabled(name))
        record.setInfoFlag(name, on);
}

void Annotator::setFormat(VCFRecord& record, const char* sample, const char* name, int value) const
{
    if (formatEnabled(name))
        record.setFormatInt(sample, name, value);
}
