#ifndef VARIANT_READDATA_CLIPPALINDROMEREADTRANSFORM_H
#define VARIANT_READDATA_CLIPPALINDROMEREADTRANSFORM_H

#include <cstdint>
#include <vector>

#include "readdata/ReadFilter.h"
#include "readdata/bam_record.h"

// Hard-clips the soft-clipped (or inserted) end of a properly paired read
// when, together with a few aligned bases next to it, it matches the reverse
// complement of the reference at the far end of the fragment: a palindrome
// artefact of library preparation.
class ClipPalindromeReadTransform : public ReadFilter {
public:
    explicit ClipPalindromeReadTransform(const char* name);
    ClipPalindromeReadTransform(const ClipPalindromeReadTransform& other);
    ~ClipPalindromeReadTransform() override;

    Read* apply(Read* r) override;
    bool parse(const char* text) override;
    bool init(BamHeader* header, FAHandle* reference, thread_coop* pool) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void printHelp(const char* name);

    // The reference window [start, end) tested against the read's clipped
    // end, the clip length and the window length; false when the read does
    // not qualify.
    bool palindromeWindow(Read* r, int64_t& start, int64_t& end, int32_t& clip,
                          int32_t& length) const;
    // end - start bases of the contig, served from the last window read when
    // it covers them; null when they cannot be had.
    const char* fetchWindow(FAHandle* reference, const char* contig, int64_t start, int64_t end);

    int32_t min_palindrome_size = 5;
    double min_match_fraction = 0.9;

private:
    struct WindowCache {
        const char* contig = nullptr;
        uint32_t length = 0;
        int32_t start = 0, end = 0;
        std::vector<char> bases;
    };

    FAHandle* reference_ = nullptr;
    WindowCache cache_;
    // The clipped record and its CIGAR, reused.
    bam1_t* scratch_ = nullptr;
    std::vector<uint32_t> cigar_;
};

#endif
