/*
 * Pairs a candidate sequence with its CIGAR against a reference window and derives variants from
 * the pair. Splicing an allele into the reference writes sequence and CIGAR together and hands
 * both to the owning factory; the event walk later reads such a CIGAR to find where the two
 * sequences differ. Events carry offsets into the haplotype's bases instead of copies, so a
 * haplotype has to outlive the events taken from it. Of the two orderings, one settles identity by
 * sequence alone, the other looks at the reference flag and the score first.
 */
#include "algo/assembler/Haplotype.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/Assert.h"

namespace {

// Both letter cases count as regular; N and the other ambiguity codes do not.
bool isRegular(char b)
{
    switch (b) {
    case 'A': case 'C': case 'G': case 'T':
    case 'a': case 'c': case 'g': case 't':
        return true;
    default:
        return false;
    }
}

bool allRegular(const char* p, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
        if (!isRegular(p[i]))
            return false;
    return true;
}

} // namespace

Haplotype::Haplotype(const char* bases, size_t length, const GenomeLoc& genomeLoc, bool isRef,
                     double score)
    : bases(bases), length(length), genomeLoc(genomeLoc), isRef(isRef), score(score)
{
}

// The caller owns the returned object, and deleting it also frees the copied bases.
Haplotype* Haplotype::makeOwned(const char* bases, size_t length, const GenomeLoc& genomeLoc,
                                bool isRef, double score, const Cigar& cigar)
{
    // strndup adds a terminating NUL, so the copy can also be read as a C string, and it allocates
    // with malloc, which is why the destructor calls free and not delete[].
    char* copy = strndup(bases, length);
    if (!copy)
        throw std::bad_alloc();
    Haplotype* h = new Haplotype(copy, length, genomeLoc, isRef, score);
    h->ownsBases = true;
    h->cigar = cigar;
    return h;
}

Haplotype* spliceAllele(const Haplotype& ref, int64_t pos, int64_t refLength, const char* alt, int64_t altLength)
{
    // The reference bases kept before and after the replaced stretch. In a 10-base reference,
    // replacing 1 base at offset 3 gives lead 3 and tail 6.
    const int64_t lead = pos - ref.genomeLoc.start;
    const int64_t tail = static_cast<int64_t>(ref.length) - lead - refLength;
    // A negative value means the replaced stretch sticks out of the reference, and the casts to
    // size_t below would turn it into a huge length.
    VASSERT(lead >= 0 && tail >= 0);
    std::string text(ref.bases, static_cast<size_t>(lead));
    text.append(alt, static_cast<size_t>(altLength));
    text.append(ref.bases + lead + refLength, static_cast<size_t>(tail));
    Cigar cigar;
    if (altLength == refLength) {
        cigar.add(static_cast<uint32_t>(text.size()), BAM_CMATCH);
    } else if (altLength > refLength) {
        // Replacing 1 base by 3 with lead 3 and tail 6 gives 4M2I6M, which covers 10 reference and
        // 12 haplotype bases.
        cigar.add(static_cast<uint32_t>(lead + refLength), BAM_CMATCH);
        cigar.add(static_cast<uint32_t>(altLength - refLength), BAM_CINS);
        cigar.add(static_cast<uint32_t>(tail), BAM_CMATCH);
    } else {
        // Replacing 3 bases by 1 with lead 3 and tail 4 gives 4M2D4M, which covers 10 reference
        // and 8 haplotype bases.
        cigar.add(static_cast<uint32_t>(lead + altLength), BAM_CMATCH);
        cigar.add(static_cast<uint32_t>(refLength - altLength), BAM_CDEL);
        cigar.add(static_cast<uint32_t>(tail), BAM_CMATCH);
    }
    return Haplotype::makeOwned(text.data(), text.size(), ref.genomeLoc, false, 0, cigar);
}

Haplotype::~Haplotype()
{
    if (ownsBases)
        std::free(const_cast<char*>(bases));
}

bool HaplotypeLess::operator()(const Haplotype* a, const Haplotype* b) const
{
    if (a == b)
        return false;
    // Settling the length first keeps memcmp inside both buffers. Score, location and reference
    // flag play no part.
    if (a->length != b->length)
        return a->length < b->length;
    return std::memcmp(a->bases, b->bases, a->length) < 0;
}

bool HaplotypeRankLess::operator()(const Haplotype* a, const Haplotype* b) const
{
    if (a->isRef != b->isRef)
        return a->isRef;
    // Comparing truncated integers keeps the order transitive, which a tolerance on the doubles
    // would not. Scores 1.0000001 and 1.0000004 both become 1000000 and fall through to the
    // length.
    const int64_t sa = static_cast<int64_t>(a->score * 1000000), sb = static_cast<int64_t>(b->score * 1000000);
    if (sa != sb)
        return sa > sb;
    if (a->length != b->length)
        return a->length < b->length;
    return std::memcmp(a->bases, b->bases, a->length) < 0;
}

std::string Haplotype::toString(bool withScore) const
{
    std::string s = "bases=";
    s.append(bases, length);
    char buf[1024];
    // The score is rounded to whole thousandths, so 0.1234 prints as 123*.001.
    std::snprintf(buf, sizeof buf, ",len=%zu,GenomeLoc=%s,isRef=%c,score=%d*.001,cigar=%s", length,
                  genomeLoc.toString().c_str(), isRef ? 't' : 'f',
                  withScore ? static_cast<int>(std::lround(score * 1000)) : 0,
                  cigarOpsToString(cigar).c_str());
    s += buf;
    return s;
}

