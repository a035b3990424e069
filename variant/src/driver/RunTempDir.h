#ifndef VARIANT_DRIVER_RUNTEMPDIR_H
#define VARIANT_DRIVER_RUNTEMPDIR_H

#include <string>

// Creates the run's temporary directory, private to this user (0700). An
// existing directory of that name is used only when it is a real directory
// of this user that nobody else can write to, since the run puts its
// intermediate files there. False after printing "Failed to create
// temporary directory ...".
bool createRunTempDir(const std::string& path);

// Removes the run's temporary directory when it is empty; a directory that
// still holds files stays.
void removeRunTempDir(const std::string& path);

#endif
