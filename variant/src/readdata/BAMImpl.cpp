#include "readdata/BAMImpl.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/Assert.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/redact.h"
#include "readdata/BamIndex.h"
#include "readdata/bam_record.h"
#include "readdata/BGZFHandle.h"

namespace {

const char kBamMagic[4] = {'B', 'A', 'M', 1};

// Header texts and names grow as their bytes arrive, so a corrupt length
// costs no more memory than the file holds.
constexpr size_t kHeaderStep = 1 << 20;
constexpr int32_t kRecordStep = 1 << 26;

// What comes before a record's variable part: its block_size field, then
// the fixed fields that block_size counts.
constexpr int kBlockSizeField = 4;
constexpr int kRecordPrefix = kBlockSizeField + BAM_CORE_SIZE;

void freeHeader(bam_hdr_t* h)
{
    bam_hdr_destroy(h);
    std::free(h);
}

// Smallest power of two >= n, or n itself when that would not fit an int32.
int32_t roundCapacity(int32_t n)
{
    uint64_t c = 1;
    while (c < static_cast<uint64_t>(n))
        c <<= 1;
    return c > static_cast<uint64_t>(INT32_MAX) ? n : static_cast<int32_t>(c);
}

} // namespace

BAMImpl::FetchState::~FetchState() = default;

BAMImpl::BAMImpl(const char* path) : BAMHandle(path, "BAM") {}

BAMImpl::BAMImpl(IOHandle* stream, const char* path) : BAMHandle(stream, path, "BAM") {}

BAMImpl::~BAMImpl()
{
    if (ownsHeader)
        freeHeader(header_);
    header_ = nullptr;
    // Nothing can report here; writers close before they go and check it.
    (void)close();
    delete bgzf;
    bgzf = nullptr;
}

int BAMImpl::copyStreamError()
{
    if (bgzf)
        setError(static_cast<uint32_t>(bgzf->error()), bgzf->strerror());
    return -1;
}

int BAMImpl::fail(uint32_t code, const char* message)
{
    setError(code, message);
    return -1;
}

void BAMImpl::open(const char* mode)
{
    IOHandle* io = stream_;
    stream_ = nullptr;
    if (!io) {
        io = openIOHandle(path_.c_str(), mode);
        if (!io)
            throw RuntimeError(
                ERRMSG_FORMAT("Failed to open %s: %s\n", path_.c_str(), std::strerror(errno)));
    }
    delete bgzf;
    bgzf = new BGZFHandle(io, compressionLevelFromMode(mode));
    // A file cut at a block boundary reads as whole but lacks its last
    // records; say so, as samtools does.
    if (!bgzf->writeMode() && bgzf->hasEofBlock() == 0)
        std::fprintf(stderr, "Warning: EOF marker is absent in %s. The input is probably truncated\n",
                     redactCredentials(path_).c_str());
}

int BAMImpl::close()
{
    if (!bgzf)
        return 0;
    if (bgzf->close() < 0)
        return copyStreamError();
    delete bgzf;
    bgzf = nullptr;
    return 0;
}

BAMHandle* BAMImpl::reopen()
{
    if (!bgzf)
        return nullptr;
    IOHandle* d = bgzf->dup();
    if (!d || d->error()) {
        std::string why = d ? d->strerror() : bgzf->strerror();
        delete d;
        throw RuntimeError(ERRMSG_FORMAT("Failed to re-open %s: %s\n", path_.c_str(), why.c_str()));
    }
    BAMImpl* h = new BAMImpl(path_.c_str());
    h->bgzf = static_cast<BGZFHandle*>(d);
    h->index_ = index_;
    h->ownsIndex_ = false;
    // Borrowed: records are checked against the contigs in every copy.
    h->header_ = header_;
    h->ownsHeader = false;
    h->reference_ = reference_;
    h->statsParent_ = &stats_;
    return h;
}

