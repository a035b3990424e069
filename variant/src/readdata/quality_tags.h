#ifndef VARIANT_READDATA_QUALITY_TAGS_H
#define VARIANT_READDATA_QUALITY_TAGS_H

#include <cstdint>

struct bam1_t;

// The per-base quality texts a record may carry beside its qualities: BI
// and BD (insertion and deletion qualities) and OQ (the qualities before a
// rewrite), each one character per base, phred + 33. Read transforms edit
// them in place on the read's own record.

// The type pointer of the tag, null when absent. Throws RuntimeError ("Read
// %s has BI length not consistent with seq length" and the like) when it is
// not a text of exactly len characters: rewrites rely on that length.
uint8_t* findQualityText(const bam1_t* rec, const char tag[2], int32_t len);
// Makes room for extra more bytes of data: 0 when there was room, 1 when
// the buffer grew in place, 2 when it moved. Throws RuntimeError when out of
// memory.
int reserveRecordRoom(bam1_t* rec, int64_t extra);
// Appends tag as a text of len characters fill; with fill 0, the record's
// qualities + 33 (capped at 255). Needs len + 4 bytes of room.
void appendQualityText(bam1_t* rec, const char tag[2], int32_t len, char fill);
// Puts the qualities saved in OQ back (when there is an OQ) and removes the
// tags asked for.
void restoreOriginalQualities(bam1_t* rec, int32_t len, bool removeOq, bool removeBiBd);

#endif
