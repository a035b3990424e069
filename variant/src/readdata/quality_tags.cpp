/*
 * Finds, appends and restores the per-base text tags of a BAM record directly in its data buffer.
 * A lookup returns the address of the tag's type byte, so the text starts one byte later. Growing
 * the buffer can move it and deleting a tag shifts what follows, so pointers into the data must be
 * fetched again after either.
 */
#include "readdata/quality_tags.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/bam_record.h"

uint8_t* findQualityText(const bam1_t* rec, const char tag[2], int32_t len)
{
    uint8_t* type = bam1_aux_find(rec, tag);
    if (!type)
        return nullptr;
    // Never read past the record for a text without its NUL.
    const size_t room = static_cast<size_t>(rec->data + rec->data_len - (type + 1));
    if ((*type == 'Z' || *type == 'H') &&
        strnlen(reinterpret_cast<const char*>(type + 1), room) == static_cast<size_t>(len))
        return type;
    const char* name = bam1_qname(rec);
    if (tag[1] == 'I')
        throw RuntimeError(ERRMSG_FORMAT("Read %s has BI length not consistent with seq length\n", name));
    if (tag[1] == 'D')
        throw RuntimeError(ERRMSG_FORMAT("Read %s has BD length not consistent with seq length\n", name));
    throw RuntimeError(ERRMSG_FORMAT("Read %s has OQ length not consistent with seq length\n", name));
}

int reserveRecordRoom(bam1_t* rec, int64_t extra)
{
    // Summed in 64 bits, so a large extra cannot wrap before the INT32_MAX check.
    const int64_t size = static_cast<int64_t>(rec->data_len) + extra;
    if (size <= rec->m_data)
        return 0;
    if (size > INT32_MAX)
        throw RuntimeError(ERRMSG_FORMAT("Out of memory\n"));
    uint8_t* before = rec->data;
    if (!bam1_resize_data(rec, static_cast<size_t>(size)))
        throw RuntimeError(ERRMSG_FORMAT("Out of memory\n"));
    return rec->data == before ? 1 : 2;
}

void appendQualityText(bam1_t* rec, const char tag[2], int32_t len, char fill)
{
    thread_local std::string text;
    // One byte more than the text, for the NUL. With len 100 that is 101 bytes; the tag's two
    // letters and its type byte make 104, hence len + 4.
    text.assign(static_cast<size_t>(std::max(len, 0)) + 1, fill);
    if (!fill) {
        const uint8_t* q = bam1_qual(rec);
        // A missing quality of 255 would give 288 and wrap to 32 without the cap.
        for (int32_t i = 0; i < len; ++i)
            text[static_cast<size_t>(i)] = static_cast<char>(std::min(q[i] + 33, 255));
    }
    text.back() = '\0';
    if (bam1_aux_append(rec, tag, 'Z', static_cast<int>(text.size()), text.data()) < 0)
        throw RuntimeError(ERRMSG_FORMAT("Out of memory\n"));
}

void restoreOriginalQualities(bam1_t* rec, int32_t len, bool removeOq, bool removeBiBd)
{
    if (uint8_t* oq = findQualityText(rec, "OQ", len)) {
        uint8_t* qual = bam1_qual(rec);
        // oq[0] is the type byte. A saved 'I' (73) becomes quality 40.
        for (int32_t i = 0; i < len; ++i)
            qual[i] = static_cast<uint8_t>(oq[1 + i] - 33);
        // Deleted after the copy, because the deletion overwrites the text oq points to.
        if (removeOq)
            bam1_aux_del(rec, oq);
    }
    if (removeBiBd) {
        if (uint8_t* p = bam1_aux_find(rec, "BI"))
            bam1_aux_del(rec, p);
        if (uint8_t* p = bam1_aux_find(rec, "BD"))
            bam1_aux_del(rec, p);
    }
}
