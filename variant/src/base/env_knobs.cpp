/*
 * Reads environment variables by enumerator; names and enumerators expand from the same list, so
 * an enumerator's value is its name's index.
 */
#include "base/env_knobs.h"

#include <cstdlib>

const char* envKnobName(EnvKnob knob)
{
    static const char* const kNames[] = {
#define VARIANT_ENV_KNOB_NAME(id, name) name,
        VARIANT_ENV_KNOBS(VARIANT_ENV_KNOB_NAME)
#undef VARIANT_ENV_KNOB_NAME
    };
    return kNames[static_cast<int>(knob)];
}

const char* envKnob(EnvKnob knob)
{
    return std::getenv(envKnobName(knob));
}

int envKnobInt(EnvKnob knob, int fallback)
{
    const char* v = envKnob(knob);
    // A set but non-numeric value gives 0, not fallback.
    return v ? std::atoi(v) : fallback;
}
