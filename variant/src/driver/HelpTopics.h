#ifndef VARIANT_DRIVER_HELPTOPICS_H
#define VARIANT_DRIVER_HELPTOPICS_H

#include <string>
#include <vector>

class OptionParser;

// A help topic printer; argv[0] is the topic name, further words are the
// topic's own arguments (algo names, filter names).
using HelpPrinter = void (*)(int argc, char** argv);

// The process-wide topic map, filled by static initialisers. Registering a
// name again replaces its printer. Topics whose name begins with '_' work
// but are not listed.
void registerHelpTopic(const std::string& name, HelpPrinter printer);
HelpPrinter findHelpTopic(const std::string& name);
std::vector<std::string> listHelpTopics(bool includeHidden);

// Runs the topic argv[0] and returns the exit status: 0 after a known
// topic's printer, 1 after the list of topics for an unknown one.
int runHelpTopic(int argc, char** argv);
// runHelpTopic, then exits with its status.
[[noreturn]] void dispatchHelp(int argc, char** argv);

// The driver's usage block with the visible options of parser and the
// list of help topics, on standard error.
void printDriverUsage(const char* program, const OptionParser& parser);

#endif
