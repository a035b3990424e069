#ifndef VARIANT_READDATA_REFSEQTABLE_H
#define VARIANT_READDATA_REFSEQTABLE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A gene table in the refGene layout (16 tab-separated columns, one
// transcript per line), keeping the protein-coding transcripts grouped by
// contig and by gene. Loaded once, then only queried.
class RefSeqTable {
public:
    struct Gene;

    // Coordinates as in the file: 0-based starts, exclusive ends.
    struct Transcript {
        int32_t bin = 0;
        int32_t strand = 0; // +1 for "+", -1 for anything else
        int32_t tx_start = 0;
        int32_t tx_end = 0;
        int32_t cds_start = 0;
        int32_t cds_end = 0;
        int32_t exon_count = 0;
        std::vector<int32_t> exon_starts; // each exactly exon_count long
        std::vector<int32_t> exon_ends;
        std::vector<int32_t> exon_frames;
        int32_t score = 0;
        int32_t cds_start_stat = 0; // 0 none, 1 unk, 2 incmpl, 3 cmpl
        int32_t cds_end_stat = 0;
        std::string name;
        const char* contig = nullptr; // the table's contig key
        Gene* gene = nullptr;
    };

    struct Gene {
        int32_t index = -1;
        std::string name;
        std::vector<Transcript*> transcripts; // file order
    };

    // True when the whole file was read. On failure one line on stderr; the
    // transcripts filed before the error stay.
    bool load(const std::string& path);

    // Transcripts of the contig, in file order, with an exon overlapping
    // [start, end). The vector is emptied first.
    bool findTranscripts(const char* contig, int32_t start, int32_t end,
                         std::vector<const Transcript*>& out) const;
    // Genes of those transcripts: once each, or once per overlapping
    // transcript. The vector is emptied first.
    bool query(const char* contig, int32_t start, int32_t end, std::vector<const Gene*>& out,
               bool perTranscript) const;

    const std::map<std::string, std::vector<Transcript*>>& contigs() const { return contigs_; }
    const std::map<std::string, Gene>& genes() const { return genes_; }
    const std::vector<Gene*>& genesByIndex() const { return genes_by_index_; }
    int32_t transcriptCount() const { return transcript_count_; }
    int32_t exonCount() const { return exon_count_; }

private:
    std::map<std::string, std::vector<Transcript*>> contigs_;
    std::map<std::string, Gene> genes_;
    std::vector<Gene*> genes_by_index_;
    int32_t transcript_count_ = 0;
    int32_t exon_count_ = 0;
    std::vector<std::unique_ptr<Transcript>> owned_;
};

// The comma-separated integers of text (atoi each piece; a trailing comma
// adds a final 0).
void parseIntList(const char* text, std::vector<int32_t>& out);

#endif
