#include "algo/qcal/QualCalFilter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "algo/qcal/ReadQualCal.h"
#include "algo/qcal/recal_text.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/string_parse.h"
#include "readdata/BamHeader.h"
#include "readdata/Read.h"
#include "readdata/bam_record.h"

REGISTER_READ_FILTER(QualCalFilter, "QualCalFilter", "qualcal");

namespace {

constexpr int kMaxStaticLevel = 253;
constexpr char kMissingIndelQuality = 'N'; // quality 45

bool unknownValue(const std::string& label, const std::string& key, const std::string& value)
{
    std::fprintf(stderr, "%s: Unknown %s val %s\n", label.c_str(), key.c_str(), value.c_str());
    return false;
}

[[noreturn]] void lengthError(const bam1_t* rec, char tag)
{
    const char* name = bam1_qname(rec);
    if (tag == 'I')
        throw RuntimeError(ERRMSG_FORMAT("Read %s has BI length not consistent with seq length\n", name));
    if (tag == 'D')
        throw RuntimeError(ERRMSG_FORMAT("Read %s has BD length not consistent with seq length\n", name));
    throw RuntimeError(ERRMSG_FORMAT("Read %s has OQ length not consistent with seq length\n", name));
}

// A text aux field of the record ("BI", "BD" or "OQ"): its type pointer, or
// null when absent. Throws the length error when it is not a text of exactly
// len characters, which the rewrite relies on.
uint8_t* textField(const bam1_t* rec, const char tag[2], int32_t len)
{
    uint8_t* type = bam1_aux_find(rec, tag);
    if (!type)
        return nullptr;
    const size_t room = static_cast<size_t>(rec->data + rec->data_len - (type + 1));
    if (*type != 'Z' ||
        strnlen(reinterpret_cast<const char*>(type + 1), room) != static_cast<size_t>(len))
        lengthError(rec, tag[1]);
    return type;
}

// Grows the record's buffer to hold need more bytes: 0 without
// reallocation, 1 when it grew in place, 2 when it moved.
int reserveRoom(bam1_t* rec, int64_t need)
{
    const int64_t size = static_cast<int64_t>(rec->data_len) + need;
    if (size <= rec->m_data)
        return 0;
    if (size > INT32_MAX)
        throw RuntimeError(ERRMSG_FORMAT("Out of memory\n"));
    uint8_t* before = rec->data;
    auto* d = static_cast<uint8_t*>(std::realloc(rec->data, static_cast<size_t>(size)));
    if (!d)
        throw RuntimeError(ERRMSG_FORMAT("Out of memory\n"));
    rec->data = d;
    rec->m_data = static_cast<int32_t>(size);
    return d == before ? 1 : 2;
}

void appendText(bam1_t* rec, const char tag[2], const std::string& text)
{
    if (bam1_aux_append(rec, tag, 'Z', static_cast<int>(text.size() + 1), text.c_str()) < 0)
        throw RuntimeError(ERRMSG_FORMAT("Out of memory\n"));
}

} // namespace

// ---------------------------------------------------------------- QualCalFilter

QualCalFilter::QualCalFilter(const char* name) : ReadFilter(name) {}

void QualCalFilter::printHelp(const char* name)
{
    std::fprintf(stderr, "%s option:\n", name);
    std::fprintf(stderr,
                 "\n  --read_filter %s,table=qctable_file,prior=FLOAT,min_qual=INT,indel=true/false,"
                 "levels=l1/l2/l3,rounding_down=true/false,keep_oq=true/false\n",
                 name);
    std::fprintf(stderr, "\n  --read_filter %s,use_oq=true", name);
    std::fprintf(stderr, "\n");
}

