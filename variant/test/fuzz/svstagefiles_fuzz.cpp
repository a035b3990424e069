// Lines of the long-read SV stage files: every line either refused or read,
// and a line that is read prints back to a line that reads the same.

#include "fuzz_util.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "algo/sv/SvStageFiles.h"

namespace {

const std::vector<Contig> kContigs = {{"1", 0, 1000}, {"chr2", 0, 1000}};
const SvContigNames kNames = {{"1", 0}, {"chr2", 1}};

template <class Rec, class Parse, class Print>
void roundTrip(std::string line, Parse parse, Print print)
{
    Rec rec;
    if (!parse(kNames, line.data(), line.size(), rec, 0))
        return;
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    print(rec, out, kContigs);
    std::fputc('\n', out);
    std::fclose(out);
    std::string again(buf, len);
    std::free(buf);
    Rec back;
    if (!parse(kNames, again.data(), again.size(), back, 0) || compareEdges(back, rec) != 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FILE* quiet = std::freopen("/dev/null", "w", stderr);
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(at, end - at);
        roundTrip<SvEdgeSignature>(line, parseSignatureLine, printSignature);
        roundTrip<SVCandidateWithReads>(line, parseCandidateLine, printCandidateLine);
        at = end;
    }
    return 0;
}
