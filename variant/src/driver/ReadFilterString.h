#ifndef VARIANT_DRIVER_READFILTERSTRING_H
#define VARIANT_DRIVER_READFILTERSTRING_H

class ReadFilter;

// "Name" or "Name,params": a new filter made by the registered builder of
// Name with the text after the first comma (none without a comma); null
// after printing why.
ReadFilter* parseReadFilterString(const char* text);

#endif