void BAMImpl::setParallelFlush(thread_coop* pool, IOHandle::BlockCallback blockCallback,
                               void* userData, IOHandle::BudgetFunc budget)
{
    if (bgzf)
        bgzf->setParallelFlush(pool, blockCallback, userData, budget);
}

std::shared_ptr<BAMHandle::FetchState> BAMImpl::newFetchState()
{
    return std::make_shared<BAMImpl::FetchState>(this);
}

int BAMImpl::readExact(void* buf, size_t n)
{
    int64_t got = bgzf->read(buf, n);
    if (got < 0)
        return copyStreamError();
    if (static_cast<size_t>(got) != n)
        return fail(BAM_ERR_TRUNCATED, "corrupted or truncated");
    return 0;
}

int BAMImpl::readGrowing(char** out, size_t n)
{
    // n bytes plus a NUL, grown as the bytes arrive: a length beyond the end
    // of the file fails on the read before it costs memory.
    size_t have = 0;
    char* buf = static_cast<char*>(std::malloc(std::min(n, kHeaderStep) + 1));
    if (!buf)
        return fail(ENOMEM, std::strerror(ENOMEM));
    *out = buf;
    while (have < n) {
        size_t step = std::min(n - have, kHeaderStep);
        if (have) {
            buf = static_cast<char*>(std::realloc(*out, have + step + 1));
            if (!buf)
                return fail(ENOMEM, std::strerror(ENOMEM));
            *out = buf;
        }
        if (readExact(buf + have, step) < 0)
            return -1;
        have += step;
    }
    buf[n] = '\0';
    return 0;
}

int BAMImpl::readHeader()
{
    if (!bgzf)
        return fail(EBADF, std::strerror(EBADF));
    if (bgzf->seek(0, SEEK_SET) < 0)
        return copyStreamError();
    char magic[4];
    int64_t got = bgzf->read(magic, 4);
    if (got < 0)
        return copyStreamError();
    if (got != 4 || std::memcmp(magic, kBamMagic, 4) != 0)
        return fail(BAM_ERR_HEADER, "Invalid BAM header");

    bam_hdr_t* h = static_cast<bam_hdr_t*>(std::calloc(1, sizeof(bam_hdr_t)));
    if (!h)
        return fail(ENOMEM, std::strerror(ENOMEM));
    auto bad = [&](int r) {
        freeHeader(h);
        return r;
    };

    uint32_t lText;
    if (readExact(&lText, 4) < 0)
        return bad(-1);
    if (readGrowing(&h->text, lText) < 0)
        return bad(-1);
    h->l_text = lText;

    int32_t nRef;
    if (readExact(&nRef, 4) < 0)
        return bad(-1);
    if (nRef < 0)
        return bad(fail(BAM_ERR_HEADER, "Invalid BAM header"));
    int32_t cap = 0;
    for (int32_t i = 0; i < nRef; ++i) {
        if (i == cap) {
            cap = cap ? (cap > nRef / 2 ? nRef : cap * 2) : std::min(nRef, 1024);
            char** names =
                static_cast<char**>(std::realloc(h->target_name, sizeof(char*) * size_t(cap)));
            if (names)
                h->target_name = names;
            uint32_t* lens =
                static_cast<uint32_t*>(std::realloc(h->target_len, sizeof(uint32_t) * size_t(cap)));
            if (lens)
                h->target_len = lens;
            if (!names || !lens)
                return bad(fail(ENOMEM, std::strerror(ENOMEM)));
        }
        int32_t lName;
        if (readExact(&lName, 4) < 0)
            return bad(-1);
        // A name holds at least its NUL.
        if (lName < 1)
            return bad(fail(BAM_ERR_HEADER, "Invalid BAM header"));
        h->target_len[i] = 0;
        h->target_name[i] = nullptr;
        h->n_targets = i + 1;
        if (readGrowing(&h->target_name[i], size_t(lName)) < 0)
            return bad(-1);
        char* name = h->target_name[i];
        if (name[lName - 1] != '\0')
            return bad(fail(BAM_ERR_HEADER, "Invalid BAM header"));
        if (readExact(&h->target_len[i], 4) < 0)
            return bad(-1);
    }
    h->n_targets = nRef;
    if (bgzf->error())
        return bad(copyStreamError());

    if (ownsHeader)
        freeHeader(header_);
    header_ = h;
    ownsHeader = true;
    return 0;
}

