#ifndef VARIANT_BASE_SYSINFO_H
#define VARIANT_BASE_SYSINFO_H

// Operating system and processor lines for the head of the run log. Built on
// the first call; later calls return the same text.
const char* systemReport();

#endif
