/*
 * Selects reads by name against include and exclude sets, which parse() and addNameFiles() fill
 * before apply() consults them for each read. Names from text files and literals go into an
 * in-memory hash set, while a ".db" path becomes an LMDB set that is queried in place. The sets
 * belong to the filter that loaded them; clones borrow the same pointers. LMDB writes run in
 * transactions that are repeated from the start after the map has been enlarged.
 */
#include "readdata/ReadNameFilter.h"

#include <lmdb.h>

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "base/Exception.h"
#include "base/RunFiles.h"
#include "base/errmsg.h"
#include "base/text.h"
#include "readdata/IOHandle.h"
#include "readdata/Read.h"

REGISTER_READ_FILTER(ReadNameFilter, "ReadNameFilter", "_hidden");

namespace {

// Where an LMDB call sits in this file, for the failure line.
struct MdbSite {
    int line;
    const char* text;
};

// Cuts the compiled path down to the part from "variant/src/" and drops the extension, so
// "/build/variant/src/readdata/X.cpp" prints as "variant/src/readdata/X" whatever the build
// directory. A dot inside a directory name is not taken for an extension.
std::string sourceStem()
{
    std::string src = __FILE__;
    size_t at = src.find("variant/src/");
    if (at != std::string::npos)
        src.erase(0, at);
    size_t dot = src.rfind('.');
    if (dot != std::string::npos && dot > src.rfind('/'))
        src.erase(dot);
    return src;
}

void mdbReport(const MdbSite& site, int rc)
{
    std::fprintf(stderr, "%s:%d: %s: %s\n", sourceStem().c_str(), site.line, site.text,
                 mdb_strerror(rc));
}

// The in-memory set among sets, added when there is none: all text lists
// and literal names of one kind share it.
StringSetBase* memorySet(std::vector<StringSetBase*>& sets)
{
    for (StringSetBase* s : sets)
        if (dynamic_cast<StringHashSet*>(s))
            return s;
    sets.push_back(new StringHashSet());
    return sets.back();
}

[[noreturn]] void mdbFailed() { throw RuntimeError(ERRMSG_FORMAT("mdb failed")); }

[[noreturn]] void mdbFail(const MdbSite& site, int rc)
{
    mdbReport(site, rc);
    mdbFailed();
}

} // namespace