bool QualCalFilter::parse(const char* text)
{
    if (!text)
        return true; // a filter without parameters changes nothing
    std::map<std::string, std::string> kv;
    parse_key_values(text, ",", "=", kv);
    bool ok = true;
    std::string path;
    for (const auto& [key, value] : kv) {
        if (key == "table") {
            path = value;
        } else if (key == "prior" || key == "min_qual" || key == "levels" ||
                   key == "rounding_down" || key == "remove_bi_bd" || key == "remove_oq") {
            // Taken once the mode is known.
        } else if (key == "indel" || key == "keep_oq" || key == "use_oq") {
            bool b = false;
            if (parse_bool(value.c_str(), b) != 0) {
                ok = unknownValue(name, key, value);
                continue;
            }
            const int bits = key == "indel" ? NO_INDEL
                             : key == "keep_oq" ? KEEP_OQ
                                                : USE_OQ | REMOVE_BI_BD | REMOVE_OQ;
            const bool set = key == "indel" ? !b : b;
            flags = set ? flags | bits : flags & ~bits;
        } else {
            std::fprintf(stderr, "%s: Unknown param %s\n", name.c_str(), key.c_str());
            ok = false;
        }
    }
    for (const char* key : {"remove_bi_bd", "remove_oq"}) {
        auto it = kv.find(key);
        if (it == kv.end())
            continue;
        if (!(flags & USE_OQ)) {
            std::fprintf(stderr, "%s: %s should be used with use_oq=true\n", name.c_str(), key);
            ok = false;
        }
        bool b = false;
        if (parse_bool(it->second.c_str(), b) != 0) {
            ok = unknownValue(name, key, it->second);
            continue;
        }
        const int bit = std::strcmp(key, "remove_oq") == 0 ? REMOVE_OQ : REMOVE_BI_BD;
        flags = b ? flags | bit : flags & ~bit;
    }
    if (!path.empty() && (flags & USE_OQ)) {
        std::fprintf(stderr, "%s: table and use_oq cannot be used together\n", name.c_str());
        return false;
    }
    if (path.empty() && !(flags & USE_OQ)) {
        std::fprintf(stderr, "%s: missing param table\n", name.c_str());
        return false;
    }
    if (!ok)
        return false;
    if (path.empty()) {
        QualCalTableSet::instance().add(nullptr, flags);
        return true;
    }

    auto t = std::make_unique<ReadQualCal>(path, false);
    for (const auto& [key, value] : kv) {
        if (key == "levels") {
            std::vector<std::string> pieces;
            split_string(value, "/", pieces);
            std::vector<int32_t> levels;
            for (const std::string& piece : pieces) {
                const int64_t level = leadingInteger(piece.c_str());
                if (level < 0) {
                    std::fprintf(stderr, "%s: Negative level %s\n", name.c_str(), piece.c_str());
                    ok = false;
                } else if (level > kMaxStaticLevel) {
                    std::fprintf(stderr, "%s: Level %s exceeds the maximum %d\n", name.c_str(),
                                 piece.c_str(), kMaxStaticLevel);
                    ok = false;
                } else {
                    levels.push_back(static_cast<int32_t>(level));
                }
            }
            if (ok)
                t->setStaticLevels(levels);
        } else if (key == "min_qual" && ok) {
            char* end = nullptr;
            errno = 0;
            const long v = std::strtol(value.c_str(), &end, 10);
            if (end == value.c_str() || errno || v < INT32_MIN || v > INT32_MAX)
                ok = unknownValue(name, key, value);
            else
                t->args.min_qual = static_cast<int32_t>(v);
        } else if (key == "prior" && ok) {
            char* end = nullptr;
            const float v = std::strtof(value.c_str(), &end);
            if (end == value.c_str())
                ok = unknownValue(name, key, value);
            else
                t->args.prior = v;
        } else if (key == "rounding_down") {
            bool b = false;
            if (parse_bool(value.c_str(), b) != 0)
                ok = unknownValue(name, key, value);
            else if (ok)
                t->roundingDown = b;
        }
    }
    if (!ok)
        return false;
    t->load(1); // prepared at init, on the pool
    table = t.get();
    QualCalTableSet::instance().add(t.release(), flags);
    return true;
}

bool QualCalFilter::init(BamHeader* header, FAHandle*, thread_coop* pool)
{
    return QualCalTableSet::instance().init(header, pool);
}

