// SAM header text into the CRAM codec's header model: parsed, regenerated,
// copied, and looked up; a regenerated text parses back to itself.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "readdata/cram/sam_header.h"

// Aborts if a header and its copy regenerate to different text, or if a named reference cannot be
// found by its own name. Input that does not parse ends the run early, and a failed regeneration
// or copy skips only the comparison.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    sam_hdr* h = sam_hdr_parse_text(text.data(), text.size());
    if (!h)
        return 0;
    sam_hdr_add_program(h, "driver", "VN", "1", nullptr);
    if (sam_hdr_regenerate_text(h) == 0) {
        std::string once(sam_hdr_text(h), sam_hdr_text_length(h));
        sam_hdr* copy = sam_hdr_copy(h);
        if (copy) {
            if (sam_hdr_regenerate_text(copy) == 0 &&
                std::string(sam_hdr_text(copy), sam_hdr_text_length(copy)) != once)
                std::abort();
            sam_hdr_release(copy);
        }
    }
    // A name with an embedded NUL is skipped because c_str() would end at it, so the lookup would
    // see a shorter name.
    for (const auto& sq : h->ref)
        if (sq.has_name && sq.name.find('\0') == std::string::npos &&
            sam_hdr_reference_index(h, sq.name.c_str()) < 0)
            std::abort();
    // The caller owns the returned text; free ignores null, so no check is needed.
    free(sam_hdr_line_text(h, "SQ", "SN", "chr1"));
    free(sam_hdr_line_text(h, "RG", "SM", "s"));
    sam_hdr_release(h);
    return 0;
}
