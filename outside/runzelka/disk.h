#pragma once
// The seam between the driver's durable state and the file system: the tournament's folder in
// real runs (RealDisk), a map in the tests, and the real one with a fault in it when a test asks
// for one through RUNZELKA_TEST_FAULT (FaultyDisk). Paths are relative to the tournament's
// folder.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "outside/runzelka/files.h"

namespace runzelka {

class Disk {
 public:
  virtual ~Disk() = default;
  // Reads the file a piece at a time, never whole: `sized` hears its size as opened, then `piece`
  // its bytes, no more than that size. False when the file does not exist.
  virtual bool ReadInPieces(const std::string& path,
                            const std::function<void(std::uint64_t size)>& sized,
                            const std::function<void(std::string_view bytes)>& piece) = 0;
  // A file the driver acts on, with the verdict on the file as read.
  virtual CheckedFile ReadPrivate(const std::string& path) = 0;
  // Replaces the file whole or not at all; `flushed`: on the disk, its name too, on return.
  virtual void Replace(const std::string& path, const std::string& bytes, mode_t mode,
                       bool flushed) = 0;
  // Writes `bytes` at `offset` into a file of the user's own that nobody else can write, flushed
  // first when `flushed`. False, with nothing written, when the file is not that any more.
  virtual bool WriteInPlace(const std::string& path, std::uint64_t offset, const std::string& bytes,
                            bool flushed) = 0;
  virtual void Remove(const std::string& path) = 0;
  // Puts on the disk what was written to these files and folders, and the names they hold.
  virtual void Flush(const std::vector<std::string>& paths) = 0;
  // Puts on the disk everything written on the file system that holds these paths.
  virtual void FlushAll(const std::vector<std::string>& paths) = 0;

  // What tells the file apart from any other and from itself before a change; nothing when
  // it is missing.
  virtual std::optional<std::string> Stamp(const std::string& path) = 0;
  // Puts the present content of `name` into `backupDir` anew, linked when `mayLink` and the
  // file system allows it. False when `name` is missing.
  virtual bool KeepInBackup(const std::string& name, const std::string& backupDir,
                            bool mayLink) = 0;
  // Whether `backupDir` holds a copy of `name` that may be restored: the user's own plain file.
  virtual bool HeldInBackup(const std::string& backupDir, const std::string& name) = 0;
  // Reads that copy a piece at a time, as ReadInPieces does; false when there is none that may
  // be restored.
  virtual bool ReadBackupInPieces(const std::string& backupDir, const std::string& name,
                                  const std::function<void(std::uint64_t size)>& sized,
                                  const std::function<void(std::string_view bytes)>& piece) = 0;
  // Replaces `name` whole with that copy, unflushed; a FileError says why there is none to
  // restore.
  virtual void RestoreFromBackup(const std::string& backupDir, const std::string& name) = 0;
};

// The tournament's folder, the current directory.
class RealDisk : public Disk {
 public:
  bool ReadInPieces(const std::string& path, const std::function<void(std::uint64_t size)>& sized,
                    const std::function<void(std::string_view bytes)>& piece) override;
  CheckedFile ReadPrivate(const std::string& path) override;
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
};

// The real disk with one deliberate fault, for the crash explorer to show it is caught. The
// faults, by the name RUNZELKA_TEST_FAULT gives:
//   unflushed:SUFFIX,...  a path ending in a SUFFIX is never flushed, and no flush covers the
//                         whole file system, which would flush it too
//   flush-after-record    the flush before a record comes after it
//   record-before-backup  the backup is written after the record that names it
//   one-backup-folder     runzelka.bak/even is runzelka.bak/odd
//   one-record-slot       every record is written into the first slot
//   syncfs-returns        a flush of the whole file system returns at once, flushing nothing
class FaultyDisk : public RealDisk {
 public:
  // Nothing when `fault` names none this disk knows.
  static std::optional<FaultyDisk> For(const std::string& fault);
  void Replace(const std::string& path, const std::string& bytes, mode_t mode,
               bool flushed) override;
  bool WriteInPlace(const std::string& path, std::uint64_t offset, const std::string& bytes,
                    bool flushed) override;
  void Flush(const std::vector<std::string>& paths) override;
  void FlushAll(const std::vector<std::string>& paths) override;
  bool KeepInBackup(const std::string& name, const std::string& backupDir, bool mayLink) override;
  bool HeldInBackup(const std::string& backupDir, const std::string& name) override;
  bool ReadBackupInPieces(const std::string& backupDir, const std::string& name,
                          const std::function<void(std::uint64_t size)>& sized,
                          const std::function<void(std::string_view bytes)>& piece) override;
  void RestoreFromBackup(const std::string& backupDir, const std::string& name) override;

 private:
  enum class Fault {
    kUnflushed,
    kFlushAfterRecord,
    kRecordBeforeBackup,
    kOneBackupFolder,
    kOneRecordSlot,
    kSyncfsReturns
  };
  explicit FaultyDisk(Fault fault) : fault_(fault) {}
  std::string Folder(const std::string& path) const;
  // What the fault put off until a record is written, done then.
  void AfterRecord();

  Fault fault_;
  std::vector<std::string> unflushed_;
  std::optional<std::vector<std::string>> flushAfterRecord_;
  std::vector<std::pair<std::string, std::string>> backupAfterRecord_;  // name, folder
};

}  // namespace runzelka