int BAMImpl::writeHeader()
{
    VASSERT(header_);
    if (!bgzf)
        return fail(EBADF, std::strerror(EBADF));
    const bam_hdr_t* h = header_;
    bool ok = true;
    auto put = [&](const void* bytes, size_t n) {
        ok = ok && bgzf->write(bytes, n) == static_cast<int64_t>(n);
    };
    put(kBamMagic, 4);
    uint32_t lText = h->l_text;
    put(&lText, 4);
    if (lText)
        put(h->text, lText);
    int32_t n = h->n_targets;
    put(&n, 4);
    for (int32_t i = 0; i < n && ok; ++i) {
        const char* name = h->target_name[i];
        int32_t lName = static_cast<int32_t>(std::strlen(name)) + 1;
        put(&lName, 4);
        put(name, size_t(lName));
        put(&h->target_len[i], 4);
    }
    // The first record starts a new block.
    if (!ok || bgzf->flush() < 0)
        return copyStreamError();
    return 0;
}

int BAMImpl::skipHeader()
{
    bam_hdr_t* kept = header_;
    bool keptOwned = ownsHeader;
    header_ = nullptr;
    ownsHeader = false;
    int r = readHeader();
    if (header_)
        freeHeader(header_);
    header_ = kept;
    ownsHeader = keptOwned;
    return r;
}

int BAMImpl::seekNoCoor()
{
    unplacedRead_ = -1;
    BamIndex* bai = dynamic_cast<BamIndex*>(index_);
    if (!bai || !bgzf)
        return -1;
    auto [offset, exact] = BamIndex::unmappedOffset(*bai, 0);
    if (exact && offset < 0) {
        if (skipHeader() < 0)
            return -1;
        unplacedRead_ = 0;
        return 0;
    }
    if (!exact) {
        if (bgzf->seek(offset, SEEK_SET) < 0)
            return copyStreamError();
        bam1_t* r = bam1_init();
        if (!r)
            return fail(ENOMEM, std::strerror(ENOMEM));
        for (;;) {
            offset = tell();
            if (readRecord(r) <= 0 || r->core.tid < 0)
                break;
        }
        bam1_destroy(r);
        if (errorCode())
            return -1;
    }
    if (bgzf->seek(offset, SEEK_SET) < 0)
        return copyStreamError();
    unplacedRead_ = 0;
    return 0;
}

int BAMImpl::endOfUnplaced()
{
    // A file cut at a block boundary inside the tail reads as whole: only
    // the index knows how many unplaced reads there were.
    const auto* bai = dynamic_cast<const BamIndex*>(index_);
    const uint64_t read = static_cast<uint64_t>(unplacedRead_);
    unplacedRead_ = -1;
    if (!bai || read >= bai->n_no_coor)
        return 0;
    const std::string why = "the file ends after " + std::to_string(read) + " of the " +
                            std::to_string(bai->n_no_coor) + " unplaced reads its index " +
                            (bai->indexFile.empty() ? "" : bai->indexFile + " ") +
                            "lists; it is probably truncated";
    return fail(BAM_ERR_TRUNCATED, why.c_str());
}

