#ifndef VARIANT_ALGO_CNV_READCOUNTTABLE_H
#define VARIANT_ALGO_CNV_READCOUNTTABLE_H

#include <string>
#include <vector>

#include "algo/cnv/PanelOfNormals.h"

// The text form of a TargetWeightMatrix: tab-separated, "#" comment lines, a
// header "contig start stop name <sample>..." and one line per target.

void writeReadCounts(const TargetWeightMatrix& m, const std::string& path);
// startsOneBased: the file's starts are 1-based (they are stored 0-based).
TargetWeightMatrix loadTargetTable(const std::string& path, bool startsOneBased);
// Whether targets describe m's rows: row by row when ordered, else by name.
bool matchTargets(const TargetWeightMatrix& m, const std::vector<Target>& targets, bool ordered);
std::vector<double> columnValues(const TargetWeightMatrix& m, int col);

// Debug level of the copy-number work; nonzero prints why targets differ.
extern int cnvDebugLevel;

#endif
