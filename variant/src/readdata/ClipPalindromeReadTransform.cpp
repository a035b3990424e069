/*
 * Removes a soft clip or insertion at one end of a paired read when that end looks like an
 * inverted copy of the reference at the far end of the fragment. For each read, apply gets a
 * reference window from palindromeWindow, loads its bases through fetchWindow and compares them
 * with the read in reverse complement. A read that fails any test is returned as it came; a match
 * yields a new read with the end operation hard-clipped. The reference set by init or clone must
 * be in place before apply runs. The window cache, CIGAR buffer and scratch record are reused
 * between reads, so an instance must not be shared by threads running apply at once.
 */
#include "readdata/ClipPalindromeReadTransform.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "base/Assert.h"
#include "base/string_parse.h"
#include "base/text.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"

REGISTER_READ_FILTER(ClipPalindromeReadTransform, "ClipPalindromeReadTransform", "_hidden");

ClipPalindromeReadTransform::ClipPalindromeReadTransform(const char* name) : ReadFilter(name) {}

// The scratch record, CIGAR buffer and window cache are left out of the copy: the destructor frees
// scratch_, so sharing it would free it twice.
ClipPalindromeReadTransform::ClipPalindromeReadTransform(const ClipPalindromeReadTransform& other)
    : ReadFilter(other),
      min_palindrome_size(other.min_palindrome_size),
      min_match_fraction(other.min_match_fraction),
      reference_(other.reference_)
{
}

ClipPalindromeReadTransform::~ClipPalindromeReadTransform()
{
    if (scratch_)
        bam1_destroy(scratch_);
}

// Null text keeps the current settings and succeeds. A bad value does not stop the loop, so one
// call reports the problems of all options.
bool ClipPalindromeReadTransform::parse(const char* text)
{
    if (!text)
        return true;
    std::map<std::string, std::string> kv;
    parse_key_values(text, ",", "=", kv);
    bool ok = true;
    for (const auto& [key, value] : kv) {
        if (key == "min_match_fraction") {
            double v = min_match_fraction;
            const int rc = parse_double_range(value.c_str(), 0, 1, v);
            if (rc != EINVAL)
                min_match_fraction = v;
            if (rc == ERANGE) {
                std::fprintf(stderr, "%s: %s val %s is %s\n", name.c_str(), key.c_str(),
                             value.c_str(), formatRange(0, 1).c_str());
                ok = false;
            } else if (rc != 0) {
                std::fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), key.c_str(),
                             value.c_str());
                ok = false;
            }
        } else if (key == "min_palindrome_size") {
            char* end = nullptr;
            errno = 0;
            // Base 0 accepts prefixed numbers: "0x10" gives 16 and "010" gives 8.
            const long v = std::strtol(value.c_str(), &end, 0);
            if (end == value.c_str()) {
                std::fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), key.c_str(),
                             value.c_str());
                ok = false;
            } else if (errno == ERANGE || v < 2 || v > INT32_MAX) {
                // The nearest limit is stored even though parsing fails: "1" leaves 2 and returns
                // false.
                min_palindrome_size = v < 2 ? 2 : INT32_MAX;
                std::fprintf(stderr, "%s: %s val %s is %s\n", name.c_str(), key.c_str(),
                             value.c_str(), formatRange(2, INT32_MAX).c_str());
                ok = false;
            } else {
                min_palindrome_size = static_cast<int32_t>(v);
            }
        } else {
            // The call comes before ok, so an unknown key is still handled after an earlier
            // failure.
            ok = unknownOption(key) && ok;
        }
    }
    return ok;
}

bool ClipPalindromeReadTransform::init(BamHeader*, FAHandle* reference, thread_coop*)
{
    if (!reference) {
        std::fprintf(stderr, "%s: requires reference\n", name.c_str());
        return false;
    }
    reference_ = reference;
    return true;
}

ReadFilter* ClipPalindromeReadTransform::clone(FAHandle* fah)
{
    VASSERT(fah != nullptr);
    auto* c = new ClipPalindromeReadTransform(*this);
    c->reference_ = fah;
    return c;
}

void ClipPalindromeReadTransform::printHelp(const char* name)
{
    std::fprintf(stderr, "%s option:\n", name);
    std::fprintf(stderr, "\n  --read_filter %s,min_palindrome_size=INT,min_match_fraction=FLOAT\n",
                 name);
    std::fprintf(stderr, "\n");
}

// Sets the outputs only on true. The window is half-open and spans the end operation plus
// min_palindrome_size further bases, at most the read length. A forward read at 1000 with isize
// 200, clip 10 and min_palindrome_size 10 gets length 20 and window 1180 to 1200. The caller still
// has to check the window against the contig and the read.
bool ClipPalindromeReadTransform::palindromeWindow(Read* r, int64_t& start, int64_t& end,
                                                   int32_t& clip, int32_t& length) const
{
    if (!dynamic_cast<BAMRead*>(r))
        return false;
    const uint16_t flag = r->flag;
    if ((flag & (BAM_FPROPER_PAIR | BAM_FPAIRED | BAM_FUNMAP | BAM_FMUNMAP)) !=
        (BAM_FPROPER_PAIR | BAM_FPAIRED))
        return false;
    // The two strand bits have different values, so each is reduced to a truth value before they
    // are compared.
    if (r->isize == 0 || !(flag & BAM_FREVERSE) == !(flag & BAM_FMREVERSE))
        return false;
    const bool reverse = flag & BAM_FREVERSE;
    if (!reverse && static_cast<int64_t>(r->isize) + r->mpos < static_cast<int64_t>(r->pos))
        return false;
    if (reverse && !(static_cast<int64_t>(r->end) > static_cast<int64_t>(r->mpos) + 1))
        return false;
    if (r->n_cigar <= 0)
        return false;
    const uint32_t w = r->isize > 0 ? r->cigar[0] : r->cigar[r->n_cigar - 1];
    const uint32_t op = bam_cigar_op(w);
    if (op != BAM_CSOFT_CLIP && op != BAM_CINS)
        return false;
    clip = static_cast<int32_t>(bam_cigar_oplen(w));
    // The sum is taken in 64 bits because min_palindrome_size may be as large as INT32_MAX.
    length = static_cast<int32_t>(
        std::min<int64_t>(static_cast<int64_t>(clip) + min_palindrome_size, r->len));
    const int64_t anchor = reverse ? static_cast<int64_t>(r->mpos) - 1
                                   : static_cast<int64_t>(r->pos) + std::llabs(r->isize);
    start = r->isize > 0 ? anchor - length : anchor + 1;
    end = start + length;
    return true;
}

