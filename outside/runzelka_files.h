#pragma once
// Durable file handling for the driver: whole-file reads, replacement that a crash cannot leave
// half done, and the copy of the tournament files taken before every zelka run.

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
// Replaces the file whole or not at all, and makes the change outlive a crash.
void ReplaceFileDurably(const std::string& path, const std::string& bytes);
// Removes the file if it is there, and makes the removal outlive a crash.
void RemoveFileDurably(const std::string& path);

// Copies those of `names` that exist into `backupDir` and gives their names. The copy is
// complete and on disk when this returns.
std::vector<std::string> BackUpFiles(const std::vector<std::string>& names,
                                     const std::string& backupDir);
// Puts every one of `names` back as the backup found it: the `present` ones from `backupDir`,
// the others removed.
void RestoreFiles(const std::vector<std::string>& names, const std::vector<std::string>& present,
                  const std::string& backupDir);

}  // namespace runzelka
