/*
 * Keeps what the linear and tabix indexes share: joining chunk lists, moving shard offsets into
 * the output, and a registry of contig indexes. The registry is a map that owns the indexes plus
 * an ordered contig list whose name pointers refer to the map's keys. setContigs may enter a name
 * with a null index, which registerContigIndex fills in later. The functions at the end pick the
 * index kind from the files present or from the data file's name.
 */
#include "readdata/GenomeIndex.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/Assert.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/LinearIndex.h"
#include "readdata/Tabix.h"

void mergeChunks(ChunkList& chunks, int shift)
{
    // Without this return, the resize to n + 1 below would turn an empty list into one with a zero
    // chunk.
    if (chunks.empty())
        return;
    std::sort(chunks.begin(), chunks.end());
    // n is the slot of the last kept chunk. After sorting by start, only that one can meet the
    // next chunk.
    size_t n = 0;
    for (size_t i = 1; i < chunks.size(); i++) {
        OffsetRange& last = chunks[n];
        // With shift 16, a chunk ending at 0x20005 and one starting at 0x20010 both give 2 and are
        // joined; a start of 0x30000 gives 3 and opens a new chunk.
        if ((last.second >> shift) < (chunks[i].first >> shift))
            chunks[++n] = chunks[i];
        else if (chunks[i].second > last.second)
            last.second = chunks[i].second;
    }
    chunks.resize(n + 1);
}

int64_t OffsetTranslator::operator()(int64_t x) const
{
    if (map_.empty())
        return x + shift_;
    // Finds the last key not above x. With entries 0->100 and 50->400, offset 49 becomes 149 and
    // offset 60 becomes 410.
    auto it = map_.upper_bound(x);
    // Offsets before the first key do not occur; use the first entry.
    if (it != map_.begin())
        --it;
    return x + (it->second - it->first);
}

GenomeIndex::ContigIndex::~ContigIndex() = default;

void GenomeIndex::ContigIndex::start(int64_t offset)
{
    startOffset = offset;
    currentOffset = offset;
}

void GenomeIndex::ContigIndex::finish() {}

void GenomeIndex::ContigIndex::checkRange(uint32_t begin, uint32_t end) const
{
    // An end equal to maxEnd still fits because ranges are half-open, but a begin there does not,
    // even for an empty range.
    if (end > maxEnd || begin >= maxEnd)
        throw RuntimeError(ERRMSG_FORMAT(
            "Contig %s is too long for its index: position %u is beyond %u\n", name.c_str(),
            std::max(begin + 1, end), maxEnd));
}

GenomeIndex::GenomeIndex(const Param& param)
    : format(param.format), exact(param.exact), coarse(param.coarse), lazy(param.lazy)
{
}

GenomeIndex::~GenomeIndex()
{
    for (auto& kv : contigMap_)
        delete kv.second;
}

GenomeIndex::ContigIndex* GenomeIndex::getContigIndex(const char* name)
{
    if (!name)
        return nullptr;
    auto it = contigMap_.find(name);
    return it == contigMap_.end() ? nullptr : it->second;
}

void GenomeIndex::releaseContigIndex(ContigIndex*) {}

void GenomeIndex::setContigs(const std::vector<Contig>& contigs)
{
    std::vector<Contig> old;
    old.swap(contigs_);
    contigs_ = contigs;
    std::set<std::string> listed;
    for (Contig& c : contigs_) {
        // emplace leaves an existing entry alone, so an index already registered under this name
        // survives.
        auto it = contigMap_.emplace(c.name, nullptr).first;
        // Map keys stay in place while other entries are added, so this pointer outlives the
        // caller's string.
        c.name = it->first.c_str();
        listed.insert(it->first);
    }
    // Contigs that already hold records stay listed, or save would drop them.
    for (const Contig& c : old)
        if (!listed.count(c.name) && getContigIndex(c.name))
            contigs_.push_back(c);
}

void GenomeIndex::registerContigIndex(ContigIndex* ci)
{
    auto pib = contigMap_.emplace(ci->name, ci);
    if (pib.second) {
        Contig c;
        c.name = pib.first->first.c_str();
        c.start = 0;
        c.length = 0;
        contigs_.push_back(c);
    } else {
        // A contig can be registered once; the entry found here must be the null placeholder left
        // by setContigs.
        VASSERT(!pib.first->second);
        pib.first->second = ci;
    }
}

int64_t GenomeIndex::addContigIndex(ContigIndex* ci)
{
    registerContigIndex(ci);
    total_ += ci->count;
    return ci->count;
}

bool hasGzExtension(const std::string& path)
{
    return path.ends_with(".gz");
}

GenomeIndex* createGenomeIndex(const std::string& dataPath, const GenomeIndex::Param& param)
{
    if (access((dataPath + ".idx").c_str(), F_OK) == 0)
        return new LinearIndex(param);
    if (access((dataPath + ".tbi").c_str(), F_OK) == 0)
        return new Tabix(param);
    if (hasGzExtension(dataPath))
        return new Tabix(param);
    return new LinearIndex(param);
}

GenomeIndex* createOutputIndex(const std::string& dataPath, const GenomeIndex::Param& param)
{
    if (hasGzExtension(dataPath))
        return new Tabix(param);
    return new LinearIndex(param);
}

std::string outputIndexFile(const std::string& dataPath)
{
    return dataPath + (hasGzExtension(dataPath) ? ".tbi" : ".idx");
}

std::string otherIndexFile(const std::string& dataPath)
{
    return dataPath + (hasGzExtension(dataPath) ? ".idx" : ".tbi");
}
