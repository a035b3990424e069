#ifndef VARIANT_TEST_TEST_PATHS_H
#define VARIANT_TEST_TEST_PATHS_H

namespace testutil {

// The source tree and the built drivers. Defined in a source the build
// generates: kept out of the compile lines, the paths do not stop the test
// sources of another clone from hitting the compiler cache.
extern const char* const kSourceDir;
extern const char* const kDriverPath;
extern const char* const kTestAlgosDriverPath;
// Preloaded into a driver to make thread creation fail on cue.
extern const char* const kFailThreadsPreloadPath;

} // namespace testutil

#endif
