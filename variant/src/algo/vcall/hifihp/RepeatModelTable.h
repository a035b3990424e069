#ifndef VARIANT_ALGO_VCALL_HIFIHP_REPEATMODELTABLE_H
#define VARIANT_ALGO_VCALL_HIFIHP_REPEATMODELTABLE_H

#include <map>
#include <string>
#include <vector>

#include "algo/vcall/hifihp/RepeatKey.h"

// Per repeat class (unit, true count c): 3c log10 probabilities that a read
// shows k copies, k = 0 .. 3c - 1.
using RepeatModelTable = std::map<RepeatKey, std::vector<double>>;

// Builds the table from a repeat-model document: the repeat-model file's
// lines ("unit\tc\tins\tdel\tk:phred,...") when the text holds a ":",
// else whitespace-separated records "unit c offset phred". Each unit is
// carried up to 50 copies from its largest count, and the elements the text
// leaves at 0 are interpolated between the given ones and extrapolated past
// them. Entries whose count does not fit a key (1 to 255) or whose unit has
// more than 10 bases are skipped with a warning under owner's name.
void loadRepeatModelTable(const std::string& text, const std::string& owner, RepeatModelTable& table);

#endif