// Records the call's line and text in site, then makes the call.
#define MDB_CALL(site, call) ((site) = MdbSite{__LINE__, #call}, (call))
// Makes the call; a failure is reported and thrown.
#define MDB_CHECK(call)                                          \
    do {                                                         \
        int mdb_rc_ = (call);                                    \
        if (mdb_rc_ != 0)                                        \
            mdbFail(MdbSite{__LINE__, #call}, mdb_rc_);          \
    } while (0)

StringSetBase::~StringSetBase() = default;

void StringSetBase::insertMany(const std::vector<std::string>& names)
{
    for (const std::string& n : names)
        insert(n.c_str());
}

// Reads line by line and hands names over in batches, so a set that overrides insertMany() can
// store each batch at once. Batches inserted before a read failure stay in the set even though the
// result is false.
bool StringSetBase::loadFile(const char* path)
{
    struct Closer {
        // Read failures show in read_until's result, checked below.
        void operator()(IOHandle* h) const { (void)ioh_close(h); }
    };
    std::unique_ptr<IOHandle, Closer> in(openIOHandle(path, "r"));
    if (!in)
        return false;
    constexpr size_t kBuf = 65536;
    constexpr size_t kBatch = 65536; // names per insertMany
    std::unique_ptr<char[]> buf(new char[kBuf]);
    std::vector<std::string> batch;
    int64_t n;
    bool first = true;
    while ((n = in->read_until(buf.get(), kBuf - 1, '\n')) > 0) {
        char* b = buf.get();
        // A byte-order mark from a Windows editor would join the first name.
        if (first) {
            // The mark is skipped only on the first read. With a three-byte mark, a first line of
            // 9 bytes leaves n at 6; if the mark was all there was, n becomes 0 and b[0] must not
            // be examined.
            const size_t mark = byteOrderMarkLength(std::string_view(b, static_cast<size_t>(n)));
            b += mark;
            n -= static_cast<int64_t>(mark);
        }
        first = false;
        if (n == 0)
            continue;
        // Tested before trimming, so only a '#' in the first column makes a comment; an indented
        // one is taken as part of a name.
        if (b[0] == '#')
            continue;
        auto space = [](char c) {
            return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
        };
        int64_t s = 0, e = n;
        while (s < e && space(b[s]))
            ++s;
        while (e > s && space(b[e - 1]))
            --e;
        // The text is copied because the next read overwrites buf.
        batch.emplace_back(b + s, static_cast<size_t>(e - s));
        if (batch.size() == kBatch) {
            insertMany(batch);
            batch.clear();
        }
    }
    if (n < 0) {
        // A read failure would leave the set short of names.
        int e = in->error();
        in.reset();
        errno = e ? e : EIO;
        return false;
    }
    insertMany(batch);
    return true;
}

StringHashSet::StringHashSet() { index_.max_load_factor(1.0f); }

StringHashSet::~StringHashSet()
{
    for (char* b : blocks_)
        delete[] b;
}

bool StringHashSet::contains(const char* name) const { return index_.find(name) != index_.end(); }

// Returns true for a name already present as well; checking first keeps duplicates from using
// block space.
bool StringHashSet::insert(const char* name)
{
    if (index_.find(name) != index_.end())
        return true;
    const size_t n = std::strlen(name) + 1;
    char* dst;
    if (n > static_cast<size_t>(blockSize)) {
        // Too long for any block: it gets its own allocation, freed with the
        // blocks; the current block stays open for the names that follow.
        dst = new char[n];
        blocks_.push_back(dst);
    } else {
        // A name is never split over two blocks. With used_ at 1048570, a 9-character name needs
        // 10 bytes and would end at 1048580, past the 1048576 of a block, so a new block starts
        // and the last 6 bytes stay unused.
        if (!current_ || static_cast<size_t>(used_) + n > static_cast<size_t>(blockSize)) {
            current_ = new char[blockSize];
            blocks_.push_back(current_);
            used_ = 0;
        }
        dst = current_ + used_;
        used_ += static_cast<int>(n);
    }
    // The copy must come before the index insertion, which hashes the text found at dst. The index
    // keeps that pointer, so it must point into storage owned by the set and not at the caller's
    // name.
    std::memcpy(dst, name, n);
    index_.insert(dst);
    return true;
}

namespace {

// A read-only map reaches past the end of a cut-short file: touching those
// pages raises SIGBUS or reads zeros, so the file must hold every used page.
void requireWholeFile(MDB_env* env, const std::string& filename)
{
    MDB_envinfo info;
    MDB_stat st;
    MDB_CHECK(mdb_env_info(env, &info));
    MDB_CHECK(mdb_env_stat(env, &st));
    struct stat fs;
    if (::stat(filename.c_str(), &fs) != 0)
        throw RuntimeError(ERRMSG_FORMAT("Failed to stat file %s, %s\n", filename.c_str(), std::strerror(errno)));
    // Page numbers start at 0, hence the +1: a last used page of 9 with 4096-byte pages needs
    // 40960 bytes.
    const uint64_t need = (static_cast<uint64_t>(info.me_last_pgno) + 1) * st.ms_psize;
    if (static_cast<uint64_t>(fs.st_size) < need)
        throw RuntimeError(ERRMSG_FORMAT("Read name database %s is truncated: %llu bytes, its pages need %llu\n",
                                         filename.c_str(), static_cast<unsigned long long>(fs.st_size),
                                         static_cast<unsigned long long>(need)));
}

} // namespace

StringMdbSet::StringMdbSet(const std::string& filename, const std::string& rw_mode,
                           uint64_t mapsize)
    : filename_(filename), rw_mode_(rw_mode), mapsize_(mapsize)
{
    open();
}

StringMdbSet::~StringMdbSet() { close(); }

// Does nothing when already open. Everything is built in locals and stored in the members only
// after the last step succeeds, so a failure leaves the object closed. The cleanup has to happen
// here, because the destructor does not run when the constructor throws.
void StringMdbSet::open()
{
    if (env_)
        return;
    // Named as in the reported call texts.
    const std::string& filename = filename_;
    const std::string& rw_mode = rw_mode_;
    const uint64_t mapsize = mapsize_;
    const unsigned int flag = rw_mode == "r" ? MDB_RDONLY : rw_mode == "w" ? MDB_WRITEMAP : 0;
    MDB_env* env = nullptr;
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    try {
        MDB_CHECK(mdb_env_create(&env));
        MDB_CHECK(mdb_env_set_maxreaders(env, 256+1));
        if (rw_mode == "w")
            MDB_CHECK(mdb_env_set_mapsize(env, mapsize));
        MDB_CHECK(mdb_env_set_maxdbs(env, 4));
        // MDB_NOSUBDIR makes the path name the data file itself. MDB_NOLOCK turns off LMDB's own
        // locking, so callers must make sure that there is one writer at a time and no reader
        // during a write. With MDB_NOSYNC a commit is not flushed to disk, so a system crash may
        // lose it.
        MDB_CHECK(mdb_env_open(env, filename.c_str(), MDB_NOSYNC|flag|MDB_NOSUBDIR|MDB_NOLOCK, 0664));
        // Done before the first transaction, so that no data lookup touches a page the file does
        // not hold.
        if (rw_mode == "r")
            requireWholeFile(env, filename);
        MDB_CHECK(mdb_txn_begin(env, NULL, (rw_mode == "r") ? MDB_RDONLY : 0, &txn));
        // A handle stays private to its transaction until that commits, so the commit below is
        // needed even when only reading; later transactions then use dbi_.
        MDB_CHECK(mdb_dbi_open(txn, NULL, (rw_mode == "r") ? 0 : MDB_CREATE, &dbi));
        MdbSite site;
        const int rc = MDB_CALL(site, mdb_txn_commit(txn));
        txn = nullptr; // freed by the commit, whatever it returns
        if (rc != 0)
            mdbFail(site, rc);
    } catch (...) {
        // A live transaction must end before its environment is closed.
        if (txn)
            mdb_txn_abort(txn);
        if (env)
            mdb_env_close(env);
        throw;
    }
    env_ = env;
    dbi_ = dbi;
}

// Can be called repeatedly: env_ is cleared, so the destructor does nothing after an explicit
// close or after a grow() whose reopening failed.
void StringMdbSet::close()
{
    if (!env_)
        return;
    mdb_dbi_close(env_, dbi_);
    mdb_env_close(env_);
    env_ = nullptr;
}

uint64_t StringMdbSet::mapSize() const
{
    MDB_envinfo info;
    MDB_CHECK(mdb_env_info(env_, &info));
    return info.me_mapsize;
}

// Doubles the size the environment reports, for example from 10485760 to 20971520 bytes, and
// reopens with it. No transaction may be live when this is called, and env_ and dbi_ are replaced,
// so callers must read them again.
void StringMdbSet::grow()
{
    mapsize_ = 2 * mapSize();
    close();
    open();
}

// Each lookup opens its own read transaction, so threads sharing the set do not share a
// transaction. The key is the name without its NUL, as the insert methods store it.
bool StringMdbSet::contains(const char* name) const
{
    MDB_env* env = env_;
    MDB_txn* txn = nullptr;
    MDB_CHECK(mdb_txn_begin(env, NULL, MDB_RDONLY, &txn));
    MDB_val k{std::strlen(name), const_cast<char*>(name)};
    MDB_val v;
    const int rc = mdb_get(txn, dbi_, &k, &v);
    MDB_CHECK(mdb_txn_commit(txn));
    return rc == 0;
}

uint64_t StringMdbSet::size() const
{
    MDB_env* env = env_;
    MDB_dbi dbi = dbi_;
    MDB_txn* txn = nullptr;
    MDB_CHECK(mdb_txn_begin(env, NULL, MDB_RDONLY, &txn));
    MDB_stat mst;
    MdbSite site;
    const int rc = MDB_CALL(site, mdb_stat(txn, dbi, &mst));
    if (rc != 0) {
        mdb_txn_abort(txn);
        mdbFail(site, rc);
    }
    MDB_CHECK(mdb_txn_commit(txn));
    return mst.ms_entries;
}

// Commits one transaction per name, which makes insertMany() the better choice for many. A name
// already stored counts as success.
bool StringMdbSet::insert(const char* name)
{
    for (;;) {
        // Fetched on each pass because grow() replaces both handles.
        MDB_env* env = env_;
        MDB_dbi dbi = dbi_;
        MDB_txn* txn = nullptr;
        MDB_CHECK(mdb_txn_begin(env, NULL, 0, &txn));
        MDB_val k{std::strlen(name), const_cast<char*>(name)};
        MDB_val v{0, nullptr};
        MdbSite site;
        int rc = MDB_CALL(site, mdb_put(txn, dbi, &k, &v, MDB_NODUPDATA));
        if (rc == MDB_MAP_FULL) {
            // The failed put leaves the transaction open, and grow() closes the environment, so
            // the abort has to come first.
            mdb_txn_abort(txn);
            grow();
            continue;
        }
        if (rc != 0 && rc != MDB_KEYEXIST) {
            // A name that cannot be stored is lost data, not a skip.
            mdb_txn_abort(txn);
            mdbFail(site, rc);
        }
        rc = MDB_CALL(site, mdb_txn_commit(txn));
        // The map can also fill up while the commit writes its pages. The commit has already freed
        // the transaction, so there is no abort here, and the name is put again on the next pass.
        if (rc == MDB_MAP_FULL) {
            grow();
            continue;
        }
        if (rc != 0)
            mdbFail(site, rc);
        return true;
    }
}

// Stores all the names or none. If the map fills at name 40000 of 65536, the abort discards the
// earlier ones too, so after growing the loop starts again from the first name.
void StringMdbSet::insertMany(const std::vector<std::string>& names)
{
    for (;;) {
        MDB_env* env = env_;
        MDB_dbi dbi = dbi_;
        MDB_txn* txn = nullptr;
        MDB_CHECK(mdb_txn_begin(env, NULL, 0, &txn));
        bool full = false;
        for (const std::string& name : names) {
            MDB_val k{name.size(), const_cast<char*>(name.data())};
            MDB_val v{0, nullptr};
            MdbSite site;
            const int rc = MDB_CALL(site, mdb_put(txn, dbi, &k, &v, MDB_NODUPDATA));
            if (rc == MDB_MAP_FULL) {
                // The break leaves only the loop over names; the flag carries the condition to the
                // abort and retry below.
                full = true;
                break;
            }
            if (rc != 0 && rc != MDB_KEYEXIST) {
                mdb_txn_abort(txn);
                mdbFail(site, rc);
            }
        }
        if (full) {
            mdb_txn_abort(txn);
            grow();
            continue;
        }
        MdbSite site;
        const int rc = MDB_CALL(site, mdb_txn_commit(txn));
        if (rc == MDB_MAP_FULL) {
            grow();
            continue;
        }
        if (rc != 0)
            mdbFail(site, rc);
        return;
    }
}

int StringMdbSet::remove(const char* name)
{
    MDB_env* env = env_;
    MDB_dbi dbi = dbi_;
    MDB_txn* txn = nullptr;
    MDB_CHECK(mdb_txn_begin(env, NULL, 0, &txn));
    MDB_val k{std::strlen(name), const_cast<char*>(name)};
    MdbSite site;
    const int rc = MDB_CALL(site, mdb_del(txn, dbi, &k, NULL));
    // Nothing was deleted, so the transaction is dropped and not committed.
    if (rc == MDB_NOTFOUND) {
        mdb_txn_abort(txn);
        return -1;
    }
    if (rc != 0) {
        mdb_txn_abort(txn);
        mdbFail(site, rc);
    }
    MDB_CHECK(mdb_txn_commit(txn));
    return 0;
}

// Only the filter that loaded the sets frees them, so it must outlive its clones.
ReadNameFilter::~ReadNameFilter()
{
    if (isClone)
        return;
    for (StringSetBase* s : includeSets)
        delete s;
    for (StringSetBase* s : excludeSets)
        delete s;
}

ReadFilter* ReadNameFilter::clone(FAHandle*)
{
    // The copy constructor duplicates the pointers and not the sets. Without isClone set, the
    // destructors of both filters would delete the same sets.
    auto* c = new ReadNameFilter(*this);
    c->isClone = true;
    return c;
}

// The two kinds of file fail differently: an unreadable text file prints a line and returns false,
// while a database that cannot be opened throws from the StringMdbSet constructor. The ".db"
// ending is matched with case.
bool ReadNameFilter::loadNameFile(const std::string& path, std::vector<StringSetBase*>& sets)
{
    RunFiles::instance().addInput(path, "read name file");
    if (path.ends_with(".db")) {
        sets.push_back(new StringMdbSet(path, "r", 10485760));
        return true;
    }
    if (memorySet(sets)->loadFile(path.c_str()))
        return true;
    // Uses the errno that loadFile() left, so no call that could change it may come between.
    ERRMSG_PRINT(stderr, "%s: Failed to open file %s, %s\n", name.c_str(), path.c_str(),
                 std::strerror(errno));
    return false;
}

// An unreadable text file does not hold back the others: those that loaded still join the target
// and the result is false. An exception frees what this call made and leaves the target as it was.
bool ReadNameFilter::addNameFiles(const std::vector<std::string>& paths, bool exclude)
{
    std::vector<StringSetBase*>& target = exclude ? excludeSets : includeSets;
    std::vector<StringSetBase*> made; // joins target at the end
    bool ok = true;
    try {
        // The load stands to the left of && so that it runs for every path, even after one has
        // failed.
        for (const std::string& path : paths)
            ok = loadNameFile(path, made) && ok;
    } catch (...) {
        for (StringSetBase* s : made)
            delete s;
        throw;
    }
    target.insert(target.end(), made.begin(), made.end());
    return ok;
}

// Reports each fault and carries on, so one run shows them all; the return value is true only if
// none was found. A null text adds nothing and succeeds.
bool ReadNameFilter::parse(const char* text)
{
    if (!text)
        return true;
    const char* label = name.c_str();
    std::vector<std::string> groups;
    split_string(text, ";", groups);
    // What this parse makes; joins the filter's lists at the end.
    std::vector<StringSetBase*> lists[2]; // 0 include, 1 exclude
    int errors = 0;
    try {
        for (const std::string& group : groups) {
            std::map<std::string, std::string> kv;
            parse_key_values(group, ",", "=", kv);
            // Each group starts as an include group, so an exclude in one group does not carry
            // over to the next.
            int mode = 0;
            // The first pass settles the group's mode before any name is stored. The map yields
            // keys in sorted order, so if a group has both, include comes after exclude and
            // decides: "include=true,exclude=true" ends as include.
            for (const auto& [key, value] : kv) {
                if (key == "include" || key == "exclude") {
                    const bool isTrue = strcasecmp(value.c_str(), "true") == 0;
                    if (!isTrue && strcasecmp(value.c_str(), "false") != 0) {
                        ERRMSG_PRINT(stderr, "%s: Invalid %s value %s\n", label,
                                     key.c_str(), value.c_str());
                        ++errors;
                        continue;
                    }
                    // include=true and exclude=false both give 0, include=false and exclude=true
                    // both give 1.
                    mode = (key == "include") == isTrue ? 0 : 1;
                } else if (key == "mark_dup") {
                    // The key alone turns marking on, and it applies to all exclude sets of the
                    // filter, not just to this group.
                    markFlags = BAM_FDUP;
                } else if (key != "read_name" && key != "read_name_file") {
                    ERRMSG_PRINT(stderr, "%s: Unknown option %s\n", label, key.c_str());
                    ++errors;
                }
            }
            for (const auto& [key, value] : kv) {
                if (key != "read_name" && key != "read_name_file")
                    continue;
                std::vector<std::string> pieces;
                split_string(value, "|", pieces);
                if (pieces.empty()) {
                    ERRMSG_PRINT(stderr, "%s: Empty %s param\n", label, key.c_str());
                    ++errors;
                    continue;
                }
                for (const std::string& piece : pieces) {
                    if (key != "read_name") {
                        if (!loadNameFile(piece, lists[mode]))
                            ++errors;
                        continue;
                    }
                    memorySet(lists[mode])->insert(piece.c_str());
                }
            }
        }
    } catch (...) {
        // Only the sets made by this call are freed; those from earlier calls already belong to
        // the filter.
        for (auto& l : lists)
            for (StringSetBase* s : l)
                delete s;
        throw;
    }
    // Sets are handed over even when errors were counted, and the destructor frees them from then
    // on. A second parse() adds its own sets beside the earlier ones.
    includeSets.insert(includeSets.end(), lists[0].begin(), lists[0].end());
    excludeSets.insert(excludeSets.end(), lists[1].begin(), lists[1].end());
    return errors == 0;
}

// Exclusion is tested first, so a name in both kinds of set is dropped, or marked and returned
// without an include test. Null means dropped. The result may be a different object from r, so the
// caller must go on with the returned pointer.
Read* ReadNameFilter::apply(Read* r)
{
    for (StringSetBase* s : excludeSets) {
        if (!s->contains(r->name))
            continue;
        if (!markFlags)
            return nullptr;
        // Filters see merged contig numbers; the record keeps its input's.
        const int32_t tid = r->tid, mtid = r->mtid;
        // Worked out before init() rebuilds the read from its record: a flag of 99 with BAM_FDUP
        // (1024) becomes 1123.
        const uint16_t flag = static_cast<uint16_t>(r->flag | markFlags);
        if (BAMRead* br = dynamic_cast<BAMRead*>(r)) {
            br->bam.core.flag |= static_cast<uint16_t>(markFlags);
            br->bi_offset = br->bd_offset = 0;
            // init() sets the fields again from the changed record, so the merged contig numbers
            // and the flag saved above are put back afterwards.
            br->init(&br->bam);
            br->tid = tid;
            br->mtid = mtid;
            br->flag = flag;
            return br;
        }
        // Other kinds of read have no BAM record to edit, so one is packed, marked and wrapped in
        // a new BAMRead. The packed record is freed on both the normal and the exception path.
        bam1_t* packed = bam1_init();
        r->toBam(packed);
        packed->core.flag |= static_cast<uint16_t>(markFlags);
        BAMRead* out;
        try {
            out = new BAMRead(packed, r->readGroup(), 0, r->input);
        } catch (...) {
            bam1_destroy(packed);
            throw;
        }
        bam1_destroy(packed);
        out->tid = tid;
        out->mtid = mtid;
        return out;
    }
    // Without include sets, each read that was not excluded passes.
    if (includeSets.empty())
        return r;
    for (StringSetBase* s : includeSets)
        if (s->contains(r->name))
            return r;
    return nullptr;
}
