#include "algo/command_line_header.h"

#include <ctime>

#include "readdata/VCFHeader.h"

void addCommandLineDefinition(VCFHeader& header, const std::string& algo, const std::string& commandLine)
{
    char date[32];
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(date, sizeof date, "\"%FT%TZ\"", &tm);
    header.addDefinition("QuorvaneCommandLine." + algo, algo,
                         {{"Version", "\"quorvane-genomics-202112.05\""},
                          {"Date", date},
                          {"CommandLine", VCFHeader::quote(commandLine)}});
}
