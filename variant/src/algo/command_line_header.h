#ifndef VARIANT_ALGO_COMMAND_LINE_HEADER_H
#define VARIANT_ALGO_COMMAND_LINE_HEADER_H

#include <string>

class VCFHeader;

// Adds the run's line "##QuorvaneCommandLine.<algo>=<ID=<algo>,Version=...,
// Date=...,CommandLine=...>" with the current time in UTC. The command line
// is quoted and escaped here, so that no argument can end the header line
// or the value early.
void addCommandLineDefinition(VCFHeader& header, const std::string& algo, const std::string& commandLine);

#endif
