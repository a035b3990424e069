/*
 * Tells from a contig's name alone whether it is a secondary sequence, by substring and prefix
 * tests.
 */
#include "algo/sv/SvContigs.h"

bool isSecondaryContig(const std::string& name)
{
    auto startsWith = [&](const char* prefix) { return name.rfind(prefix, 0) == 0; };
    return name.find('_') != std::string::npos || startsWith("chrUn") || startsWith("HLA-") ||
           startsWith("chrEBV") || name.find("decoy") != std::string::npos || name == "hs37d5";
}
