// M5 digests of the @SQ lines of a CRAM header being written, computed by 16
// threads over runs of references balanced by length, each reading through
// a reference cache of its own.

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/coop.h"
#include "readdata/FAHandle.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/cram_api.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/sam_header.h"

namespace {

// Fills in missing M5 tags in three stages: the references are split into runs, threads digest the
// runs, and the calling thread then writes the results into the header. Workers only look up
// header lines and leave their results in the job vector, one slot per reference. Tags are set
// after the pool has been shut down, in reference order.
constexpr int kRuns = 16;
constexpr int64_t kPiece = 4194304;

struct digest_job {
    cram_file* fd = nullptr;
    sam_hdr* hdr = nullptr;
    char digest[33] = {};
    int index = 0;
    int status = 0;  // 0 not computed, 1 computed, -1 failed
};

// Runs cover disjoint index ranges, first included and end excluded, so each thread writes its own
// jobs and the shared vector needs no lock.
struct digest_run {
    std::vector<digest_job>* jobs = nullptr;
    size_t first = 0, end = 0;
    CramRef* ref = nullptr;  // a clone, or none
};

sam_hdr_line* sq_line(sam_hdr* hdr, const std::string& name)
{
    return sam_hdr_lookup(hdr, "SQ", "SN", name.c_str());
}

// One job's digest, read through handle (none: the file's own cache).
void cram_digest_reference(digest_job* job, CramRef* handle)
{
    cram_file* fd = job->fd;
    if (!fd->refs || job->index < 0 || static_cast<size_t>(job->index) >= fd->refs->size()) {
        job->status = -1;
        return;
    }
    const cram_ref_entry& e = (*fd->refs)[job->index];
    sam_hdr_line* line = sq_line(job->hdr, e.name);
    // Status stays 0 here and digest stays empty, which tells the caller that nothing was
    // computed, not that reading failed.
    if (!line || sam_hdr_line_tag(job->hdr, line, "M5", nullptr))
        return;
    job->status = 0;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
        job->status = -1;
        return;
    }
    // Feeding pieces in order gives the same MD5 as one read of the whole sequence. Positions are
    // 1-based and inclusive: a length of 5000000 is read as 1-4194304, then 4194305-5000000. A
    // zero length skips the loop and yields the digest of empty input.
    for (int64_t d = 0; d < e.length; d += kPiece) {
        const int64_t n = std::min(kPiece, e.length - d);
        char* bases = cram_ref_get(fd, handle, job->index, static_cast<int>(d + 1),
                                   static_cast<int>(d + n), 0);
        if (!bases) {
            job->status = -1;
            return;
        }
        const int ok = EVP_DigestUpdate(ctx.get(), bases, static_cast<size_t>(n));
        // Released before ok is tested, so a failed update still gives the bases back.
        cram_ref_release(fd, handle, bases);
        if (ok != 1) {
            job->status = -1;
            return;
        }
    }
    unsigned char md[16];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) {
        job->status = -1;
        return;
    }
    // Each call writes two hex digits and a NUL that the next call overwrites; the last NUL lands
    // in digest[32].
    for (int i = 0; i < 16; ++i)
        std::snprintf(job->digest + 2 * i, 3, "%02x", md[i]);
    job->status = 1;
}

}  // namespace

// The runs of references (first, end) for a header of these lengths: a run
// closes once its summed length reaches the total over 16; the sixteenth
// takes the rest.
std::vector<std::pair<size_t, size_t>> cram_digest_runs(const std::vector<int64_t>& lengths)
{
    int64_t total = 0;
    for (int64_t l : lengths)
        total += l;
    // The floor of 1 keeps a total below 16 from giving a target of 0, which even zero-length
    // references would reach.
    const int64_t target = std::max<int64_t>(1, total / kRuns);
    std::vector<std::pair<size_t, size_t>> runs;
    size_t first = 0;
    int64_t sum = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        sum += lengths[i];
        if (sum >= target && runs.size() < kRuns - 1) {
            runs.emplace_back(first, i + 1);
            first = i + 1;
            sum = 0;
        }
    }
    runs.emplace_back(first, lengths.size());
    // Padding with empty runs lets the caller index all 16. Lengths 80, 50 and 30 give target 10,
    // so the runs are (0,1), (1,2), (2,3) and thirteen times (3,3).
    while (runs.size() < kRuns)
        runs.emplace_back(lengths.size(), lengths.size());
    return runs;
}

// Returns 0 on success and -1 on failure; lines tagged before a failure keep their new M5.
int cram_add_reference_digests(cram_file* fd, sam_hdr* hdr)
{
    const size_t n = hdr->ref.size();
    if (!fd->refs || fd->refs->size() < n)
        return -1;
    std::vector<digest_job> jobs(n);
    std::vector<int64_t> lengths(n);
    for (size_t i = 0; i < n; ++i) {
        jobs[i].fd = fd;
        jobs[i].hdr = hdr;
        jobs[i].index = static_cast<int>(i);
        lengths[i] = (*fd->refs)[i].length;
    }
    // Only lines without M5 need bases; a header that has them all reads none.
    bool missing = false;
    for (size_t i = 0; i < n && !missing; ++i) {
        sam_hdr_line* line = sq_line(hdr, (*fd->refs)[i].name);
        missing = !line || !sam_hdr_line_tag(hdr, line, "M5", nullptr);
    }
    std::vector<digest_run> runs(kRuns);
    if (missing) {
        CramRef* shared = static_cast<CramRef*>(fd->refs->provider);
        const auto bounds = cram_digest_runs(lengths);
        for (int k = 0; k < kRuns; ++k) {
            runs[k].jobs = &jobs;
            runs[k].first = bounds[k].first;
            runs[k].end = bounds[k].second;
            if (shared && runs[k].first < runs[k].end)
                runs[k].ref = shared->clone();
        }
        thread_coop pool;
        for (int k = 0; k < kRuns; ++k) {
            // A pointer is captured by value because k changes while threads run; runs is never
            // resized, so it stays valid.
            digest_run* run = &runs[k];
            pool.addThread([run] {
                for (size_t i = run->first; i < run->end; ++i)
                    cram_digest_reference(&(*run->jobs)[i], run->ref);
            });
        }
        // Workers must be finished here, as the code below reads their jobs and deletes their
        // clones.
        pool.shutdown();
    }
    int rc = 0;
    for (size_t i = 0; i < n && rc == 0; ++i) {
        sam_hdr_line* line = sq_line(hdr, (*fd->refs)[i].name);
        if (!line) {
            rc = -1;
            break;
        }
        if (sam_hdr_line_tag(hdr, line, "M5", nullptr))
            continue;
        // A job still at 0 whose line lacks M5 is computed now, on the calling thread.
        if (jobs[i].status == 0)
            cram_digest_reference(&jobs[i], nullptr);
        if (jobs[i].status < 0 || sam_hdr_set_tags(hdr, line, "M5", jobs[i].digest, nullptr) < 0)
            rc = -1;
    }
    for (digest_run& run : runs)
        if (run.ref) {
            // Fetched first because reader is a member of the clone deleted below. Failures above
            // leave the loop without returning, so clones are freed then too.
            FAHandle* reader = run.ref->reader;
            dropCramRefCache(reader);
            delete run.ref;
        }
    return rc;
}
