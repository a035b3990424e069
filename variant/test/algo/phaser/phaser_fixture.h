// Inputs of the phaser tests: a scratch directory with the bundled reference
// and reads, and call sets written there, bgzipped and indexed.
#ifndef VARIANT_TEST_ALGO_PHASER_PHASER_FIXTURE_H
#define VARIANT_TEST_ALGO_PHASER_PHASER_FIXTURE_H

#include <cstdio>
#include <map>
#include <string>

#include "driver/run_process.h"
#include "test_util.h"

namespace phasertest {

inline std::string q(const std::string& path)
{
    return testutil::quoted(path);
}

// A new directory holding ref.fa, reads.bam (with their indexes) and each
// call set as <name>.gz with its .tbi; empty when bgzip, tabix or bcftools
// is missing or a step fails.
inline std::string makeInputs(const std::string& name, const std::map<std::string, std::string>& callSets)
{
    int st = -1;
    testutil::shellOut("bgzip --version && tabix --version && bcftools --version", &st);
    if (st != 0)
        return std::string();
    const std::string dir = testutil::scratchDir(name);
    const std::string ex = testutil::sourceDir() + "/example/";
    testutil::shellOut("cp " + q(ex + "ref.fa") + " " + q(ex + "ref.fa.fai") + " " + q(ex + "reads.bam") + " " +
                           q(ex + "reads.bam.bai") + " " + q(dir),
                       &st);
    for (const auto& [file, text] : callSets) {
        const std::string path = dir + "/" + file;
        FILE* f = fopen(path.c_str(), "w");
        if (!f || fputs(text.c_str(), f) < 0 || fclose(f) != 0)
            st = -1;
        if (st == 0)
            testutil::shellOut("bgzip -f " + q(path) + " && tabix -f -p vcf " + q(path + ".gz"), &st);
    }
    if (st != 0) {
        testutil::shellOut("rm -rf " + q(dir));
        return std::string();
    }
    return dir;
}

} // namespace phasertest

#endif
