// Assembly of one active region into candidate haplotypes.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "algo/assembler/Haplotype.h"
#include "algo/vcall/Haplotyper.h"

namespace {

// The reference haplotype of a window: its bases borrowed, one M.
std::unique_ptr<Haplotype> referenceHaplotype(const Haplotyper::AssemblyTask& task)
{
    GenomeLoc loc{static_cast<int32_t>(task.window.start), static_cast<int32_t>(task.window.end),
                  task.window.contig};
    auto ref = std::make_unique<Haplotype>(task.refBases.data(), task.refBases.size(), loc, true, 0);
    ref->cigar.push_back(makeCigarOp(static_cast<uint32_t>(task.refBases.size()), BAM_CMATCH));
    return ref;
}

} // namespace

Haplotyper::AssemblyTask::~AssemblyTask()
{
    for (Haplotype* h : haplotypes)
        delete h;
}

void buildGivenHaplotypes(const Haplotyper::AssemblyTask& task, const Haplotype& ref,
                          std::vector<std::unique_ptr<Haplotype>>& haplotypes, EventMap& events)
{
    const int64_t s = task.window.start, e = s + static_cast<int64_t>(task.refBases.size());
    const char* bases = task.refBases.data();
    for (const auto& [pos, alleles] : task.given) {
        for (const SiteAllele& a : alleles) {
            const int64_t p = pos, r = a.refLength, n = a.altLength;
            if (p < s || p + r > e)
                continue;
            HaplotypeEvent ev;
            ev.loc = GenomeLoc{static_cast<int32_t>(p), static_cast<int32_t>(p + r), task.window.contig};
            if (n <= 0) {
                // No alternate sequence: a deletion event on the reference.
                ev.type = HaplotypeEvent::DELETION;
                ev.haplotype = &ref;
                events.push_back(ev);
                continue;
            }
            std::string text(bases, static_cast<size_t>(p - s));
            text.append(a.alt, static_cast<size_t>(n));
            text.append(bases + (p + r - s), static_cast<size_t>(e - p - r));
            Cigar cigar;
            if (n == r) {
                cigar.add(static_cast<uint32_t>(e - s), BAM_CMATCH);
            } else if (n > r) {
                cigar.add(static_cast<uint32_t>(p - s + r), BAM_CMATCH);
                cigar.add(static_cast<uint32_t>(n - r), BAM_CINS);
                cigar.add(static_cast<uint32_t>(e - p - r), BAM_CMATCH);
            } else {
                cigar.add(static_cast<uint32_t>(p - s + n), BAM_CMATCH);
                cigar.add(static_cast<uint32_t>(r - n), BAM_CDEL);
                cigar.add(static_cast<uint32_t>(e - p - r), BAM_CMATCH);
            }
            haplotypes.emplace_back(Haplotype::makeOwned(text.data(), text.size(), ref.genomeLoc, false, 0, cigar));
            ev.type = n == r ? HaplotypeEvent::SUBSTITUTION
                             : n > r ? HaplotypeEvent::INSERTION : HaplotypeEvent::DELETION;
            ev.haplotype = haplotypes.back().get();
            ev.altOffset = static_cast<int32_t>(p - s);
            ev.altLength = static_cast<int32_t>(n);
            events.push_back(ev);
        }
    }
}

void Haplotyper::AssemblyTask::operator()()
{
    state = 1;
    if (active.end <= active.start)
        return;
    const int flags = Haplotyper::debugFlags(window.contig, window.start, window.end);
    std::unique_lock<std::mutex> lock(Haplotyper::debugMutex(), std::defer_lock);
    if (flags >= 1) {
        lock.lock();
        fprintf(stderr, "@%s:%u-%u ", active.contig, active.start + 1, active.end);
        fprintf(stderr, "%s:%u-%u\n", window.contig, window.start + 1, window.end);
        if (flags & 2)
            printReadClips(stderr, clips);
    }
    std::unique_ptr<Haplotype> ref = referenceHaplotype(*this);
    if (flags & 4) {
        fprintf(stderr, "extened active region %s:%u-%u\n", window.contig, window.start + 1, window.end);
        fprintf(stderr, "refHaplotype : ");
        ref->printEvents(stderr, *ref, true);
        fprintf(stderr, "\n");
    }
    std::vector<std::unique_ptr<Haplotype>> givenHaplotypes;
    EventMap givenEvents;
    buildGivenHaplotypes(*this, *ref, givenHaplotypes, givenEvents);
    assemble(*ref, givenHaplotypes, givenEvents, flags);
    if (flags >= 1 && !haplotypes.empty())
        fprintf(stderr, "#%s:%u-%u R%zu H%zu\n", calling.contig, calling.start + 1, calling.end, clips.size(),
                haplotypes.size());
}

void Haplotyper::AssemblyTask::assemble(const Haplotype& ref,
                                        const std::vector<std::unique_ptr<Haplotype>>& givenHaplotypes,
                                        const EventMap& givenEvents, int flags)
{
    (void)ref;
    (void)givenHaplotypes;
    (void)givenEvents;
    (void)flags;
}
