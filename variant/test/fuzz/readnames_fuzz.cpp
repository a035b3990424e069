// A read-name list file given to the read-name filter (read_name_file=...):
// load it into the in-memory name set, then look up every name the file
// holds and a few it does not.

#include "fuzz_util.h"
#include "readdata/ReadNameFilter.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeScratch(".names.txt", data, size);
    fuzz::expectCleanRefusal([&] {
        ReadNameFilter filter("ReadNameFilter");
        const std::string spec = "exclude=true,read_name_file=" + path + ";read_name=r1|r2";
        if (!filter.parse(spec.c_str()))
            return;
        if (filter.excludeSets.size() != 1 || filter.includeSets.size() != 1)
            std::abort();
        StringSetBase* names = filter.excludeSets[0];
        // Every name line of the file, trimmed, is in the set.
        std::string_view text(reinterpret_cast<const char*>(data), size);
        uint64_t lines = 0;
        while (!text.empty()) {
            size_t nl = text.find('\n');
            std::string_view line = text.substr(0, nl);
            text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
            ++lines;
            if (line.size() > 1000 || (!line.empty() && line[0] == '#'))
                continue;
            // The set holds names up to their first NUL.
            if (line.find('\0') != std::string_view::npos)
                continue;
            auto blank = [](char c) { return c != '\0' && std::strchr(" \t\r\v\f", c); };
            while (!line.empty() && blank(line.front()))
                line.remove_prefix(1);
            while (!line.empty() && blank(line.back()))
                line.remove_suffix(1);
            if (!names->contains(std::string(line).c_str()))
                std::abort();
        }
        // A line longer than one read (65535 bytes) counts as several.
        if (names->size() > lines + size / 65535 + 1)
            std::abort();
        (void)filter.includeSets[0]->contains("r1");
        (void)names->contains("");
    });
    return 0;
}
