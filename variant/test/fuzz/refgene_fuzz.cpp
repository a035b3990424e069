// The refGene gene table (RefSeqTable): load, walk every contig, transcript
// and gene, and query the table over the transcripts' own spans as the
// annotators do.

#include "fuzz_util.h"
#include "readdata/RefSeqTable.h"

#include <climits>
#include <string>
#include <vector>

// Holds the loaded table against itself: contig lists, exon arrays, totals and gene back-pointers
// must agree, and a mismatch aborts. The result of load is ignored, so the same checks also run
// over what a failed load leaves in the table.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeScratch(".refGene.txt", data, size);
    fuzz::expectCleanRefusal([&] {
        RefSeqTable table;
        (void)table.load(path);
        int32_t exons = 0, transcripts = 0;
        std::vector<const RefSeqTable::Transcript*> found;
        std::vector<const RefSeqTable::Gene*> genes;
        for (const auto& [contig, list] : table.contigs()) {
            int queries = 0;
            for (const RefSeqTable::Transcript* t : list) {
                if (!t->gene || !t->contig || contig != t->contig)
                    std::abort();
                if (t->exon_starts.size() != static_cast<size_t>(t->exon_count) ||
                    t->exon_ends.size() != static_cast<size_t>(t->exon_count) ||
                    t->exon_frames.size() != static_cast<size_t>(t->exon_count))
                    std::abort();
                exons += t->exon_count;
                ++transcripts;
                // Only the first 32 transcripts of each contig are queried, which bounds the query
                // work; the checks and tallies above still cover the rest.
                if (queries++ < 32) {
                    table.findTranscripts(t->contig, t->tx_start, t->tx_end, found);
                    table.query(t->contig, t->cds_start, t->cds_end, genes, false);
                    // A span one wide at the transcript start, 500 to 501 for instance. At
                    // INT32_MAX the end stays equal to the start, as adding one would overflow.
                    table.query(t->contig, t->tx_start,
                                t->tx_start < INT32_MAX ? t->tx_start + 1 : t->tx_start, genes,
                                true);
                }
            }
        }
        // The tallies come from the contig lists, so a transcript counted by the table but absent
        // there aborts here.
        if (transcripts != table.transcriptCount() || exons != table.exonCount())
            std::abort();
        for (const RefSeqTable::Gene* g : table.genesByIndex())
            for (const RefSeqTable::Transcript* t : g->transcripts)
                if (t->gene != g)
                    std::abort();
        table.query("no-such-contig", 0, 100, genes, false);
    });
    return 0;
}