// The returned pointer refers to the cache and holds only until the next call. Null means an empty
// window, an unknown contig, a window past the contig's end or a failed read.
const char* ClipPalindromeReadTransform::fetchWindow(FAHandle* reference, const char* contig,
                                                     int64_t start, int64_t end)
{
    if (start >= end)
        return nullptr;
    WindowCache& c = cache_;
    if (contig != c.contig) {
        c.contig = contig;
        // Length stays 0 when the lookup fails, so later requests for the same contig stop at the
        // length check without another lookup.
        c.length = 0;
        c.start = c.end = 0;
        c.bases.clear();
        const FaiEntry* e = contig && reference ? findContig(reference->index(), contig) : nullptr;
        if (!e)
            return nullptr;
        c.length = e->length;
    }
    if (c.length < end)
        return nullptr;
    if (!c.bases.empty() && c.start <= start && end <= c.end)
        return c.bases.data() + (start - c.start);
    c.bases.resize(static_cast<size_t>(end - start));
    const int64_t got = reference->getSequence(contig, static_cast<uint32_t>(start),
                                               static_cast<uint32_t>(end), c.bases.data());
    if (got != end - start) {
        // A short read must not leave partial bases that a later request could take for a cached
        // window.
        c.bases.clear();
        c.start = c.end = 0;
        return nullptr;
    }
    c.start = static_cast<int32_t>(start);
    c.end = static_cast<int32_t>(end);
    return c.bases.data();
}

Read* ClipPalindromeReadTransform::apply(Read* r)
{
    if (!r)
        return nullptr;
    BAMRead* br = dynamic_cast<BAMRead*>(r);
    int64_t start, end;
    int32_t clip, f;
    if (!br || !palindromeWindow(r, start, end, clip, f))
        return r;
    const bool front = r->isize > 0;
    // The window must not reach past the read's own aligned end. With pos 1000, isize 15 and
    // length 20 it would start at 995, so the read stays unchanged.
    if (start < 0 || (front && start < r->pos) || (!front && end > r->end))
        return r;
    const char* ref = fetchWindow(reference_, br->contigName(), start, end);
    if (!ref)
        return r;

    const char* bases = r->bases();
    // The read runs backwards while the reference runs forwards. In the front case with f 20, base
    // 19 meets the first window base and base 0 the last.
    int64_t j = front ? f - 1 : r->len - 1;
    int32_t count = 0;
    for (int64_t k = 0; k < end - start && count < f; ++k, --j)
        if (std::toupper(static_cast<unsigned char>(bases[j])) ==
            bam_complement_base(ref[k]))
            ++count;
    // With f 20 and a fraction of 0.9, 18 matches clip the read and 17 do not. f is not zero here,
    // since fetchWindow rejects an empty window.
    if (static_cast<double>(count) / f < min_match_fraction)
        return r;

    // The clipped copy: the clip operation becomes H, its bases, qualities
    // and BI/BD values go.
    const int n = r->n_cigar;
    std::vector<uint32_t>& cigar = cigar_;
    // The record's CIGAR words may be unaligned: copy bytes.
    cigar.resize(n);
    std::memcpy(cigar.data(), r->cigar, sizeof(uint32_t) * n);
    // Only the end operation is removed, not the further bases that were compared: clip 10 in a
    // read of 100 keeps 90. Neither a soft clip nor an insertion consumes reference, so the
    // position stays valid.
    cigar[front ? 0 : n - 1] = bam_cigar_gen(static_cast<uint32_t>(clip), BAM_CHARD_CLIP);
    const int32_t off = front ? clip : 0;
    const int32_t kept = r->len - clip;
    const bam1_t* rec = &br->bam;
    int auxLen = rec->l_aux;
    uint8_t* aux = bam1_aux(rec);
    uint8_t* trimmed =
        bam1_aux_trim_bibd(aux, rec->l_aux, &auxLen, front ? clip : 0, front ? 0 : clip);
    if (!trimmed)
        return r;
    if (!scratch_)
        scratch_ = bam1_init();
    const int rc = bam1_set(scratch_, r->name, static_cast<int>(std::strlen(r->name)), r->flag,
                            rec->core.tid, rec->core.pos, static_cast<int32_t>(r->end), rec->core.mapq,
                            n, cigar.data(), rec->core.mtid, rec->core.mpos, rec->core.isize, kept,
                            bases + off, r->quals() + off, auxLen, trimmed);
    // The trimmed tags may be the record's own bytes, which must not be freed here.
    if (trimmed != aux)
        std::free(trimmed);
    if (rc < 0)
        return r;
    scratch_->end = static_cast<int32_t>(r->end);
    const int extra = br->bam.m_data - br->bam.data_len - br->len;
    auto* out = new BAMRead(scratch_, br->rg, extra, br->input);
    // The record keeps its input's numbering; the read keeps the merged one.
    out->tid = r->tid;
    out->mtid = r->mtid;
    return out;
}
