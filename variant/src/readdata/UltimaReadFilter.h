#ifndef VARIANT_READDATA_ULTIMAREADFILTER_H
#define VARIANT_READDATA_ULTIMAREADFILTER_H

#include <cstdint>
#include <vector>

#include "readdata/ReadFilter.h"

class BAMRead;

// Turns the per-base flow values of flow-based reads ("tp", and "t0" when
// present) into BI/BD insertion and deletion qualities over whole homopolymer
// runs, and derives base qualities from them; or, with use_oq, restores the
// base qualities from OQ. Works in place on the read's own record.
class UltimaReadFilter : public ReadFilter {
public:
    enum : uint8_t { KEEP_OQ = 1, USE_OQ = 2, REMOVE_BI_BD = 4, REMOVE_OQ = 8 };

    explicit UltimaReadFilter(const char* name) : ReadFilter(name) {}

    Read* apply(Read* r) override;
    bool parse(const char* text) override;
    int extraSpace(const ReadGroup* rg, const bam1_t* rec) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void printHelp(const char* name);

    int32_t flat_base_qual = -1; // negative: min of BI and BD; 0: keep
    int32_t flat_ins_qual = 40;
    int32_t flat_del_qual = 40;
    uint8_t flags = 0;

private:
    void restoreFromOQ(BAMRead* r);
    void convertFlow(BAMRead* r);
};

#endif
