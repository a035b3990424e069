// Partial recalibration tables: a sharded run's counts in binary, added up
// exactly by a later merge run. The file carries no magic number, so every
// count and length in it is checked against this collector before use.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "algo/qcal/QualCalCollector.h"
#include "base/errmsg.h"
#include "readdata/IOHandle.h"
#include "readdata/le_io.h"

namespace {

// Two doubles and two 8-byte counts: 4 * 8 = 32. loadPartial() finds the counts at offsets 16 and
// 24, so a change to the cell written by writePartial() must be made there too.
constexpr size_t kCellBytes = 32;
// Keeps the buffer small while cells are written: 65536 / 32 = 2048 cells go out at a time.
constexpr size_t kFlushBytes = 1 << 16;

void putString(LEBuffer& b, const std::string& s)
{
    b.put(static_cast<uint32_t>(s.size()));
    b.append(s.data(), s.size());
}

// Strings arrive in pieces, so a false length costs no allocation beyond
// the bytes the file really holds.
bool getString(IOHandle* in, std::string& s)
{
    uint32_t n = 0;
    if (!readLE(in, n))
        return false;
    s.clear();
    char buf[4096];
    while (n) {
        // A string of 5000 bytes arrives as 4096 and then 904; a short read ends the attempt.
        const uint32_t take = std::min<uint32_t>(n, sizeof buf);
        if (readFully(in, buf, take) != take)
            return false;
        s.append(buf, take);
        n -= take;
    }
    return true;
}

// Lets bool and one-byte number fields share a reader. For a bool, any nonzero byte becomes true.
template <class T>
bool getInt8(IOHandle* in, T& v)
{
    uint8_t b;
    if (!readLE(in, b))
        return false;
    v = static_cast<T>(b);
    return true;
}

// The fields carry no names, so their order and widths are the format. A field added or moved here
// needs the same change in getArguments(), and files written before it would no longer load
// correctly.
void putArguments(LEBuffer& b, const RecalArguments& a)
{
    b.put(a.max_quality);
    putString(b, a.binary_tag_name);
    b.put(static_cast<uint32_t>(a.covariate.size()));
    for (const std::string& c : a.covariate)
        putString(b, c);
    putString(b, a.default_platform);
    b.put(a.deletions_default_quality);
    putString(b, a.force_platform);
    b.put(a.indels_context_size);
    b.put(a.insertions_default_quality);
    b.put(a.low_quality_tail);
    b.put(a.maximum_cycle_value);
    b.put(a.mismatches_context_size);
    b.put(a.mismatches_default_quality);
    b.put(static_cast<uint8_t>(a.no_standard_covs));
    b.put(a.quantizing_levels);
    b.put(a.prior);
    b.put(static_cast<uint8_t>(a.run_without_dbsnp));
    b.put(a.min_qual);
    b.put(a.use_table_quantization);
    b.put(a.context_tail_quality);
}

// Stops at the first failed read and may leave the arguments half filled, which is why
// loadPartial() reads into a local copy.
bool getArguments(IOHandle* in, RecalArguments& a)
{
    uint32_t covariates = 0;
    if (!readLE(in, a.max_quality) || !getString(in, a.binary_tag_name) || !readLE(in, covariates))
        return false;
    a.covariate.clear();
    // The list grows only with strings really read, so a false count runs into the end of the file
    // instead of being allocated up front.
    for (uint32_t i = 0; i < covariates; ++i) {
        std::string c;
        if (!getString(in, c))
            return false;
        a.covariate.push_back(c);
    }
    return getString(in, a.default_platform) && getInt8(in, a.deletions_default_quality) &&
           getString(in, a.force_platform) && readLE(in, a.indels_context_size) &&
           getInt8(in, a.insertions_default_quality) && getInt8(in, a.low_quality_tail) &&
           readLE(in, a.maximum_cycle_value) && readLE(in, a.mismatches_context_size) &&
           getInt8(in, a.mismatches_default_quality) && getInt8(in, a.no_standard_covs) &&
           readLE(in, a.quantizing_levels) && readLE(in, a.prior) &&
           getInt8(in, a.run_without_dbsnp) && readLE(in, a.min_qual) &&
           readLE(in, a.use_table_quantization) && getInt8(in, a.context_tail_quality);
}

void terminated(const std::string& path)
{
    std::fprintf(stderr, "File %s terminated unexpectedly\n", path.c_str());
}

} // namespace

