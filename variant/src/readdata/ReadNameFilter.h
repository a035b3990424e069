#ifndef VARIANT_READDATA_READNAMEFILTER_H
#define VARIANT_READDATA_READNAMEFILTER_H

#include <cstdint>
#include <string>
#include <vector>

#include "base/cstr_hash.h"
#include "readdata/ReadFilter.h"

struct MDB_env;

// A set of read names (NUL-terminated, compared byte for byte). Filled by one
// thread, then only read, possibly by many threads at once.
class StringSetBase {
public:
    StringSetBase() = default;
    StringSetBase(const StringSetBase&) = delete;
    StringSetBase& operator=(const StringSetBase&) = delete;
    virtual ~StringSetBase();

    virtual bool contains(const char* name) const = 0;
    virtual uint64_t size() const = 0;
    virtual bool insert(const char* name) = 0;
    // Inserts every name; a set may take them in one go.
    virtual void insertMany(const std::vector<std::string>& names);
    // Inserts one name per line of the file, trimmed of white space; lines
    // starting with '#' are skipped. False with errno set when the file cannot
    // be opened or read.
    virtual bool loadFile(const char* path);
};

// Names copied into large blocks; the index points into the blocks, whose
// texts never move.
class StringHashSet : public StringSetBase {
public:
    StringHashSet();
    ~StringHashSet() override;

    bool contains(const char* name) const override;
    uint64_t size() const override { return index_.size(); }
    bool insert(const char* name) override;

    static constexpr int blockSize = 1 << 20;

private:
    int used_ = 0;
    char* current_ = nullptr;
    std::vector<char*> blocks_;
    CStrSet index_;
};

// Names as keys (empty values) of the unnamed database of one LMDB file.
// Every LMDB failure prints the call and its error on stderr and throws
// RuntimeError "mdb failed".
class StringMdbSet : public StringSetBase {
public:
    // rw_mode "r" reads an existing file; "w" creates or extends one with the
    // given map size, which doubles whenever it fills up.
    StringMdbSet(const std::string& filename, const std::string& rw_mode, uint64_t mapsize);
    ~StringMdbSet() override;

    void open();
    void close();
    uint64_t mapSize() const;

    bool contains(const char* name) const override;
    uint64_t size() const override;
    bool insert(const char* name) override;
    // One transaction for all of them.
    void insertMany(const std::vector<std::string>& names) override;
    // 0, or -1 when the name is not stored.
    int remove(const char* name);

    const std::string& filename() const { return filename_; }

private:
    void grow();

    MDB_env* env_ = nullptr;
    unsigned int dbi_ = 0;
    std::string filename_;
    std::string rw_mode_;
    uint64_t mapsize_;
};

// Keeps, drops or marks as duplicates the reads named in read-name sets. The
// text is groups cut at ';', each of key=value pairs: include=true/false or
// exclude=true/false (include by default), mark_dup (mark excluded reads
// DUP instead of dropping them), read_name=n1|n2..., read_name_file=f1|f2...
// (text files of one name per line, or LMDB files ending in ".db").
class ReadNameFilter : public ReadFilter {
public:
    explicit ReadNameFilter(const char* name) : ReadFilter(name) {}
    ReadNameFilter(const ReadNameFilter& other) = default;
    ~ReadNameFilter() override;

    Read* apply(Read* r) override;
    bool parse(const char* text) override;
    ReadFilter* clone(FAHandle* reference) override;

    // Adds name files to the exclude (or include) sets, each path taken
    // whole: no character in it is read as a parameter separator. A path
    // ending in ".db" is a name database. False after a line on standard
    // error for each file that cannot be read.
    bool addNameFiles(const std::vector<std::string>& paths, bool exclude);

    // When not empty, only reads named in one of these are kept.
    std::vector<StringSetBase*> includeSets;
    // Reads named in one of these are dropped, or marked with markFlags.
    std::vector<StringSetBase*> excludeSets;
    uint32_t markFlags = 0;
    // Clones share the master's sets and never free them.
    bool isClone = false;

private:
    // Loads one file into sets: a new database set, or the names into the
    // in-memory set of sets (made when there is none).
    bool loadNameFile(const std::string& path, std::vector<StringSetBase*>& sets);
};

#endif