int BAMImpl::readRecord(bam1_t*& rec)
{
    if (!bgzf)
        return fail(EBADF, std::strerror(EBADF));
    if (!rec) {
        rec = bam1_init();
        if (!rec)
            return fail(ENOMEM, std::strerror(ENOMEM));
    }
    int32_t blockSize;
    static_assert(sizeof blockSize == kBlockSizeField);
    bam1_core_t core;
    static_assert(sizeof core == BAM_CORE_SIZE);
    // A record that lies whole in the current block, as nearly all do, is
    // read in place: its data then costs one copy.
    const uint8_t* inBlock = nullptr;
    if (const uint8_t* p = bgzf->peekInline(kRecordPrefix)) {
        std::memcpy(&blockSize, p, kBlockSizeField);
        if (blockSize >= BAM_CORE_SIZE + 2 &&
            bgzf->peekInline(size_t{kBlockSizeField} + static_cast<size_t>(blockSize))) {
            std::memcpy(&core, p + kBlockSizeField, BAM_CORE_SIZE);
            inBlock = p + kRecordPrefix;
            bgzf->skipInline(kRecordPrefix);
        }
    }
    int64_t got;
    if (!inBlock) {
        // The block size and the fixed part in one read: every record has both.
        uint8_t prefix[kRecordPrefix];
        got = bgzf->readInline(prefix, kRecordPrefix);
        if (got == 0)
            return unplacedRead_ >= 0 ? endOfUnplaced() : 0;
        if (got < 0 && bgzf->inputError())
            return fail(BAM_ERR_INPUT, bgzf->strerror());
        if (got != kRecordPrefix)
            return fail(BAM_ERR_TRUNCATED, "corrupted or truncated");
        std::memcpy(&blockSize, prefix, kBlockSizeField);
        // The fixed part and at least a one-letter name with its NUL.
        if (blockSize < BAM_CORE_SIZE + 2)
            return fail(BAM_ERR_TRUNCATED, "corrupted or truncated");
        std::memcpy(&core, prefix + kBlockSizeField, BAM_CORE_SIZE);
    }
    if (core.l_qname < 2)
        return fail(BAM_ERR_QNAME, "empty query name");

    const int32_t dataLen = blockSize - BAM_CORE_SIZE;
    // The parts the fixed fields announce must fit the block.
    const int64_t fixed = int64_t(core.l_qname) + 4 * int64_t(core.n_cigar) +
                          int64_t(core.l_qseq) + (int64_t(core.l_qseq) + 1) / 2;
    if (core.l_qseq < 0 || fixed > dataLen)
        return fail(BAM_ERR_TRUNCATED, "corrupted or truncated");

    if (inBlock) {
        if (rec->m_data < dataLen) {
            const int32_t cap = roundCapacity(dataLen);
            uint8_t* d = static_cast<uint8_t*>(std::realloc(rec->data, size_t(cap)));
            if (!d)
                return fail(ENOMEM, std::strerror(ENOMEM));
            rec->data = d;
            rec->m_data = cap;
        }
        std::memcpy(rec->data, inBlock, size_t(dataLen));
        bgzf->skipInline(size_t(dataLen));
    }
    // A length beyond the file must fail on the read before it costs memory:
    // large blocks grow as their bytes arrive.
    int32_t have = inBlock ? dataLen : 0;
    while (have < dataLen) {
        const int32_t step = std::min(dataLen - have, kRecordStep);
        if (rec->m_data < have + step) {
            int32_t cap = have + step == dataLen ? roundCapacity(dataLen) : have + step;
            uint8_t* d = static_cast<uint8_t*>(std::realloc(rec->data, size_t(cap)));
            if (!d)
                return fail(ENOMEM, std::strerror(ENOMEM));
            rec->data = d;
            rec->m_data = cap;
        }
        got = bgzf->readInline(rec->data + have, size_t(step));
        if (got < 0 && bgzf->inputError()) {
            rec->data_len = 0;
            return fail(BAM_ERR_INPUT, bgzf->strerror());
        }
        if (got != step) {
            rec->data_len = 0;
            return fail(BAM_ERR_TRUNCATED, "corrupted or truncated");
        }
        have += step;
    }
    rec->core = core;
    rec->data_len = dataLen;
    rec->l_aux = static_cast<int32_t>(dataLen - fixed);
    // Checked in the block when the record came from there: the fresh copy
    // would make the loads wait for its stores.
    const uint8_t* data = inBlock ? inBlock : rec->data;
    // The name is a C string for everyone who prints or compares it.
    if (data[core.l_qname - 1] != '\0')
        return fail(BAM_ERR_TRUNCATED, "corrupted or truncated");
    // One look at a single-block CIGAR (most reads) gives both spans.
    int32_t qlen = core.l_qseq;
    if (core.n_cigar == 1) {
        uint32_t w;
        std::memcpy(&w, data + core.l_qname, sizeof w);
        const uint32_t t = bam_cigar_type(bam_cigar_op(w));
        const int64_t e = int64_t(core.pos) + ((t & 2) ? bam_cigar_oplen(w) : 0);
        rec->end = static_cast<int32_t>(std::min<int64_t>(e, INT32_MAX));
        qlen = (t & 1) ? static_cast<int32_t>(bam_cigar_oplen(w)) : 0;
    } else {
        rec->end = bam1_calc_end(rec);
        if (core.n_cigar)
            qlen = bam1_cigar_qlen(rec, bam1_cigar(rec));
    }

    if (core.tid < -1 || (header_ && core.tid >= header_->n_targets)) {
        std::fprintf(stderr, "Corrupt bam: read %s has out of bound tid %d in bam file %s\n",
                     bam1_qname(rec), core.tid, redactCredentials(path_).c_str());
        return fail(BAM_ERR_TID, "out of bound tid");
    }
    // A record placed on a contig lies on it; only an unmapped one may lack
    // a position.
    if (core.tid >= 0 && (core.pos < -1 || (core.pos < 0 && !(core.flag & BAM_FUNMAP)) ||
                          (header_ && core.pos >= 0 &&
                           static_cast<uint32_t>(core.pos) >= header_->target_len[core.tid]))) {
        const std::string why =
            "read " + std::string(bam1_qname(rec)) + " has position " +
            std::to_string(int64_t(core.pos) + 1) + " outside contig " +
            (header_ ? std::string(header_->target_name[core.tid]) : std::to_string(core.tid));
        return fail(BAM_ERR_POS, why.c_str());
    }
    // What samtools refuses to read must not pass through into an output.
    if (core.n_cigar && core.l_qseq > 0 && qlen != core.l_qseq) {
        const std::string why =
            "read " + std::string(bam1_qname(rec)) + ": CIGAR and query sequence lengths differ";
        return fail(BAM_ERR_CIGAR, why.c_str());
    }
    if (unplacedRead_ >= 0 && core.tid < 0)
        ++unplacedRead_;
    return blockSize + kBlockSizeField;
}

