/*
 * Maps topic names to printer functions and runs the one a help request names. Static initialisers
 * fill the map through registerHelpTopic, and lookups and listings take the same mutex, which is
 * held just for the map access and not while a printer runs. An unknown name leads to the list of
 * visible topics, and dispatchHelp turns the result into the process's exit status.
 */
#include "driver/HelpTopics.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "algo/Algo.h"
#include "base/OptionParser.h"
#include "readdata/ReadFilter.h"
#include "readdata/ReadFlagFilter.h"
#include "readdata/cram/cram_api.h"

namespace {

struct HelpTopicRegistry {
    std::mutex mutex;
    std::map<std::string, HelpPrinter> topics;
};

HelpTopicRegistry& registry()
{
    // Function-local: ready for the first static registration, whatever the
    // order of static initialisation. Never destroyed: exit need not walk it.
    static auto* r = new HelpTopicRegistry;
    return *r;
}

void printTopicList()
{
    std::fprintf(stderr, "\nFor algo or other help information, type\n");
    // The names come back as a copy, so the registry is already unlocked while they are printed.
    for (const std::string& t : listHelpTopics(false))
        std::fprintf(stderr, "  driver --help %s\n", t.c_str());
}

void cramReadOptionsHelp(int, char**)
{
    printCramOptionsHelp(0);
}

void cramWriteOptionsHelp(int, char**)
{
    printCramOptionsHelp(1);
}

struct DriverTopics {
    DriverTopics()
    {
        registerHelpTopic("cram_read_options", cramReadOptionsHelp);
        registerHelpTopic("cram_write_options", cramWriteOptionsHelp);
        registerHelpTopic("read_flag_bits", printReadFlagBits);
        registerHelpTopic("read_filter", printReadFilterHelp);
        registerHelpTopic("algo", printAlgoHelp);
    }
};
// Exists for its constructor, which registers the driver's own topics during static
// initialisation.
const DriverTopics driverTopics;

} // namespace

void registerHelpTopic(const std::string& name, HelpPrinter printer)
{
    HelpTopicRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.topics[name] = printer;
}

HelpPrinter findHelpTopic(const std::string& name)
{
    HelpTopicRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.topics.find(name);
    // The function pointer is returned by value, so the caller can run it after the lock is gone.
    return it == r.topics.end() ? nullptr : it->second;
}

std::vector<std::string> listHelpTopics(bool includeHidden)
{
    HelpTopicRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::string> names;
    // The map keeps its keys sorted, so the names come out in order without a sort.
    for (const auto& [name, printer] : r.topics)
        if (includeHidden || name.empty() || name[0] != '_')
            names.push_back(name);
    return names;
}

int runHelpTopic(int argc, char** argv)
{
    const char* topic = argc > 0 ? argv[0] : "";
    if (HelpPrinter p = findHelpTopic(topic)) {
        p(argc, argv);
        return 0;
    }
    std::fprintf(stderr, "Unknown --help %s\n", topic);
    printTopicList();
    return 1;
}

void dispatchHelp(int argc, char** argv)
{
    const int status = runHelpTopic(argc, argv);
    // Pushes out all buffered output before exit starts running exit handlers and static
    // destructors.
    std::fflush(nullptr);
    std::exit(status);
}

void printDriverUsage(const char* program, const OptionParser& parser)
{
    std::fprintf(stderr, "Usage: %s [options] --algo <algo_name> [algo_options]\n", program);
    parser.printUsage(stderr, "\nOptions:\n");
    printTopicList();
}
