#pragma once
// File handling for the driver: whole-file reads, replacement that a killed process cannot leave
// half done, and the backup of the tournament files taken before every zelka run.
//
// What the driver must survive is a process killed at any moment (itself or one of its
// programs) and a program that fails, not a power cut. Whatever write() has handed to the kernel
// outlives a killed process, and rename() swaps a name whole, so nothing here calls fsync: a
// write in a temporary file renamed over the old one, done in the order the driver's record
// needs, is all that resuming relies on.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace runzelka {

// A file operation that failed; what() names the file and the system's reason.
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The whole content, or nothing when the file does not exist.
std::optional<std::string> ReadWholeFile(const std::string& path);
// Replaces the file whole or not at all.
void ReplaceFile(const std::string& path, const std::string& bytes);
// Writes `bytes` over the start of the file and cuts it after them. One write of at most a
// page cannot be cut short by a killed process, so a reader that stops at its own end mark
// sees the old content or the new; a missing file and longer content are replaced as
// ReplaceFile does. No rename:
// renaming over a file costs far more than writing into it.
void OverwriteFile(const std::string& path, const std::string& bytes);
// Writes a file that must not exist yet.
void WriteNewFile(const std::string& path, const std::string& bytes);
// Removes the file if it is there.
void RemoveFile(const std::string& path);

// Keeps in `backupDir` the present content of those of `names` that exist and gives their
// names. Files are linked, not copied: the programs that run after the backup replace a file
// by renaming a new one over it and never write into it, except the `appendedInPlace` ones,
// which are copied. The backup is complete when this returns.
std::vector<std::string> BackUpFiles(const std::vector<std::string>& names,
                                     const std::vector<std::string>& appendedInPlace,
                                     const std::string& backupDir);
// Puts every one of `names` back as the backup found it: the `present` ones copied from
// `backupDir`, the others removed. The backup stays as it is, ready for another rollback.
void RestoreFiles(const std::vector<std::string>& names, const std::vector<std::string>& present,
                  const std::string& backupDir);

}  // namespace runzelka
