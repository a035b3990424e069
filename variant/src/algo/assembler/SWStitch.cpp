#include "algo/assembler/SWEngines.h"

namespace SMITHWATERMAN {

struct SWEngineAR::Stitch {
};

SWEngineAR::SWEngineAR() = default;
SWEngineAR::~SWEngineAR() = default;

void SWEngineAR::setReference(const char* ref, int32_t refLen, int32_t maxAltLen, const SWParameters* params,
                              int32_t mode)
{
    SWEngineBase::setReference(ref, refLen, maxAltLen, params, mode);
}

void SWEngineAR::align(const char* alt, int32_t altLen, SWResult& result, int32_t splitHint)
{
    SWEngineBase::align(alt, altLen, result, splitHint);
}

int32_t SWEngineAR::rowsComputed() const { return 0; }

} // namespace SMITHWATERMAN
