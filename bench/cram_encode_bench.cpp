// CRAM encoding of a whole BAM file: records read with our BAM reader, put
// into containers, the containers encoded as jobs on a pool of the given
// size and written in file order, their compression seeded as the CRAM
// writers seed it. The script times it beside samtools.
//   cram_encode_bench IN.bam REF.fa OUT.cram THREADS [VERSION]
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <string>

#include "base/coop.h"
#include "readdata/BAMHandle.h"
#include "readdata/FAHandle.h"
#include "readdata/bam_record.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/cram_api.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/sam_header.h"

namespace {

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "cram_encode_bench: %s\n", what);
    std::exit(1);
}

struct Job {
    cram_container* c;
    std::future<void> done;
    int rc = -1;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5)
        die("usage: cram_encode_bench IN.bam REF.fa OUT.cram THREADS [VERSION]");
    const int threads = std::atoi(argv[4]);
    std::unique_ptr<BAMHandle> in(BAMHandle::create(argv[1], nullptr, false));
    if (in->readHeader() != 0)
        die("cannot read the BAM header");
    std::unique_ptr<FAHandle> fa = FAHandle::open(argv[2]);
    cram_file* fd = cram_open(argv[3], "wb");
    if (!fd)
        die("cannot open the output");
    if (argc > 5 && cram_set_option(fd, CRAM_OPT_VERSION, argv[5]) != 0)
        die("bad version");
    const bam_hdr_t* h = in->header();
    if (cram_set_header(fd, sam_hdr_parse_text(h->text, h->l_text)) != 0)
        die("bad header");
    fd->refs->provider = getCramRef(fa.get());
    if (cram_write_SAM_hdr(fd, fd->header) != 0)
        die("cannot write the header");

    thread_coop pool;
    for (int i = 0; i < threads; ++i)
        pool.addThread();
    std::deque<std::unique_ptr<Job>> queue;
    auto writeOldest = [&] {
        std::unique_ptr<Job> j = std::move(queue.front());
        queue.pop_front();
        j->done.get();
        if (j->rc != 0 || cram_api_write_container(fd, j->c, 1) != 0)
            die("cannot encode or write a container");
        cram_api_free_container(j->c);
    };
    bool carried = false;
    auto end = [&] {
        cram_container* c = cram_api_current_container(fd);
        if (!c)
            return;
        if (cram_api_next_slice(fd, c) != 0)
            die("cannot load the reference span");
        cram_api_detach_container(fd);
        auto j = std::make_unique<Job>();
        j->c = c;
        Job* raw = j.get();
        if (carried) {
            cram_api_load_stats(fd, c);
            j->done = pool.submit([fd, raw] { raw->rc = cram_api_encode_container(fd, raw->c); });
        } else {
            // As the writers do: containers are encoded here until one
            // carries its compression trials to the file; every later one
            // starts from them, on the pool.
            raw->rc = cram_api_encode_container(fd, c);
            carried = raw->rc == 0 && cram_api_save_stats(fd, c, 0) == 0;
            std::promise<void> done;
            done.set_value();
            j->done = done.get_future();
        }
        queue.push_back(std::move(j));
        while (queue.size() > static_cast<size_t>(2 * threads + 2))
            writeOldest();
    };
    bam1_t* r = nullptr;
    int tid = -2;
    while (in->readRecord(r) > 0) {
        cram_container* c = cram_api_current_container(fd);
        if (c && (cram_api_container_full(c) || r->core.tid != tid))
            end();
        tid = r->core.tid;
        if (cram_api_put_record(fd, r) != 0)
            die("cannot put a record");
    }
    bam1_destroy(r);
    end();
    while (!queue.empty())
        writeOldest();
    pool.shutdown();
    if (cram_close_file(fd) != 0)
        die("cannot close the output");
    dropCramRefCache(fa.get());
    fa->release();
    return 0;
}
