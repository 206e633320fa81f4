#pragma once
// The driver's disk held in memory, for the durable layer's tests: what the programs see, what
// a power cut would leave of it, and faults put in on request.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "outside/runzelka/disk.h"

namespace zelka::testing {

class MemoryDisk : public runzelka::Disk {
 public:
  // Every file by its path, backups included ("runzelka.bak/odd/tstats.dat"), as the programs
  // see them, and as they are on the disk.
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> onDisk;
  // Files of another user: never trusted, never written in place, never restored.
  std::set<std::string> foreign;
  // The operations ("write", "flush", "replace", "backup") that fail with a FileError, after
  // `failAfter` of them have gone through.
  std::set<std::string> failing;
  int failAfter = 0;
  // The next write in place keeps only this many of its bytes, as a power cut may.
  std::optional<std::size_t> tearNextWrite;
  // Every operation, in order, with its path: "flush runzelka.dat".
  std::vector<std::string> log;

  // Files written since they were last flushed are lost; what was flushed stays.
  void PowerCut() { files = onDisk; }
  // Sets a file on the disk already, as if written and flushed long ago.
  void Put(const std::string& path, const std::string& bytes);

  // The whole content, or nothing when the file does not exist.
  std::optional<std::string> Read(const std::string& path);
  bool ReadInPieces(const std::string& path, const std::function<void(std::uint64_t size)>& sized,
                    const std::function<void(std::string_view bytes)>& piece) override;
  runzelka::CheckedFile ReadPrivate(const std::string& path) override;
  void Replace(const std::string& path, const std::string& bytes, mode_t mode,
               bool flushed) override;
  bool WriteInPlace(const std::string& path, std::uint64_t offset, const std::string& bytes,
                    bool flushed) override;
  void Remove(const std::string& path) override;
  void Flush(const std::vector<std::string>& paths) override;
  void FlushAll(const std::vector<std::string>& paths) override;
  std::optional<std::string> Stamp(const std::string& path) override;
  bool KeepInBackup(const std::string& name, const std::string& backupDir, bool mayLink) override;
  bool HeldInBackup(const std::string& backupDir, const std::string& name) override;
  bool ReadBackupInPieces(const std::string& backupDir, const std::string& name,
                          const std::function<void(std::uint64_t size)>& sized,
                          const std::function<void(std::string_view bytes)>& piece) override;
  void RestoreFromBackup(const std::string& backupDir, const std::string& name) override;

 private:
  void Operation(const std::string& what, const std::string& path);
  void Commit(const std::string& path);
  std::map<std::string, int> versions_;
};

}  // namespace zelka::testing
