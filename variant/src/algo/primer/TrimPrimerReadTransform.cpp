/*
 * Puts the trimmer behind the ReadFilter interface and registers it by name. Calls are forwarded
 * to the owned TrimPrimer: parse comes first, then init with the reference, then apply for each
 * read, and finish at the end.
 */
#include "algo/primer/TrimPrimerReadTransform.h"

#include <cstdio>

#include "algo/primer/TrimPrimer.h"

REGISTER_READ_FILTER(TrimPrimerReadTransform, "TrimPrimerReadTransform", "__INTERNAL__");

TrimPrimerReadTransform::TrimPrimerReadTransform(const char* name)
    : ReadFilter(name), trimmer_(new TrimPrimer(this->name))
{
}

TrimPrimerReadTransform::TrimPrimerReadTransform(const char* name, TrimPrimer* trimmer)
    : ReadFilter(name), trimmer_(trimmer)
{
}

TrimPrimerReadTransform::~TrimPrimerReadTransform() {}

Read* TrimPrimerReadTransform::apply(Read* r)
{
    // A null read is passed on as null and does not reach the trimmer.
    return r ? trimmer_->apply(r) : nullptr;
}

bool TrimPrimerReadTransform::parse(const char* text)
{
    return trimmer_->parse(text);
}

bool TrimPrimerReadTransform::init(BamHeader*, FAHandle* reference, thread_coop*)
{
    // The header and the thread pool go unused here.
    return trimmer_->init(reference);
}

ReadFilter* TrimPrimerReadTransform::clone(FAHandle*)
{
    return new TrimPrimerReadTransform(name.c_str(), trimmer_->clone(0));
}

void TrimPrimerReadTransform::finish()
{
    trimmer_->finish();
}

void TrimPrimerReadTransform::printHelp(const char* name)
{
    std::fprintf(stderr, "%s option:\n", name);
    std::fprintf(stderr, "\n  --read_filter %s,amplicon_table=STRING,trim_base_qual=INT,align_tol=INT\n", name);
    std::fprintf(stderr, "\n");
}
