#ifndef VARIANT_ALGO_ONCO_TUMOR_NORMAL_H
#define VARIANT_ALGO_ONCO_TUMOR_NORMAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <memory>

struct AlgoContext;
struct Allele;
class BamHeader;
class BuggyPhaser;
struct ReadClip;
struct VCFRecord;

// Set-up steps the tumor-normal callers share.

// Finds the tumor and normal sample indexes among the read groups of the
// merged input header, in header order. With detectPon the first sample
// becomes the tumor (tumorSample is renamed to it). Every sample of the
// inputs must be the tumor or the named normal; a read group without SM
// matches no name. Throws InvalidArgument, algo name first, when a sample
// is missing, doubled or left over.
void findTumorNormalSamples(const BamHeader& header, const std::string& algo, bool detectPon,
                            std::string& tumorSample, const std::string& normalSample, int& tumorIndex,
                            int& normalIndex);

// The run's region that holds the current shard: an interval, or the whole
// contig.
void currentInterval(const AlgoContext& ctx, uint32_t& from, uint32_t& to);

// Whether an active region [s, e) of a shard [shardStart, shardEnd) is
// processed, last being the region processed before: one that ends before
// the shard is not; one that starts at or after the shard end only when it
// continues a region that began inside the shard and reached it.
bool regionInShard(uint32_t shardStart, uint32_t shardEnd, uint32_t lastStart, uint32_t lastEnd, uint32_t s,
                   uint32_t e);

// Sets bit in clipStatus for each scored clip (a matrix row whose first
// cell is a number) that some haplotype explains with a log10 likelihood of
// at least -4 per expected error: 2% of the clip's length, rounded up, at
// most maxErrorPerRead.
void markWellAligned(const std::vector<ReadClip>& clips, const std::vector<double>& matrix, size_t nHap,
                     double maxErrorPerRead, int bit, std::vector<int>& clipStatus);

// The phaser of a region's records (in phasing mode 2), over its
// haplotypes with the first one marked as reference as the reference one.
std::unique_ptr<BuggyPhaser> makeRegionPhaser(const std::vector<Allele>& haplotypes, std::vector<VCFRecord>* records);

// An allele text of a given-alleles record with a symbolic allele ("<...>")
// replaced by its one-byte code.
std::string decodeGivenAllele(const std::string& text);
// The fields of an ALT column split at commas; an empty field takes the
// rest of the text.
void splitAlleleList(const std::string& text, std::vector<std::string>& out);
// Whether a decoded ALT can be called: non-empty and only of the bases
// A, C, G, T and N in either case (so neither "*" nor a symbolic code).
bool usableGivenAlt(const std::string& alt);
// Drops the bases that REF and every ALT share at their end, then those at
// their start (moving pos), never the last base of any of them. Nothing
// happens without an ALT.
void trimSharedBases(uint32_t& pos, std::string& ref, std::vector<std::string>& alts);

#endif
