/*
 * Checks that the names in the knob list are distinct and that envKnob reads the live environment,
 * giving null when unset.
 */
#include "base/env_knobs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

TEST(EnvKnobs, EachNameOnceAndReadFromTheEnvironment)
{
    std::set<std::string> names;
    int count = 0;
// Expanded once per list entry; a repeated name raises count but not the size of the set.
#define VARIANT_ENV_KNOB_CHECK(id, name)                                                           \
    names.insert(envKnobName(EnvKnob::id));                                                        \
    ++count;
    VARIANT_ENV_KNOBS(VARIANT_ENV_KNOB_CHECK)
#undef VARIANT_ENV_KNOB_CHECK
    EXPECT_EQ(names.size(), static_cast<size_t>(count)) << "a name is listed twice";

    const char* name = envKnobName(EnvKnob::JobTag);
    const char* before = std::getenv(name);
    // Copied because unsetenv and setenv may invalidate the pointer from getenv.
    const std::string saved = before ? before : "";
    unsetenv(name);
    EXPECT_EQ(envKnob(EnvKnob::JobTag), nullptr);
    setenv(name, "tag-1", 1);
    EXPECT_STREQ(envKnob(EnvKnob::JobTag), "tag-1");
    if (before)
        setenv(name, saved.c_str(), 1);
    else
        unsetenv(name);
}
