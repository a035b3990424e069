// Opening, options, reference bases, flushing and closing of a CRAM stream.

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "base/env_knobs.h"
#include "readdata/IOHandle.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/sam_header.h"

namespace {

// Frees everything the file owns but its stream.
void free_file(cram_file* fd)
{
    // cram_dopen also hands over half-built files, so members it has not reached must already be
    // null here. The stream is left alone: cram_close_file deals with it beforehand, and after a
    // failed open it still belongs to the caller.
    delete fd->file_def;
    sam_hdr_release(fd->header);
    for (cram_block_metrics* m : fd->m)
        delete m;
    cram_free_container(fd->ctr);
    cram_free_container(fd->ctr_stash);
    delete fd->refs;
    delete fd->container_cache;
    delete fd;
}

}  // namespace

// The stream mode keeps just the first letter, plus 'b' when a 'b' or 'c' follows: "wc7" opens the
// stream with "wb", while cram_dopen gets the full string and takes level 7 from it.
cram_file* cram_open(const char* path, const char* mode)
{
    char m[3] = {mode[0], 0, 0};
    // Testing mode[0] first keeps an empty string from being read past its terminator.
    if (mode[0] && (mode[1] == 'b' || mode[1] == 'c'))
        m[1] = 'b';
    IOHandle* fp = ioh_open(path, m);
    if (!fp)
        return nullptr;
    cram_file* fd = cram_dopen(fp, path, mode);
    if (!fd) {
        // ioh_close may change errno, so the value left by cram_dopen is put back for the caller.
        const int e = errno;
        (void)ioh_close(fp);  // the open failed already; its reason is what counts
        errno = e;
    }
    return fd;
}

// Takes over fp on success; on null the caller still owns it and has to close it, as cram_open
// does. Mode 'r' reads the file definition and the header at once, so the stream must stand at the
// start of the file.
cram_file* cram_dopen(IOHandle* fp, const char* path, const char* mode)
{
    cram_file* fd = new (std::nothrow) cram_file;
    if (!fd)
        return nullptr;
    for (const char* p = mode; *p; ++p)
        if (std::isdigit(static_cast<unsigned char>(*p))) {
            // The first digit ends the search, so "w10" gives level 1; without a digit the default
            // level stays.
            fd->level = *p - '0';
            break;
        }
    fd->fp = fp;
    fd->mode = mode[0];
    fd->path = path;
    fd->refs = new (std::nothrow) cram_refs;
    bool ok = fd->refs != nullptr;
    if (ok && fd->mode == 'r') {
        fd->file_def = cram_read_file_def(fd);
        ok = fd->file_def != nullptr;
        if (ok) {
            // Major times 256 plus minor makes versions comparable as one integer: 2.1 is 513 and
            // 3.0 is 768, the 0x300 tested below.
            fd->version = fd->file_def->major_version * 256 + fd->file_def->minor_version;
            fd->header = cram_read_SAM_hdr(fd);
            ok = fd->header && cram_refs_from_header(fd->refs, fd->header) == 0;
        }
    } else if (ok) {
        fd->file_def = new (std::nothrow) cram_file_def;
        ok = fd->file_def != nullptr;
        if (ok)
            cram_init_file_def(fd->file_def);
        // A new file starts as 3.0 (3 * 256 + 0) until CRAM_OPT_VERSION picks another version.
        fd->version = 768;
        // The first failed allocation ends the loop; free_file then deletes the metrics made so
        // far.
        for (int i = 0; ok && i < CRAM_NUM_METRICS; ++i)
            ok = (fd->m[i] = cram_new_metrics()) != nullptr;
    }
    if (!ok) {
        free_file(fd);
        return nullptr;
    }
    // Must come after the version is set, because the tables depend on it.
    cram_init_tables(fd);
    // The default prefix is the file name without directories: "/data/a.cram" gives "a.cram".
    const char* slash = std::strrchr(path, '/');
    fd->prefix = slash ? slash + 1 : path;
    fd->use_rans = fd->version >= 0x300;
    fd->eof = 1;
    return fd;
}

// ---- header and reference table ------------------------------------------------------

