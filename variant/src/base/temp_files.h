#ifndef VARIANT_BASE_TEMP_FILES_H
#define VARIANT_BASE_TEMP_FILES_H

#include <mutex>
#include <string>

// The files this process created to hold intermediate or unfinished data
// (part files, outputs not yet renamed into place) and the directories made
// for them. Whatever is still registered when a run fails or is interrupted
// is removed, files first, directories only when empty. All functions are
// thread-safe.

// Creates a new file from a mkstemps template (the six X characters
// followed by suffixLength characters), exclusively: an existing file or
// link of that name is never opened. The file is registered. Returns its
// descriptor, or -1 with errno set; tmpl holds the name.
int createTempFile(std::string& tmpl, int suffixLength);

// Renames a registered file to target and forgets it, or registers target
// instead with keepRegistered (a part file's index, read back and removed
// later in the run, must go if the run fails); rename's result. A signal's
// clean-up sees the file either under its old name or not at all.
int renameTempFile(const std::string& path, const std::string& target, bool keepRegistered = false);
// Removes the file and forgets it; unlink's result.
int removeTempFile(const std::string& path);
// Whether path is registered, as given.
bool isTempFile(const std::string& path);

// Directories are removed after the files, and only when empty.
void registerTempDir(const std::string& path);
void forgetTempDir(const std::string& path);
// Makes a registered directory again when it is gone (0700); false for any
// other path, or when it cannot be made.
bool remakeTempDir(const std::string& path);

// Held while a run puts its outputs into place, data before index: a
// cleanup signal that comes meanwhile waits for the release, so that it
// never leaves new data beside the index of the old.
std::unique_lock<std::mutex> holdSignalCleanup();

// Removes everything registered. For failure paths; not signal-safe.
void removeAllTempFiles();

// As removeAllTempFiles, for a process about to end while other threads may
// still run: from then on createTempFile and renameTempFile fail with
// ECANCELED, so no thread can leave a file behind between the clean-up and
// the exit.
void removeAllTempFilesForExit();

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every
// thread started after it, and starts a thread that waits for them: it
// removes everything registered and then ends the process by the same
// signal. A signal the process inherited as ignored is left ignored. Call
// once, before any other thread starts.
void removeTempFilesOnSignals();

#endif