// Layout: arguments, nine dimensions, slot count, then for each slot its cell count, key and
// cells, and last the member lists by key. loadPartial() reads in the same order.
bool QualCalCollector::writePartial(IOHandle* out) const
{
    LEBuffer b;
    putArguments(b, args);
    // The order must match the array mine in loadPartial(), which is compared with these values
    // byte by byte.
    for (int32_t v : {qualityCount, sectionSize[0], sectionSize[1], sectionSize[2],
                      minCountedQuality, contextCellsM, contextCellsID, cycleMin, cycleMax})
        b.put(v);
    b.put(static_cast<uint32_t>(counts.size()));
    if (!b.flushTo(out))
        return false;
    for (size_t g = 0; g < counts.size(); ++g) {
        if (!counts[g]) {
            // An unused slot is still written, as a bare zero without key or cells, so that later
            // slots keep their index.
            b.put(uint32_t(0));
            continue;
        }
        b.put(static_cast<uint32_t>(cellsPerGroup));
        putString(b, groups[g].key);
        if (!b.flushTo(out))
            return false;
        // Each cell as the table's full cell: the reported and empirical
        // qualities the collector never sets, then its counts.
        const QCalCountArray& cells = counts[g];
        for (size_t i = 0; i < static_cast<size_t>(cellsPerGroup); ++i) {
            const QCalCount& cell = cells.get(i);
            b.put(0.0);
            b.put(-1.0);
            b.put(cell.observations);
            b.put(cell.errors);
            if (b.size() >= kFlushBytes && !b.flushTo(out))
                return false;
        }
    }
    b.put(static_cast<uint32_t>(groupMembers.size()));
    for (const auto& [key, ids] : groupMembers) {
        putString(b, key);
        b.put(static_cast<uint32_t>(ids.size()));
        for (const std::string& id : ids)
            putString(b, id);
    }
    return b.flushTo(out) && !out->error();
}

