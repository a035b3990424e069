#include <cstdio>
#include <cstring>

#include "algo/algo.h"
#include "base/crash_handler.h"

int main(int argc, char** argv)
{
    installCrashHandlers();
    const char* prog = argc > 0 ? argv[0] : "driver";
    if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
        if (argc >= 3 && std::strcmp(argv[2], "algo") == 0) {
            printAlgoHelp(argc - 2, argv + 2);
            return 0;
        }
    }
    std::fprintf(stderr, "Usage: %s [options] --algo <algo_name> [algo_options]\n", prog);
    char topic[] = "algo";
    char* words[] = {topic};
    printAlgoHelp(1, words);
    return argc >= 2 && std::strcmp(argv[1], "--help") == 0 ? 0 : 1;
}
