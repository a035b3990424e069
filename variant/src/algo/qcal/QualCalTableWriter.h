#ifndef VARIANT_ALGO_QCAL_QUALCALTABLEWRITER_H
#define VARIANT_ALGO_QCAL_QUALCALTABLEWRITER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class OutputFile;
class QualCalCollector;

// Writes a collector's counts: the text recalibration table, or with binary
// set the partial table of a sharded run. An empty path writes nothing.
// Throws InvalidArgument when the text file cannot be created and
// RuntimeError for the partial file or a failed write.
void writeQualCalTable(QualCalCollector& collector, const std::string& path, bool binary);
// The same in two steps: the table's output made (before the counting, so
// that a path it cannot take fails first), then written and committed.
std::unique_ptr<OutputFile> openQualCalTable(const std::string& path, bool binary);
void writeQualCalTable(QualCalCollector& collector, OutputFile& output, bool binary);

// The quantized score of every quality 0..maxQuality: the qualities merged
// into `levels` intervals chosen from the histogram of empirical qualities,
// qualities up to minQuality costing nothing.
std::vector<uint8_t> quantizeQualities(const std::vector<int64_t>& histogram, int maxQuality,
                                       int levels, int minQuality);

#endif
