// One candidate of the calling stage called into records: region calling
// for linear candidates, calling between breakends for the others.
#include "algo/sv/SvCandidateBases.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "algo/sv/SvBetweenBreakends.h"
#include "algo/sv/SvStageFiles.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFRecord.h"

// Calls one candidate into records by one of two routes. Candidates that are linear or have no
// junction go to the base class; the rest are called between two breakends, taken from the
// breakend VCF or from the edge itself where the VCF gives no single answer. Called indels are
// compared with the edge first, but a match only marks the candidate and does not stop the
// calling. Status bits collect what each step found, and the records end up in out.
void fetchCalledIndels(VCFCache* reader, const char* contig, uint32_t lo, uint32_t hi, std::vector<BndAllele>& out)
{
    using E = VCFCache::Event;
    std::vector<const E*> events;
    eventsStartingIn(reader, contig, lo, hi, events);
    for (const E* ev : events) {
        const std::string_view filter = ev->column(E::FILTER);
        if (filter != "." && filter != "PASS")
            continue;
        const std::string_view refText = ev->column(E::REF);
        const std::string_view alts = ev->column(E::ALT);
        // A one-character REF with a one-character ALT holds no length change. An ALT such as
        // "C,G" is three characters long and passes, so its alleles are judged by length one at a
        // time below.
        if (refText.size() == 1 && alts.size() == 1)
            continue;
        const std::string ref = alleleToString(VCFRecord::alleleOf(refText.data(), refText.size()));
        std::string_view text;
        for (size_t i = 0; nthField(alts, ',', i, text); ++i) {
            if (text.empty() || text.front() == '.' || text.back() == '.')
                continue;
            std::string alt = alleleToString(VCFRecord::alleleOf(text.data(), text.size()));
            // Lengths are compared per allele: with REF AT and ALT GC,A the first is dropped and
            // the second is kept as a one-base deletion.
            if (alt.size() == ref.size())
                continue;
            BndAllele& a = out.emplace_back();
            a.contig = contig;
            a.pos = ev->start;
            a.ref = ref;
            a.alt = std::move(alt);
        }
    }
}

bool indelsMatchEdge(const std::vector<BndAllele>& indels, int32_t distLoc, int32_t distOff, int debug)
{
    int64_t totDel = 0, maxDel = 0, totIns = 0, maxIns = 0;
    for (const BndAllele& a : indels) {
        const int64_t diff = std::llabs(static_cast<int64_t>(a.ref.size()) - static_cast<int64_t>(a.alt.size()));
        if (a.alt.size() < a.ref.size()) {
            totDel += diff;
            maxDel = std::max(maxDel, diff);
        } else {
            totIns += diff;
            maxIns = std::max(maxIns, diff);
        }
    }
    const int64_t expLen = std::llabs(int64_t{distLoc} - distOff);
    if (debug >= 2)
        std::fprintf(stderr, "exp_len %d, tot_del %d, max_del %d, tot_ins %d, max_ins %d\n", static_cast<int>(expLen),
                     static_cast<int>(totDel), static_cast<int>(maxDel), static_cast<int>(totIns),
                     static_cast<int>(maxIns));
    // With distLoc 1000 and distOff 200 this expects a deletion of 800 bases; swapped, an
    // insertion of 800. Equal distances fall on the insertion side.
    const bool deletion = distOff < distLoc;
    const double mx = static_cast<double>(deletion ? maxDel : maxIns);
    const double tot = static_cast<double>(deletion ? totDel : totIns);
    const double len = static_cast<double>(expLen);
    // One indel of half the expected length is enough, while scattered ones must add up to 80
    // percent: for 800 bases, a single 400 or a total of 640. Indels of the other kind do not
    // count against the match.
    const bool matched = mx >= 0.5 * len || tot >= 0.8 * len;
    if (matched && debug >= 2)
        std::fputs(deletion ? "matched del in vcf\n" : "matched ins in vcf\n", stderr);
    return matched;
}