int cram_refs_from_header(cram_refs* refs, sam_hdr* hdr)
{
    // Made once per header (a header gains no @SQ line once files use it).
    if (hdr->ref_entries && hdr->ref_entries->size() == hdr->ref.size()) {
        // The table is shared, not copied: a change to an entry made through one file would show
        // in the others on this header.
        refs->entries = hdr->ref_entries;
        return 0;
    }
    // Dropped first, so that a failed allocation leaves no entries of an earlier header behind.
    refs->entries.reset();
    try {
        auto table = std::make_shared<std::vector<cram_ref_entry>>();
        table->reserve(hdr->ref.size());
        int r = 0;
        for (const sam_hdr_sq& sq : hdr->ref) {
            // A reference id is a position in this table, so a nameless line cannot just be
            // skipped: the ids after it would shift down by one.
            if (!sq.has_name) {
                r = -1; // the references before it stay
                break;
            }
            table->push_back({sq.name, sq.len});
        }
        // With three references and the second nameless, the file keeps a table of one entry and
        // -1 is returned. The header caches the table only when it is complete.
        refs->entries = table;
        if (r == 0)
            hdr->ref_entries = std::move(table);
        return r;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

// The file takes over hdr and releases it in free_file. That holds even when building the
// reference table fails and -1 is returned, since the header is stored first.
int cram_set_header(cram_file* fd, sam_hdr* hdr)
{
    if (!fd || !hdr)
        return -1;
    // Setting the header already held must not release it, as it stays in use.
    if (fd->header != hdr)
        sam_hdr_release(fd->header);
    fd->header = hdr;
    return cram_refs_from_header(fd->refs, hdr);
}

// Returns a pointer to base start (1-based) of reference id, or null. With whole unset, just start
// to end is fetched on each call; with it set, the sequence is loaded from base 1 and remembered
// in fd for later calls.
char* cram_ref_get(cram_file* fd, void* provider, int id, int start, int end, int whole)
{
    if (!fd->refs || id < 0 || static_cast<size_t>(id) >= fd->refs->size())
        return nullptr;
    void* p = provider ? provider : fd->refs->provider;
    if (!p)
        return nullptr;
    const char* name = (*fd->refs)[id].name.c_str();
    // The provider speaks C++; what it throws stops here as a missing reference.
    try {
        if (!whole)
            return get_ref(p, name, start, end, 0, nullptr);
        // The remembered sequence begins at base 1, hence the offset start - 1. With id 2 held up
        // to 5000, a request for 1001 to 2000 returns ref + 1000, while one ending at 6000 loads
        // again.
        if (fd->ref && fd->ref_id == id && fd->ref_end >= end)
            return fd->ref + start - 1;
        int loaded = 0;
        char* r = get_ref(p, name, 1, end, 1, &loaded);
        fd->ref = r;
        // -2 means nothing is held; it cannot match a request, because negative ids are turned
        // away above.
        fd->ref_id = r ? id : -2;
        fd->ref_end = r ? loaded : 0;
        return r ? r + start - 1 : nullptr;
    } catch (const std::exception& e) {
        std::fputs(e.what(), stderr);
        // The flag tells a provider that threw from a plain null result.
        fd->err |= CRAM_ERR_REFERENCE;
        fd->ref = nullptr;
        fd->ref_id = -2;
        fd->ref_end = 0;
        return nullptr;
    }
}

void cram_ref_release(cram_file* fd, void* provider, const char* ref)
{
    // Same fallback as in cram_ref_get, so pass the same provider argument to both calls.
    void* p = provider ? provider : fd->refs ? fd->refs->provider : nullptr;
    if (p && ref)
        free_ref(p, ref);
}

// ---- options ---------------------------------------------------------------------------

int cram_set_option(cram_file* fd, int code, ...)
{
    va_list args;
    va_start(args, code);
    int r = cram_set_voption(fd, code, args);
    va_end(args);
    return r;
}

// Each known code reads one argument, and its type must match exactly: a pointer for the prefix,
// range and version, an int for the rest. A mismatch is undefined behaviour that the compiler
// cannot catch.
int cram_set_voption(cram_file* fd, int code, va_list args)
{
    if (!fd)
        return -1;
    switch (code) {
    case CRAM_OPT_DECODE_MD: fd->decode_md = va_arg(args, int); return 0;
    case CRAM_OPT_PREFIX: {
        const char* p = va_arg(args, const char*);
        try {
            fd->prefix = p ? p : "";
        } catch (const std::bad_alloc&) {
            return -1;
        }
        return 0;
    }
    case CRAM_OPT_VERBOSITY: fd->verbose = va_arg(args, int); return 0;
    case CRAM_OPT_SEQS_PER_SLICE: fd->reads_per_slice = va_arg(args, int); return 0;
    case CRAM_OPT_SLICES_PER_CONTAINER: fd->slices_per_container = va_arg(args, int); return 0;
    case CRAM_OPT_RANGE: {
        const cram_range* r = va_arg(args, const cram_range*);
        if (!r)
            return -1;
        // Copied, so the caller's range need not outlive the call. It stays set even when the seek
        // below fails.
        fd->range = *r;
        // The reader starts at the range's first slice when an index tells it.
        if (fd->mode == 'r' && fd->index && r->refid != -2)
            return cram_index_seek(fd, r->refid, static_cast<int>(r->start));
        return 0;
    }
    case CRAM_OPT_VERSION: {
        const char* text = va_arg(args, const char*);
        int major, minor, used = 0;
        // %n stores how many characters were consumed and does not count towards the result of 2.
        // For "3.0x" used is 3 and text[3] is 'x', so trailing text is rejected.
        if (!text || std::sscanf(text, "%d.%d%n", &major, &minor, &used) != 2 || text[used]) {
            std::fprintf(stderr, "Malformed version string %s\n", text ? text : "(null)");
            return -1;
        }
        if (!((major == 1 && minor == 0) || (major == 2 && (minor == 0 || minor == 1)) ||
              (major == 3 && minor == 0))) {
            std::fprintf(stderr, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n");
            return -1;
        }
        fd->version = major * 256 + minor;
        // This overrides an earlier CRAM_OPT_USE_RANS, so set the version first and that option
        // after it.
        fd->use_rans = major == 3;
        // The flag tables differ for 1.x.
        cram_init_tables(fd);
        return 0;
    }
    case CRAM_OPT_EMBED_REF: fd->embed_ref = va_arg(args, int); return 0;
    case CRAM_OPT_IGNORE_MD5: fd->ignore_md5 = va_arg(args, int); return 0;
    case CRAM_OPT_MULTI_SEQ_PER_SLICE: fd->multi_ref_per_slice = va_arg(args, int); return 0;
    case CRAM_OPT_NO_REF: fd->no_ref = va_arg(args, int); return 0;
    case CRAM_OPT_USE_BZIP2: fd->use_bzip2 = va_arg(args, int); return 0;
    case CRAM_OPT_USE_LZMA: fd->use_lzma = va_arg(args, int); return 0;
    case CRAM_OPT_USE_RANS: fd->use_rans = va_arg(args, int); return 0;
    case CRAM_OPT_IGNORE_CRC32: fd->ignore_crc32 = va_arg(args, int); return 0;
    case CRAM_OPT_COMPRESSION_LEVEL: fd->level = va_arg(args, int); return 0;
    default:
        std::fprintf(stderr, "Unknown CRAM option code %d\n", code);
        return -1;
    }
}

// ---- flush and close -----------------------------------------------------------------

int cram_flush_file(cram_file* fd)
{
    if (!fd)
        return -1;
    // Readers, and writers with no open container, have nothing to flush, which counts as success.
    if (fd->mode != 'w' || !fd->ctr)
        return 0;
    if (fd->ctr->slice)
        ++fd->ctr->curr_slice;
    // A flushed container is gone: the next record starts a new one.
    const int rc = cram_flush_container(fd, fd->ctr);
    // Freed even when the flush failed, so its records are not tried again.
    cram_free_container(fd->ctr);
    fd->ctr = nullptr;
    return rc < 0 ? -1 : 0;
}

// Returns 0 once all is written, closed and freed. A failed flush, end marker or close returns -1
// with fd still allocated, so its error flags can be read; after a failed close, the next call
// finds fp null, frees the file and returns -1 again.
int cram_close_file(cram_file* fd)
{
    if (!fd)
        return -1;
    // A stream whose close failed is gone: nothing is left to retry.
    if (!fd->fp) {
        free_file(fd);
        return -1;
    }
    if (fd->mode == 'w') {
        if (fd->ctr) {
            if (fd->ctr->slice)
                ++fd->ctr->curr_slice;
            if (cram_flush_container(fd, fd->ctr) < 0)
                return -1;
            cram_free_container(fd->ctr);
            fd->ctr = nullptr;
        }
        int n;
        // The end marker depends on the version and must follow the last container, hence the
        // flush above.
        const unsigned char* eof = cram_eof_container(fd->version, &n);
        if (ioh_write(eof, 1, n, fd->fp) != n) {
            fd->err_errno = errno;
            fd->err |= CRAM_ERR_IO;
            return -1;
        }
    }
    if (ioh_close(fd->fp) != 0) {
        // Cleared so that a second call cannot close the same stream twice.
        fd->fp = nullptr;
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    fd->fp = nullptr;
    if (fd->mode == 'r') {
        // The order here must match the indexes of stat_clones and stat_parent. Own reads of 100
        // and a stat_clones[0] of 40 give a total of 140.
        int64_t counters[6] = {fd->stat_reads, fd->stat_skipped, fd->stat_dropped,
                               fd->stat_containers, fd->stat_slices, fd->stat_rewind_slices};
        for (int k = 0; k < 6; ++k)
            counters[k] +=
                std::atomic_ref<int64_t>(fd->stat_clones[k]).load(std::memory_order_relaxed);
        if (fd->stat_parent) {
            // Several files may add to the same counters from different threads. Relaxed order is
            // enough for plain sums, but additions made after the parent has loaded its counters
            // are missed.
            for (int k = 0; k < 6; ++k)
                std::atomic_ref<int64_t>(fd->stat_parent[k])
                    .fetch_add(counters[k], std::memory_order_relaxed);
        } else if (envKnobInt(EnvKnob::CramDumpStat, 0)) {
            std::fprintf(stderr,
                         "cram stat: total %ld/%ld/%ld containers/slices/rewind_slices "
                         "%ld/%ld/%ld reads/skipped/dropped %s\n",
                         static_cast<long>(counters[3]), static_cast<long>(counters[4]),
                         static_cast<long>(counters[5]), static_cast<long>(counters[0]),
                         static_cast<long>(counters[1]), static_cast<long>(counters[2]),
                         fd->path.c_str());
        }
    }
    free_file(fd);
    return 0;
}