Read* QualCalFilter::apply(Read* r)
{
    if (!table && !(flags & USE_OQ))
        return r;
    return QualCalTableSet::instance().apply(table, flags, r);
}

int QualCalFilter::extraSpace(const ReadGroup* rg, const bam1_t* rec)
{
    return QualCalTableSet::instance().extraSpace(rg, rec);
}

ReadFilter* QualCalFilter::clone(FAHandle*)
{
    return new QualCalFilter(*this);
}

// ---------------------------------------------------------------- QualCalTableSet

QualCalTableSet& QualCalTableSet::instance()
{
    static QualCalTableSet set;
    return set;
}

QualCalTableSet::~QualCalTableSet()
{
    reset();
}

void QualCalTableSet::reset()
{
    for (ReadQualCal* t : tables)
        delete t;
    tables.clear();
    flags.clear();
    bindings.clear();
    claims.clear();
    boundTables = 0;
    initialised = false;
}

void QualCalTableSet::add(ReadQualCal* table, int f)
{
    tables.push_back(table);
    flags.push_back(f);
}

bool QualCalTableSet::init(const BamHeader* header, thread_coop* pool)
{
    initialised = true;
    if (!header || boundTables == tables.size())
        return true;
    const std::vector<ReadGroup>& groups = header->readGroups;
    if (bindings.size() < groups.size()) {
        bindings.resize(groups.size());
        claims.resize(groups.size(), -1);
    }
    // Tables parsed after an earlier init are bound here too, so that an
    // instance made later (an algo's own filter) never silently does nothing.
    const size_t first = boundTables;
    boundTables = tables.size();
    int conflicts = 0;
    bool applicable = false;
    for (size_t i = 0; i < groups.size(); ++i) {
        const ReadGroup& rg = groups[i];
        if (!rg.id || !rg.platform)
            continue;
        int32_t claimed = -1;
        for (size_t t = first; t < tables.size(); ++t) {
            if (!tables[t] || tables[t]->bindReadGroup(rg.id, nullptr) < 0)
                continue;
            if (claims[i] >= 0) {
                std::fprintf(stderr, "Error: read group %s is in more than one QualCal tables\n",
                             rg.id);
                ++conflicts;
            }
            claims[i] = static_cast<int32_t>(t);
            claimed = static_cast<int32_t>(t);
        }
        if (claimed < 0)
            continue;
        const int index = tables[static_cast<size_t>(claimed)]->bindReadGroup(rg.id, rg.platform);
        if (index < 0) {
            std::fprintf(stderr,
                         "Warning: read group %s has an unknown platform %s, quality correction "
                         "will not be applied\n",
                         rg.id, rg.platform);
            bindings[i] = Binding{};
        } else {
            bindings[i] = Binding{claimed, index};
            applicable = true;
        }
    }
    if (conflicts) {
        std::fputs(ERRMSG_LOOKUP("Conflicting QualCal tables\n"), stderr);
        return false;
    }
    bool anyTable = false;
    for (size_t t = first; t < tables.size(); ++t) {
        if (tables[t]) {
            tables[t]->setThreadPool(pool);
            anyTable = true;
        }
    }
    if (anyTable && !applicable)
        std::fprintf(stderr,
                     "Warning: none of the QualCal tables is applicable to the input BAM files\n");
    return true;
}

Read* QualCalTableSet::apply(const ReadQualCal* table, int f, Read* r) const
{
    // Only reads built from packed records carry a read group.
    BAMRead* b = dynamic_cast<BAMRead*>(r);
    const ReadGroup* rg = b ? b->rg : nullptr;
    if (!rg)
        return r;
    Binding binding;
    if (rg->index >= 0 && static_cast<size_t>(rg->index) < bindings.size())
        binding = bindings[static_cast<size_t>(rg->index)];
    if (table && (binding.table < 0 || tables[static_cast<size_t>(binding.table)] != table))
        return r;
    applyRecord(table, binding, f, b->flag, &b->bam);
    b->recordEdited();
    return r;
}

