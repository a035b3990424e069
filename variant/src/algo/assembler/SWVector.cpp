#include "algo/assembler/SWEngines.h"

namespace SMITHWATERMAN {

std::unique_ptr<SWEngine> SWEngineRASSE2::clone() const { return std::make_unique<SWEngineRASSE2>(); }
std::unique_ptr<SWEngine> SWEngineRASSE4::clone() const { return std::make_unique<SWEngineRASSE4>(); }
std::unique_ptr<SWEngine> SWEngineARSSE2::clone() const { return std::make_unique<SWEngineARSSE2>(); }
std::unique_ptr<SWEngine> SWEngineARSSE4::clone() const { return std::make_unique<SWEngineARSSE4>(); }

void SWEngineRASSE2::align(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
                           const SWParameters* params, int32_t mode)
{
    SWEngineRA::align(result, ref, refLen, alt, altLen, params, mode);
}
void SWEngineRASSE4::align(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
                           const SWParameters* params, int32_t mode)
{
    SWEngineRA::align(result, ref, refLen, alt, altLen, params, mode);
}
void SWEngineARSSE2::align(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
                           const SWParameters* params, int32_t mode)
{
    SWEngineAR::align(result, ref, refLen, alt, altLen, params, mode);
}
void SWEngineARSSE4::align(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
                           const SWParameters* params, int32_t mode)
{
    SWEngineAR::align(result, ref, refLen, alt, altLen, params, mode);
}

} // namespace SMITHWATERMAN
