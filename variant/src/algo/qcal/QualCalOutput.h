#ifndef VARIANT_ALGO_QCAL_QUALCALOUTPUT_H
#define VARIANT_ALGO_QCAL_QUALCALOUTPUT_H

#include <memory>
#include <string>

class IOHandle;

// An output file of QualCal (table, partial table, plot file), written under
// a temporary name beside it and renamed into place only when complete, so
// that a failed run never leaves a half-written file that looks finished.
class QualCalOutput {
public:
    explicit QualCalOutput(std::string path);
    QualCalOutput(const QualCalOutput&) = delete;
    QualCalOutput& operator=(const QualCalOutput&) = delete;
    // Removes the temporary file unless committed.
    ~QualCalOutput();

    // The stream to write; null with errno set when it cannot be created.
    IOHandle* open();
    // Closes the stream and puts the file in place; false with errno set
    // when a write, the close or the rename failed.
    bool commit();

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string temp_;
    std::unique_ptr<IOHandle> out_;
};

#endif
