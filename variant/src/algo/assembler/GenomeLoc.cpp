/*
 * Turns a 0-based, half-open interval into display text; only start needs the shift by one.
 */
#include "algo/assembler/GenomeLoc.h"

#include <cstdio>

#include "base/Assert.h"

std::string GenomeLoc::toString() const
{
    VASSERT(contigName != nullptr);
    char buf[1024];
    std::snprintf(buf, sizeof buf, "%s:%d-%d", contigName, start + 1, end);
    return buf;
}