int QualCalTableSet::extraSpace(const ReadGroup* rg, const bam1_t* rec) const
{
    if (!rg || rg->index < 0 || static_cast<size_t>(rg->index) >= bindings.size())
        return 0;
    const Binding& binding = bindings[static_cast<size_t>(rg->index)];
    if (binding.table < 0)
        return 0;
    const int f = flags[static_cast<size_t>(binding.table)];
    const int64_t tag = static_cast<int64_t>(rec->core.l_qseq) + 4;
    int64_t extra = 0;
    if (!(f & QualCalFilter::NO_INDEL)) {
        extra += bam1_aux_find(rec, "BI") ? 0 : tag;
        extra += bam1_aux_find(rec, "BD") ? 0 : tag;
    }
    if ((f & QualCalFilter::KEEP_OQ) && !bam1_aux_find(rec, "OQ"))
        extra += tag;
    return static_cast<int>(std::min<int64_t>(extra, INT32_MAX / 4));
}

int QualCalTableSet::applyRecord(const ReadQualCal* table, const Binding& binding, int f,
                                 uint16_t readFlag, bam1_t* rec) const
{
    const int32_t len = std::max(rec->core.l_qseq, 0);
    const bool indel = table && !(f & QualCalFilter::NO_INDEL);
    const bool keepOq = table && (f & QualCalFilter::KEEP_OQ);
    const bool hasBi = indel && textField(rec, "BI", len);
    const bool hasBd = indel && textField(rec, "BD", len);
    const bool hasOq = (keepOq || (!table && (f & QualCalFilter::USE_OQ))) &&
                       textField(rec, "OQ", len);

    const int64_t tag = static_cast<int64_t>(len) + 4;
    int64_t need = len; // the read decodes its bases at the end of the buffer
    if (indel)
        need += (hasBi ? 0 : tag) + (hasBd ? 0 : tag);
    if (keepOq && !hasOq)
        need += tag;
    const int result = reserveRoom(rec, need);

    if (table) {
        if (indel && !hasBi)
            appendText(rec, "BI", std::string(static_cast<size_t>(len), kMissingIndelQuality));
        if (indel && !hasBd)
            appendText(rec, "BD", std::string(static_cast<size_t>(len), kMissingIndelQuality));
        uint8_t* quals = bam1_qual(rec);
        if (keepOq && !hasOq) {
            std::string oq(static_cast<size_t>(len), '\0');
            for (int32_t i = 0; i < len; ++i)
                oq[static_cast<size_t>(i)] = static_cast<char>(quals[i] + 33);
            appendText(rec, "OQ", oq);
        }
        char* bi = nullptr;
        char* bd = nullptr;
        if (indel) {
            bi = reinterpret_cast<char*>(bam1_aux_find(rec, "BI") + 1);
            bd = reinterpret_cast<char*>(bam1_aux_find(rec, "BD") + 1);
        }
        thread_local std::string bases;
        bases.resize(static_cast<size_t>(len));
        bam1_unpack_seq(len, bam1_seq(rec), bases.data(), 0);
        table->recalibrateRead(bases.data(), len, readFlag, quals, bi, bd, binding.readGroup);
        return result;
    }

    // Restore mode: the qualities saved in OQ come back.
    if (hasOq) {
        uint8_t* oq = bam1_aux_find(rec, "OQ");
        uint8_t* quals = bam1_qual(rec);
        for (int32_t i = 0; i < len; ++i)
            quals[i] = static_cast<uint8_t>(oq[1 + i] - 33);
        if (f & QualCalFilter::REMOVE_OQ)
            bam1_aux_del(rec, oq);
    }
    if (f & QualCalFilter::REMOVE_BI_BD) {
        if (uint8_t* bi = bam1_aux_find(rec, "BI"))
            bam1_aux_del(rec, bi);
        if (uint8_t* bd = bam1_aux_find(rec, "BD"))
            bam1_aux_del(rec, bd);
    }
    return result;
}