int BAMImpl::writeRaw(const bam1_t* rec, int32_t length, const uint8_t* data)
{
    const bam1_core_t& c = rec->core;
    if (c.l_qname < 2)
        return fail(BAM_ERR_QNAME, "output empty query name");
    uint32_t prefix[kRecordPrefix / 4];
    static_assert(sizeof prefix == kRecordPrefix);
    prefix[0] = static_cast<uint32_t>(length) + BAM_CORE_SIZE;
    prefix[1] = static_cast<uint32_t>(c.tid);
    prefix[2] = static_cast<uint32_t>(c.pos);
    prefix[3] = uint32_t(c.bin) << 16 | uint32_t(c.mapq) << 8 | c.l_qname;
    prefix[4] = uint32_t(c.flag) << 16 | c.n_cigar;
    prefix[5] = static_cast<uint32_t>(c.l_qseq);
    prefix[6] = static_cast<uint32_t>(c.mtid);
    prefix[7] = static_cast<uint32_t>(c.mpos);
    prefix[8] = static_cast<uint32_t>(c.isize);
    if (!bgzf || bgzf->flushTry(length + kRecordPrefix) < 0)
        return -1;
    if (bgzf->write(prefix, sizeof prefix) != static_cast<int64_t>(sizeof prefix) ||
        (length && bgzf->write(data, size_t(length)) != length) || bgzf->error())
        return -1;
    return length + kRecordPrefix;
}

