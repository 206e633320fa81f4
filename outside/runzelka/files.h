#pragma once
// File handling for the driver: whole-file reads, replacement that a killed process cannot leave
// half done, and the backup of the tournament files taken before every zelka run.
//
// A killed process loses nothing that write() has handed to the kernel, and rename() swaps a
// name whole. A power cut loses whatever was not flushed, in any order, so the driver flushes
// (FlushToDisk) what its record is about to rely on, before the record says so; the whole
// protocol is in docs/durability.md.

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
// ReplaceFile that a power cut cannot leave empty or half written: the new content is flushed
// before the rename, and the directory after it.
void ReplaceFileDurably(const std::string& path, const std::string& bytes);
// Puts on the disk what has been written to these files and folders, and the names they hold;
// those missing are passed over.
void FlushToDisk(const std::vector<std::string>& paths);
// Puts on the disk everything written on the file system that holds these paths (all on one):
// one syncfs, one journal commit, where an fsync of each would commit once per file. Falls
// back to FlushToDisk where syncfs fails.
void FlushFileSystem(const std::vector<std::string>& paths);
// Writes a file that must not exist yet.
void WriteNewFile(const std::string& path, const std::string& bytes);
// Removes the file if it is there.
void RemoveFile(const std::string& path);

// Keeps in `backupDir` the present content of those of `names` that exist and gives their
// names. Files are linked, not copied: the programs that run after the backup replace a file
// by renaming a new one over it and never write into it, except the `appendedInPlace` ones,
// which are copied. The backup is complete when this returns, but only on the disk once
// flushed. A link or copy this process made and that still holds the file is kept; anything
// else found in `backupDir` is made anew, for after a power cut it may hold other bytes.
std::vector<std::string> BackUpFiles(const std::vector<std::string>& names,
                                     const std::vector<std::string>& appendedInPlace,
                                     const std::string& backupDir);
// Puts every one of `names` back as the backup found it: the `present` ones copied from
// `backupDir`, the others removed. The backup stays as it is, ready for another rollback.
void RestoreFiles(const std::vector<std::string>& names, const std::vector<std::string>& present,
                  const std::string& backupDir);

}  // namespace runzelka