// Reads and checks the whole file into locals before changing the collector, so a refused file
// leaves its arguments, groups and counts as they were. The counts are handed back in out, which
// is empty after a failure; addArrays() adds them.
bool QualCalCollector::loadPartial(const std::string& path, ArraySet& out)
{
    out.clear();
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    if (!in) {
        std::fputs(ERRMSG_FORMAT("Failed to open file %s: %s\n", path.c_str(), std::strerror(errno)),
                   stderr);
        return false;
    }
    RecalArguments fileArgs;
    int32_t dims[9];
    bool ok = getArguments(in.get(), fileArgs);
    for (int32_t& d : dims)
        ok = ok && readLE(in.get(), d);
    uint32_t slots = 0;
    ok = ok && readLE(in.get(), slots);
    if (!ok) {
        terminated(path);
        return false;
    }
    // The table written from the merge sizes its quality histogram by this.
    if (fileArgs.max_quality < 0 || fileArgs.max_quality >= kQualities) {
        std::fprintf(stderr, "File %s has maximum quality %d, outside 0..%d\n", path.c_str(),
                     fileArgs.max_quality, kQualities - 1);
        return false;
    }
    // Cells are added by index: the file must have this collector's shape.
    const int32_t mine[9] = {qualityCount,  sectionSize[0], sectionSize[1], sectionSize[2],
                             minCountedQuality, contextCellsM, contextCellsID, cycleMin, cycleMax};
    if (std::memcmp(dims, mine, sizeof mine) != 0 ||
        fileArgs.maximum_cycle_value != args.maximum_cycle_value ||
        fileArgs.mismatches_context_size != args.mismatches_context_size ||
        fileArgs.indels_context_size != args.indels_context_size) {
        std::fprintf(stderr,
                     "File %s was written with other recalibration settings (cycle_val_max %d, "
                     "context sizes %d and %d); this run uses %d, %d and %d\n",
                     path.c_str(), fileArgs.maximum_cycle_value, fileArgs.mismatches_context_size,
                     fileArgs.indels_context_size, args.maximum_cycle_value,
                     args.mismatches_context_size, args.indels_context_size);
        return false;
    }

    ArraySet set;
    std::vector<std::string> keys;
    for (uint32_t i = 0; i < slots; ++i) {
        uint32_t cells = 0;
        if (!readLE(in.get(), cells)) {
            terminated(path);
            return false;
        }
        // Empty slots get an entry too, so the position in set and keys stays the slot number of
        // the file.
        set.emplace_back();
        keys.emplace_back();
        if (cells == 0)
            continue;
        if (cells != static_cast<uint32_t>(cellsPerGroup)) {
            std::fprintf(stderr, "File %s has %u cells for read-group slot %u instead of %d\n",
                         path.c_str(), cells, i, cellsPerGroup);
            return false;
        }
        if (!getString(in.get(), keys.back())) {
            terminated(path);
            return false;
        }
        // Slots are added by index: a slot must hold the same group in
        // every file.
        if (i < groups.size() && !groups[i].key.empty() && groups[i].key != keys.back()) {
            std::fprintf(stderr, "File %s has read group %s in slot %u where %s was expected\n",
                         path.c_str(), keys.back().c_str(), i, groups[i].key.c_str());
            return false;
        }
        // Only the counts are kept: the file's reported and empirical
        // qualities are recomputed when the table is written.
        QCalCountArray array(cells);
        char buf[kCellBytes * 2048];
        for (uint32_t done = 0; done < cells;) {
            // The buffer holds 2048 cells, so 5000 cells are read as 2048, 2048 and 904.
            const uint32_t take = std::min<uint32_t>(cells - done, sizeof buf / kCellBytes);
            const int64_t bytes = static_cast<int64_t>(take) * static_cast<int64_t>(kCellBytes);
            if (readFully(in.get(), buf, bytes) != bytes) {
                terminated(path);
                return false;
            }
            for (uint32_t k = 0; k < take; ++k) {
                QCalCount c;
                // The first 16 bytes of a cell are the two doubles, which are skipped. memcpy is
                // used because a char buffer need not be aligned for 8-byte values.
                std::memcpy(&c.observations, buf + k * kCellBytes + 16, 8);
                std::memcpy(&c.errors, buf + k * kCellBytes + 24, 8);
                if (!c.empty())
                    array[done + k] = c;
            }
            done += take;
        }
        set.back() = std::move(array);
    }
    uint32_t entries = 0;
    std::map<std::string, std::vector<std::string>> members;
    ok = readLE(in.get(), entries);
    for (uint32_t i = 0; ok && i < entries; ++i) {
        std::string key;
        uint32_t n = 0;
        ok = getString(in.get(), key) && readLE(in.get(), n);
        // A key that occurs twice in one file keeps the later list, because the list is cleared
        // first.
        std::vector<std::string>& ids = members[key];
        ids.clear();
        for (uint32_t k = 0; ok && k < n; ++k) {
            std::string id;
            ok = getString(in.get(), id);
            ids.push_back(id);
        }
    }
    if (!ok) {
        terminated(path);
        return false;
    }
    // The table ends the file: bytes after it (two partial files joined
    // into one, say) would be dropped without a word.
    char extra;
    if (in->read(&extra, 1) != 0) {
        std::fprintf(stderr, "File %s has data after its table\n", path.c_str());
        return false;
    }

    // All checks on the file are done, so the collector may change now. The file's arguments
    // replace the current ones; after several loads those of the last file remain.
    args = fileArgs;
    if (groups.size() < slots) {
        groups.resize(slots);
        counts.resize(slots);
    }
    // Only slots with cells set a group; an empty slot leaves the name already known at that
    // index.
    for (uint32_t i = 0; i < slots; ++i)
        if (set[i])
            groups[i] = Group{-1, keys[i]};
    // A list from this file replaces the one an earlier file gave for the same key; the two are
    // not joined.
    for (auto& [key, ids] : members)
        groupMembers[key] = std::move(ids);
    // Gives the set one entry for each slot of the collector, even when this file had fewer.
    set.resize(counts.size());
    out = std::move(set);
    return true;
}

// Completes a merge begun by loadPartial(). The set is emptied afterwards so that the same counts
// are not added twice.
void QualCalCollector::addArrays(ArraySet& set)
{
    foldArrays(set);
    set.clear();
}