void SvCandidateBaseCaller::callCandidateBases(SVCalledCandidate& cand, std::deque<SVCalledCandidate>& out)
{
    const SvCaller& caller = *worker_.owner;
    const LongReadSV::Param& param = caller.param;
    const int debug = param.debug;
    out.clear();

    if (!cand.junction || caller.isLinear(cand)) {
        SvRegionBaseCaller::callCandidateBases(cand, out);
        return;
    }

    if (debug != 0) {
        std::fputs("Call canddiate bases :", stderr);
        printCandidate(cand, stderr, caller.contigs);
        std::fprintf(stderr, " peakmem=%d\n", peakMemoryMiB());
    }
    // Leaves out empty and the status bits as they were, since they are reset only below.
    if (param.ignore_bnd) {
        if (debug >= 2)
            std::fputs("skip bnd\n", stderr);
        return;
    }
    cand.status = 0;
    auto contigName = [&](int32_t tid) {
        return tid >= 0 && static_cast<size_t>(tid) < caller.contigs.size()
                   ? caller.contigs[static_cast<size_t>(tid)].name
                   : "";
    };
    const char* nameA = contigName(cand.end1.tid);
    const char* nameB = contigName(cand.end2.tid);
    // Positions are unsigned, so a plain subtraction near the contig start would wrap: 40 gives 0
    // here, 250 gives 150.
    auto below100 = [](uint32_t p) { return p < 100 ? 0u : p - 100; };

    const int64_t distLoc = std::llabs(int64_t{cand.end1.pos} - int64_t{cand.end2.pos});
    if (cand.end1.tid == cand.end2.tid && distLoc <= param.max_var_size_bndf &&
        cand.dist_off <= param.max_var_size_bndf) {
        std::vector<BndAllele> indels;
        // One window covers both ends: pos1Min 5000 and pos2Max 5600 give 4900 up to 5700, the
        // upper bound excluded.
        fetchCalledIndels(worker_.bndVcf.get(), nameA, below100(cand.pos1Min), cand.pos2Max + 100, indels);
        if (debug >= 2) {
            std::fprintf(stderr, "small dist_loc %d dist_off %d, try to match called indel\n",
                         static_cast<int>(distLoc), cand.dist_off);
            std::fprintf(stderr, "fetched %d indels:\n", static_cast<int>(indels.size()));
            for (const BndAllele& a : indels)
                printBndAllele(a);
        }
        if (indelsMatchEdge(indels, static_cast<int32_t>(distLoc), cand.dist_off, debug))
            cand.status |= SV_STATUS_M;
    }

    std::vector<BndAllele> lefts, rights;
    int dpL = 0, dpR = 0;
    fetchBreakends(worker_.bndVcf.get(), nameA, below100(cand.pos1Min), cand.pos1Max + 100, cand.end1.plus, lefts,
                   dpL);
    fetchBreakends(worker_.bndVcf.get(), nameB, below100(cand.pos2Min), cand.pos2Max + 100, cand.end2.plus, rights,
                   dpR);
    if (debug >= 2)
        std::fprintf(stderr, "fetched dp (%d,%d)\n", dpL, dpR);
    // One deep end alone does not stop the call; both must exceed the limit. An M bit set above
    // survives this return.
    if (dpL > param.max_depth && dpR > param.max_depth) {
        if (debug >= 2)
            std::fputs(" too big, skip\n", stderr);
        return;
    }
    if (debug >= 2) {
        std::fprintf(stderr, "fetched %d leftBnds :\n", static_cast<int>(lefts.size()));
        for (const BndAllele& a : lefts)
            printBndAllele(a);
        std::fprintf(stderr, "fetched %d rightBnds :\n", static_cast<int>(rights.size()));
        for (const BndAllele& a : rights)
            printBndAllele(a);
    }
    // Only an unambiguous allele is used.
    if (lefts.size() > 1)
        lefts.clear();
    if (rights.size() > 1)
        rights.clear();
    auto defaultAllele = [](const char* contig, const SvEdgeEnd& end) {
        BndAllele a;
        a.contig = contig;
        a.pos = static_cast<int32_t>(end.pos);
        a.forward = end.plus ? 1 : 0;
        return a;
    };
    // An empty list, also one cleared above for holding several alleles, gets the edge's own
    // position and strand and leaves the bit unset. Afterwards each list holds exactly one allele,
    // so the loops below make a single call.
    auto settle = [&](std::vector<BndAllele>& list, const char* contig, const SvEdgeEnd& end, const char* warn,
                      uint32_t bit) {
        if (!list.empty()) {
            cand.status |= bit;
            return;
        }
        list.push_back(defaultAllele(contig, end));
        if (debug >= 2)
            std::fprintf(stderr, "%s%s\t%d\t%c\n", warn, contig, static_cast<int>(end.pos), end.plus ? '+' : '-');
    };
    settle(lefts, nameA, cand.end1, "WARN : Can't find leftBnd :", SV_STATUS_L);
    settle(rights, nameB, cand.end2, "WARN : Can't find rightBnd :", SV_STATUS_R);

    for (const BndAllele& l : lefts)
        for (const BndAllele& r : rights)
            callBasesBetweenBnds(worker_, cand, l, r, out);
    if (!out.empty()) {
        cand.status |= SV_STATUS_1;
    } else if (cand.status & (SV_STATUS_L | SV_STATUS_R)) {
        // The retry drops the VCF alleles for the edge's own ends. It runs only if at least one
        // end came from the VCF, as otherwise it would repeat the call that just gave nothing. L
        // and R stay set even when the records come from here.
        callBasesBetweenBnds(worker_, cand, defaultAllele(nameA, cand.end1), defaultAllele(nameB, cand.end2), out);
        if (!out.empty())
            cand.status |= SV_STATUS_2;
    }
}