void Haplotype::getEvents(const Haplotype& refHap, EventMap& events, int maxMnpDistance) const
{
    const char* R = refHap.bases;
    const char* H = bases;
    const int32_t R0 = refHap.genomeLoc.start;
    // Both positions are offsets, refPos into the reference bases and hapPos into this
    // haplotype's. A haplotype that starts 5 bases into the window begins at refPos 5 and hapPos
    // 0; emit adds R0 to get back to genome coordinates.
    int64_t refPos = genomeLoc.start - refHap.genomeLoc.start;
    int64_t hapPos = 0;
    auto emit = [&](int32_t type, int64_t start, int64_t end, int64_t altOffset, int64_t altLength) {
        HaplotypeEvent e;
        e.type = type;
        e.loc = GenomeLoc{static_cast<int32_t>(R0 + start), static_cast<int32_t>(R0 + end),
                          refHap.genomeLoc.contigName};
        e.haplotype = this;
        e.altOffset = static_cast<int32_t>(altOffset);
        e.altLength = static_cast<int32_t>(altLength);
        events.push_back(e);
    };
    // Reads refPos and hapPos by reference, so both must still point at the start of the element
    // when this is called.
    auto differs = [&](int64_t j) {
        const char r = R[refPos + j], h = H[hapPos + j];
        return r != h && isRegular(r) && isRegular(h);
    };

    for (size_t iC = 0; iC < cigar.size(); ++iC) {
        const uint32_t code = cigarOpCode(cigar[iC]);
        const int64_t n = cigarOpLength(cigar[iC]);
        switch (code) {
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
            if (maxMnpDistance <= 0) {
                for (int64_t j = 0; j < n; ++j)
                    if (differs(j))
                        emit(HaplotypeEvent::SUBSTITUTION, refPos + j, refPos + j + 1, hapPos + j, 1);
            } else {
                // A run of mismatches closes once maxMnpDistance bases after
                // its last mismatch matched, or at the end of the element.
                int64_t first = -1, last = -1;
                for (int64_t j = 0; j < n; ++j) {
                    if (differs(j)) {
                        last = j;
                        if (first < 0)
                            first = j;
                    }
                    // With maxMnpDistance 2, mismatches at 3 and 5 form one event over [3, 6),
                    // closed at j = 7. Mismatches at 3 and 6 give two, because the first run
                    // closes at j = 5.
                    if (first >= 0 && (j == last + maxMnpDistance || j == n - 1)) {
                        emit(HaplotypeEvent::SUBSTITUTION, refPos + first, refPos + last + 1,
                             hapPos + first, last - first + 1);
                        first = -1;
                    }
                }
            }
            refPos += n;
            hapPos += n;
            break;
        case BAM_CINS:
            // An insertion at either end of the CIGAR yields no event, but its bases are still
            // consumed. For 4M2I6M from offset 0 the event covers reference [3, 4) and takes 3
            // haplotype bases from offset 3.
            if (iC != 0 && iC != cigar.size() - 1 && refPos > 0 && isRegular(R[refPos - 1]) &&
                allRegular(H + hapPos, n))
                emit(HaplotypeEvent::INSERTION, refPos - 1, refPos, hapPos - 1, n + 1);
            hapPos += n;
            break;
        case BAM_CDEL:
            // For 4M2D4M from offset 0 the event covers reference [3, 6) and its alternate allele
            // is the single anchor base at haplotype offset 3.
            if (refPos > 0 && isRegular(R[refPos - 1]) && allRegular(R + refPos, n))
                emit(HaplotypeEvent::DELETION, refPos - 1, refPos + n, hapPos - 1, 1);
            refPos += n;
            break;
        case BAM_CSOFT_CLIP: {
            VASSERT(iC == 0 || iC == cigar.size() - 1);
            // A leading clip anchors on the first aligned base, a trailing one
            // on the last.
            const int64_t delta = iC == 0 ? 0 : -1;
            VASSERT(refPos + delta >= 0);
            const int64_t anchor = refPos + delta;
            // The alternate allele is the clip plus its anchor: a leading 3S takes 4 bases from
            // the clip's start, a trailing one starts at the last aligned base. The clip does not
            // advance refPos.
            if (isRegular(R[anchor]) && allRegular(H + hapPos, n))
                emit(HaplotypeEvent::SOFT_CLIP, anchor, anchor + 1, iC == 0 ? hapPos : hapPos - 1, n + 1);
            hapPos += n;
            break;
        }
        case BAM_CREF_SKIP:
            refPos += n;
            break;
        // Hard clips and padding land here and move neither position.
        default:
            break;
        }
    }
}

void Haplotype::printEvents(FILE* out, const Haplotype& refHap, bool withScore) const
{
    EventMap events;
    // Distance 0 lists each mismatch separately.
    getEvents(refHap, events, 0);
    std::fprintf(out, "%s,events=EventMap{", toString(withScore).c_str());
    for (const HaplotypeEvent& e : events)
        std::fprintf(out, "%s/%.*s,", e.loc.toString().c_str(), e.altLength,
                     e.haplotype->bases + e.altOffset);
    std::fputc('}', out);
}
