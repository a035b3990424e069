/*
 * Rewrites the base qualities of incoming reads, either from recalibration tables or by restoring
 * the values kept in OQ. Parsing loads a table and hands it, with the flags, to one process-wide
 * set; init then binds the header's read groups to tables by index; apply looks up a read's
 * binding and edits its packed record in place. The order is parse, init, apply: a read group not
 * yet bound passes through a table filter unchanged. Filters only borrow their table, so clones
 * share it and the set deletes it.
 */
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
#include "base/RunFiles.h"
#include "base/errmsg.h"
#include "base/string_parse.h"
#include "base/text.h"
#include "readdata/BamHeader.h"
#include "readdata/Read.h"
#include "readdata/bam_record.h"
#include "readdata/quality_tags.h"

REGISTER_READ_FILTER(QualCalFilter, "QualCalFilter", "qualcal");

namespace {

constexpr int kMaxStaticLevel = 253;
constexpr char kMissingIndelQuality = 'N'; // quality 45

// Returns false in every case, so a caller can report the value and clear its ok in one
// assignment.
bool unknownValue(const std::string& label, const std::string& key, const std::string& value)
{
    std::fprintf(stderr, "%s: Unknown %s val %s\n", label.c_str(), key.c_str(), value.c_str());
    return false;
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
            // indel is stored inverted, so flags of 0 mean that BI and BD are handled. use_oq=true
            // sets 4, 8 and 16 together (28): restore mode drops BI, BD and OQ unless a remove_
            // parameter below says otherwise.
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
    // Needs its own pass because the map is walked in key order: remove_oq comes before use_oq,
    // whose bits would overwrite it. With use_oq=true,remove_oq=false the flags are 28 after the
    // first pass and 28 & ~16 = 12 after this one.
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
        // Restore mode takes a slot too, with a null table that init() passes over, so tables and
        // flags stay parallel.
        QualCalTableSet::instance().add(nullptr, flags);
        return true;
    }

    RunFiles::instance().addInput(path, "recalibration table");
    // Owned here until the parameters are accepted and load() has run, so an early return frees
    // it; the set takes over at release().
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
            // strtol reports overflow only through errno, which must be cleared first. The range
            // test matters where long has 64 bits: 3000000000 parses without error but does not
            // fit int32_t.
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
    // Also serves as an identity: the set compares this pointer with the table bound to a read's
    // group.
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

// Answers for the table the read group is bound to, with that table's flags; this instance's own
// table and flags play no part.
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

// Filters parsed earlier still point at the tables deleted here, so they must not be applied
// afterwards. Null slots of restore mode are harmless to delete.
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
    // The two vectors share one index, which Binding::table stores. Nothing is bound yet: the next
    // init() sees that boundTables lags behind the size.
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
            // A probe with a null platform asks only whether the table knows the group. The
            // platform is passed once a table has been chosen, so that a failure there can be
            // reported as an unknown platform.
            if (!tables[t] || tables[t]->bindReadGroup(rg.id, nullptr) < 0)
                continue;
            // Claims outlive the call, so a table added later also conflicts with one bound
            // earlier. If tables 0 and 1 both hold a group, table 0 sets the claim to 0 and table
            // 1 finds it taken. The loop goes on, to report further conflicts before failing.
            if (claims[i] >= 0) {
                std::fprintf(stderr, "Error: read group %s is in more than one QualCal tables\n",
                             rg.id);
                ++conflicts;
            }
            claims[i] = static_cast<int32_t>(t);
            claimed = static_cast<int32_t>(t);
        }
        // No new table holds this group, so a binding from an earlier call stays.
        if (claimed < 0)
            continue;
        const int index = tables[static_cast<size_t>(claimed)]->bindReadGroup(rg.id, rg.platform);
        if (index < 0) {
            std::fprintf(stderr,
                         "Warning: read group %s has an unknown platform %s, quality correction "
                         "will not be applied\n",
                         rg.id, rg.platform);
            // The default binding has table -1, which makes table filters pass the group's reads
            // through; the claim remains.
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
    // Null slots do not count as tables, so a run with only use_oq gets no warning about
    // inapplicable tables.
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
    // With several table filters in a row, a read is changed only by the one whose table its group
    // is bound to. Restore mode has a null table and ignores the binding.
    if (table && (binding.table < 0 || tables[static_cast<size_t>(binding.table)] != table))
        return r;
    if (table && storedWithoutQualities(bam1_qual(&b->bam), b->bam.core.l_qseq))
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
    if (binding.table < 0 || storedWithoutQualities(bam1_qual(rec), rec->core.l_qseq))
        return 0;
    const int f = flags[static_cast<size_t>(binding.table)];
    // A text tag takes two name bytes, one type byte, the text and a closing zero. A read of 150
    // bases lacking BI, BD and OQ, with all three wanted, needs 3 * 154 = 462 bytes.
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
    if (!table) { // restore mode: the qualities saved in OQ come back
        const int result = reserveRecordRoom(rec, len);
        restoreOriginalQualities(rec, len, f & QualCalFilter::REMOVE_OQ,
                                 f & QualCalFilter::REMOVE_BI_BD);
        return result;
    }
    const bool indel = !(f & QualCalFilter::NO_INDEL);
    const bool keepOq = f & QualCalFilter::KEEP_OQ;
    // These answers decide both the room reserved and the tags appended; the two must agree, or an
    // append would outgrow the reserve.
    const bool hasBi = indel && findQualityText(rec, "BI", len);
    const bool hasBd = indel && findQualityText(rec, "BD", len);
    const bool hasOq = keepOq && findQualityText(rec, "OQ", len);

    const int64_t tag = static_cast<int64_t>(len) + 4;
    int64_t need = len; // the read decodes its bases at the end of the buffer
    if (indel)
        need += (hasBi ? 0 : tag) + (hasBd ? 0 : tag);
    if (keepOq && !hasOq)
        need += tag;
    // Reserved in one step, before pointers into the record are taken, since the buffer may move.
    // For 100 bases with all three tags wanted and missing, need is 100 + 3 * 104 = 412.
    const int result = reserveRecordRoom(rec, need);
    if (indel && !hasBi)
        appendQualityText(rec, "BI", len, kMissingIndelQuality);
    if (indel && !hasBd)
        appendQualityText(rec, "BD", len, kMissingIndelQuality);
    // Must come before recalibrateRead(), which overwrites the qualities that OQ is meant to keep.
    if (keepOq && !hasOq)
        appendQualityText(rec, "OQ", len, 0);
    char* bi = nullptr;
    char* bd = nullptr;
    if (indel) {
        // Looked up only after the reserve and the appends, which can move or extend the data.
        // Each tag was found or has just been added, and the + 1 steps over its type byte to the
        // text. Without indel both pointers stay null.
        bi = reinterpret_cast<char*>(bam1_aux_find(rec, "BI") + 1);
        bd = reinterpret_cast<char*>(bam1_aux_find(rec, "BD") + 1);
    }
    // One buffer per thread, reused from read to read, because this const method keeps no scratch
    // space in the shared set.
    thread_local std::string bases;
    bases.resize(static_cast<size_t>(len));
    bam1_unpack_seq(len, bam1_seq(rec), bases.data(), 0);
    table->recalibrateRead(bases.data(), len, readFlag, bam1_qual(rec), bi, bd, binding.readGroup);
    return result;
}
