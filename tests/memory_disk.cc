/*
 * Implements runzelka's Disk interface on two maps: files, which the programs read and write, and
 * onDisk, which is what PowerCut restores. Bytes move from files to onDisk only through Commit,
 * which is reached by flushed writes, Flush and FlushAll. Most operations first pass through
 * Operation, which logs them and can inject a FileError. versions_ counts the changes made to each
 * path so that Stamp can tell rewrites apart. Paths in foreign are refused for in-place writes,
 * marked distrusted when read privately, and never read or restored from a backup.
 */
#include "tests/memory_disk.h"

namespace zelka::testing {

void MemoryDisk::Put(const std::string& path, const std::string& bytes) {
  files[path] = bytes;
  onDisk[path] = bytes;
  // The version bump makes Stamp change even when the same bytes are put again.
  ++versions_[path];
}

void MemoryDisk::Operation(const std::string& what, const std::string& path) {
  log.push_back(what + " " + path);
  // The log entry comes before any throw. failAfter is decremented only for failing kinds: with
  // failAfter 1 and failing {"write"}, the first write passes and every later write throws.
  if (failing.contains(what) && failAfter-- <= 0)
    throw runzelka::FileError("cannot " + what + " " + path + ": Input/output error");
}

void MemoryDisk::Commit(const std::string& path) {
  auto found = files.find(path);
  // A path missing from files is erased from onDisk, so a removal survives a power cut only once
  // it is flushed.
  if (found == files.end())
    onDisk.erase(path);
  else
    onDisk[path] = found->second;
}

std::optional<std::string> MemoryDisk::Read(const std::string& path) {
  auto found = files.find(path);
  if (found == files.end()) return std::nullopt;
  return found->second;
}

// In pieces of three bytes: a digest that depends on where a file is cut shows.
bool MemoryDisk::ReadInPieces(const std::string& path,
                              const std::function<void(std::uint64_t size)>& sized,
                              const std::function<void(std::string_view bytes)>& piece) {
  auto found = files.find(path);
  if (found == files.end()) return false;
  std::string_view bytes = found->second;
  sized(bytes.size());
  // Seven bytes arrive as pieces of 3, 3 and 1.
  for (std::size_t at = 0; at < bytes.size(); at += 3) piece(bytes.substr(at, 3));
  return true;
}

runzelka::CheckedFile MemoryDisk::ReadPrivate(const std::string& path) {
  runzelka::CheckedFile file;
  file.bytes = Read(path);
  // Only an existing file is marked; a missing one has no bytes and no distrust.
  if (file.bytes && foreign.contains(path)) file.distrust = "belongs to mallory, not to you";
  return file;
}

void MemoryDisk::Replace(const std::string& path, const std::string& bytes, mode_t, bool flushed) {
  Operation("replace", path);
  files[path] = bytes;
  // A replaced file becomes the user's own again.
  foreign.erase(path);
  ++versions_[path];
  // Unflushed, the new bytes stay only in files and PowerCut brings back the old ones.
  if (flushed) Commit(path);
}

bool MemoryDisk::WriteInPlace(const std::string& path, std::uint64_t offset,
                              const std::string& bytes, bool flushed) {
  // This refusal happens before Operation, so it is not logged and does not count toward
  // failAfter.
  if (foreign.contains(path) || !files.contains(path)) return false;
  Operation("write", path);
  std::string& content = files[path];
  // A tear longer than the bytes keeps them all; the reset means only one write is torn.
  std::string written = tearNextWrite ? bytes.substr(0, *tearNextWrite) : bytes;
  tearNextWrite.reset();
  // Writing past the end pads with NUL bytes: "ab" with "xy" at offset 4 becomes "ab\0\0xy".
  if (content.size() < offset + written.size()) content.resize(offset + written.size(), '\0');
  content.replace(offset, written.size(), written);
  ++versions_[path];
  if (flushed) Commit(path);
  return true;
}

void MemoryDisk::Remove(const std::string& path) {
  Operation("remove", path);
  // onDisk still holds the file until the path is flushed.
  files.erase(path);
  ++versions_[path];
}

void MemoryDisk::Flush(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    Operation("flush", path);
    Commit(path);
  }
}

void MemoryDisk::FlushAll(const std::vector<std::string>& paths) {
  Operation("flush", "everything");
  (void)paths;
  // The list of paths is not consulted; all of files becomes onDisk.
  onDisk = files;
}

// Gives "version:bytes"; a file set straight into the map and never put reads "0:" followed by its
// bytes.
std::optional<std::string> MemoryDisk::Stamp(const std::string& path) {
  auto found = files.find(path);
  if (found == files.end()) return std::nullopt;
  // Tests also change files straight in the map: the bytes tell those changes.
  return std::to_string(versions_[path]) + ":" + found->second;
}

bool MemoryDisk::KeepInBackup(const std::string& name, const std::string& backupDir, bool) {
  Operation("backup", name);
  auto found = files.find(name);
  // The backup operation is logged, and may fail, even when the source is missing.
  if (found == files.end()) return false;
  std::string held = backupDir + "/" + name;
  files[held] = found->second;
  foreign.erase(held);
  ++versions_[held];
  return true;
}

bool MemoryDisk::HeldInBackup(const std::string& backupDir, const std::string& name) {
  std::string held = backupDir + "/" + name;
  // A copy held by another user counts as no copy.
  return files.contains(held) && !foreign.contains(held);
}

bool MemoryDisk::ReadBackupInPieces(const std::string& backupDir, const std::string& name,
                                    const std::function<void(std::uint64_t size)>& sized,
                                    const std::function<void(std::string_view bytes)>& piece) {
  std::string held = backupDir + "/" + name;
  // A foreign copy gives false without calling sized.
  return !foreign.contains(held) && ReadInPieces(held, sized, piece);
}

void MemoryDisk::RestoreFromBackup(const std::string& backupDir, const std::string& name) {
  std::string held = backupDir + "/" + name;
  if (!files.contains(held))
    throw runzelka::FileError("the copy of " + name + " is missing from " + backupDir);
  if (foreign.contains(held))
    throw runzelka::FileError("the copy of " + name + " in " + backupDir +
                              " belongs to mallory, not to you; it is not restored");
  // Going through Replace means the restore is logged as "replace", can be made to fail, and stays
  // unflushed until a later flush.
  Replace(name, files[held], 0666, false);
}

}  // namespace zelka::testing
