/*
 * Tears down the run objects held by raw pointer, nulling each pointer and clearing each list on
 * the way, so an early release followed by the destructor frees nothing twice.
 */
#include "driver/DriverOptions.h"

#include "readdata/BAMHandle.h"
#include "readdata/BamHeader.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFilter.h"

DriverOptions::DriverOptions() = default;

// Defined here because delete needs the complete types from the headers above.
DriverOptions::~DriverOptions()
{
    releaseRunObjects();
}

void DriverOptions::releaseRunObjects()
{
    // The read source reads through the readers: it goes first.
    delete read_source;
    read_source = nullptr;
    for (BAMHandle* h : readers)
        delete h;
    readers.clear();
    for (ReadFilter* f : read_filters)
        delete f;
    read_filters.clear();
    for (ReadHeaderModifier* m : rg_modifiers)
        delete m;
    rg_modifiers.clear();
    if (reference_reader) {
        reference_reader->release();
        delete reference_reader;
        reference_reader = nullptr;
    }
    intervals.reset();
}