int BAMImpl::writeRecord(const bam1_t* rec)
{
    int r = writeRaw(rec, rec->data_len, rec->data);
    if (r < 0 && !(rec->core.l_qname < 2)) {
        if (bgzf)
            copyStreamError();
        else
            fail(EBADF, std::strerror(EBADF));
    }
    return r;
}

int64_t BAMImpl::tell()
{
    if (!bgzf)
        return 0;
    return bgzf->writeMode() ? bgzf->seek(0, SEEK_CUR) : bgzf->readTell();
}

int BAMImpl::seek(int64_t offset)
{
    unplacedRead_ = -1;
    if (!bgzf || bgzf->seek(offset, SEEK_SET) < 0) {
        if (bgzf)
            copyStreamError();
        return -1;
    }
    return 0;
}

int BAMImpl::flush(int)
{
    if (!bgzf)
        return 0;
    if (bgzf->flush() < 0)
        return copyStreamError();
    return 0;
}

void BAMImpl::setIndex(BamIndexBase* index)
{
    BAMHandle::setIndex(index);
    const auto* bai = dynamic_cast<const BamIndex*>(index);
    const int64_t dataTime = bgzf ? bgzf->mtime() : -1;
    if (bai && bai->indexTime >= 0 && dataTime >= 0 && bai->indexTime < dataTime)
        std::fprintf(stderr, "Warning: the index file %s is older than the data file %s\n",
                     redactCredentials(bai->indexFile).c_str(), redactCredentials(path_).c_str());
    if (dynamic_cast<BamIndex*>(index) && !BamIndex::checkContigLengths(header_))
        throw RuntimeError(ERRMSG_FORMAT(
            "Failed to create bam index for BAM file %s, contig length out of range\n",
            path_.c_str()));
    if (bai && !bai->indexFile.empty())
        checkIndexReachesLastPlacedRead(*bai);
}

void BAMImpl::checkIndexReachesLastPlacedRead(const BamIndex& bai)
{
    // An index made before reads were added (or for an empty file) reaches
    // none of them: every window past its end would come back empty without
    // a word. The probe reads on a second handle, so that a read that fails
    // leaves this one as it was, for the reads themselves to report.
    if (!bgzf || bgzf->writeMode())
        return;
    std::unique_ptr<BAMHandle> probe(reopen());
    if (!probe || (header_ ? probe->skipHeader() : probe->readHeader()) < 0)
        return;
    const int64_t end = BamIndex::unmappedOffset(bai, 0).first;
    bam1_t* r = nullptr;
    bool placed = false;
    if ((end <= probe->tell() || probe->seek(end) == 0) && probe->readRecord(r) > 0)
        placed = r->core.tid >= 0;
    bam1_destroy(r);
    if (placed)
        throw RuntimeError(ERRMSG_FORMAT(
            "The index %s of %s ends before its last placed read; the index is stale\n",
            bai.indexFile.c_str(), path_.c_str()));
}

int64_t BAMImpl::countReads()
{
    BamIndex* bai = dynamic_cast<BamIndex*>(index_);
    return bai ? bai->countReads() : 0;
}

int BAMImpl::reserve(int n)
{
    int r = bgzf ? bgzf->flushTry(n) : -1;
    if (r < 0)
        throw RuntimeError(ERRMSG_FORMAT("Failed to write to %s: %s\n", path_.c_str(),
                                         bgzf ? bgzf->strerror() : std::strerror(EBADF)));
    return r;
}
