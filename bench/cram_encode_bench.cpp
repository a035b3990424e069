// CRAM encoding of a whole BAM file with the given number of threads:
// records read with our BAM reader (with more than one thread, on a thread
// of their own), put into containers, the containers encoded as jobs on a
// pool of the other threads and written in file order, their compression
// seeded as the CRAM writers seed it. The script times it beside samtools.
//   cram_encode_bench IN.bam REF.fa OUT.cram THREADS [VERSION]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// The BAM input in batches of records: read ahead on a thread of their own,
// or on the calling thread.
class Reader {
public:
    Reader(BAMHandle* in, bool ahead) : in_(in)
    {
        for (Batch& b : batches_)
            free_.push_back(&b);
        if (ahead)
            thread_ = std::thread([this] {
                // Batches until an empty one, which marks the end.
                for (bool more = true; more;) {
                    Batch* b = take(free_);
                    more = fill(b) || b->n;
                    give(full_, b);
                }
            });
    }
    ~Reader()
    {
        if (thread_.joinable())
            thread_.join();
        for (Batch& b : batches_)
            for (bam1_t* r : b.recs)
                bam1_destroy(r);
    }
    // The next batch (empty at the end), and back once its records are put.
    struct Batch {
        std::vector<bam1_t*> recs = std::vector<bam1_t*>(4096, nullptr);
        size_t n = 0;
    };
    Batch* next()
    {
        if (thread_.joinable())
            return take(full_);
        Batch* b = take(free_);
        fill(b);
        return b;
    }
    void done(Batch* b) { give(free_, b); }

private:
    bool fill(Batch* b)
    {
        b->n = 0;
        while (b->n < b->recs.size()) {
            const int got = in_->readRecord(b->recs[b->n]);
            if (got < 0)
                die("cannot read a record");
            if (got == 0)
                return false;
            ++b->n;
        }
        return true;
    }
    Batch* take(std::deque<Batch*>& from)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return !from.empty(); });
        Batch* b = from.front();
        from.pop_front();
        return b;
    }
    void give(std::deque<Batch*>& to, Batch* b)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            to.push_back(b);
        }
        cv_.notify_all();
    }

    BAMHandle* in_;
    Batch batches_[4];
    std::deque<Batch*> free_, full_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::thread thread_;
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
    // Reading starts while the header and its digests are written.
    Reader reader(in.get(), threads > 1);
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

    // The reader counts as one of the threads, as samtools' -@ threads
    // share its decompression and its encoding.
    const int workers = threads > 1 ? threads - 1 : 1;
    thread_coop pool;
    for (int i = 0; i < workers; ++i)
        pool.addThread();
    // As the writers do: containers are encoded with new trial records until
    // one carries its trials to the file; every later one starts from them.
    // Here the first ones are jobs like the rest: containers ended meanwhile
    // wait, unsubmitted, for the outcome.
    std::deque<std::unique_ptr<Job>> queue;
    bool carried = false;
    Job* trying = nullptr;  // a fresh job whose trials may be carried
    auto submit = [&](Job* j) {
        if (carried)
            cram_api_load_stats(fd, j->c);
        else
            trying = j;
        j->done = pool.submit([fd, j] { j->rc = cram_api_encode_container(fd, j->c); });
    };
    // Learns whether the trying job's trials carry, once it is done (wait:
    // waits for it), and submits the containers that waited for it.
    auto settle = [&](bool wait) {
        while (trying && (wait || trying->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready)) {
            trying->done.wait();
            carried = trying->rc == 0 && cram_api_save_stats(fd, trying->c, 0) == 0;
            trying = nullptr;
            for (auto& j : queue)
                if (!j->done.valid() && (carried || !trying))
                    submit(j.get());
        }
    };
    auto writeOldest = [&] {
        if (!queue.front()->done.valid())
            settle(true);
        std::unique_ptr<Job> j = std::move(queue.front());
        queue.pop_front();
        if (j.get() == trying)
            settle(true);
        j->done.get();
        if (j->rc != 0 || cram_api_write_container(fd, j->c, 1) != 0)
            die("cannot encode or write a container");
        cram_api_free_container(j->c);
    };
    auto end = [&] {
        cram_container* c = cram_api_current_container(fd);
        if (!c)
            return;
        if (cram_api_next_slice(fd, c) != 0)
            die("cannot load the reference span");
        cram_api_detach_container(fd);
        auto j = std::make_unique<Job>();
        j->c = c;
        if (carried || !trying)
            submit(j.get());
        queue.push_back(std::move(j));
        settle(false);
        while (queue.size() > static_cast<size_t>(2 * workers + 2))
            writeOldest();
    };
    int tid = -2;
    for (Reader::Batch* b; (b = reader.next())->n;) {
        for (size_t i = 0; i < b->n; ++i) {
            const bam1_t* r = b->recs[i];
            cram_container* c = cram_api_current_container(fd);
            if (c && (cram_api_container_full(c) || r->core.tid != tid))
                end();
            tid = r->core.tid;
            if (cram_api_put_record(fd, r) != 0)
                die("cannot put a record");
        }
        reader.done(b);
    }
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
