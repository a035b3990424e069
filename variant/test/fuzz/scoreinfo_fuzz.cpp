// Lines of a duplicate-marking score file as the marking pass reads them: cut
// into events, parsed into the far-mate lookup, then every record looked up
// again by its own key.

#include "fuzz_util.h"

#include <deque>
#include <string>
#include <vector>

#include "algo/demo/MateInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::deque<std::vector<char>> lines;
    std::deque<VCFCache::Event> events;
    ScoreEvents ev;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        if (line.empty() || line[0] == '#' || line.find('\0') != std::string::npos)
            continue;
        lines.emplace_back(line.begin(), line.end());
        lines.back().push_back('\0');
        events.emplace_back();
        if (events.back().parse(lines.back().data()) != 0) {
            events.pop_back();
            continue;
        }
        ev.events.push_back(&events.back());
    }
    ev.files.emplace_back("fuzz.txt.gz", ev.events.size());
    fuzz::expectCleanRefusal([&] {
        MateInfoByVcf info;
        info.build(ev, nullptr);
        if (info.size() > ev.events.size())
            std::abort();
        for (const VCFCache::Event* e : ev.events) {
            ScoreRecord r;
            if (!parseScoreInfo(e->column(VCFCache::Event::INFO), r))
                std::abort(); // the build took it
            const ScoreRecord* m = info.find(static_cast<uint32_t>(e->start), r.name, !(r.flags & 0x40));
            if (!m || std::string(m->name) != r.name)
                std::abort();
        }
    });
    return 0;
}
