/*
 * Implements RealDisk's file operations on POSIX calls, and FaultyDisk, which wraps them to act
 * out one chosen failure. Reads go through ReadOpenInPieces, which owns an open descriptor,
 * reports the size first and then hands the bytes to a callback in buffers of at most kPieceBytes.
 * Backups are hard links or copies in a folder opened by OpenOwnFolder, and Distrust checks them
 * before they are read or restored. FaultyDisk takes its Fault from a text given to For. It
 * redirects backup folders, drops or holds back flushes, and can hold back backups until
 * kRecordFile is written, when AfterRecord carries out whatever was held.
 */
#include "outside/runzelka/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "outside/runzelka/record.h"
#include "outside/runzelka/text.h"

namespace runzelka {
namespace {

// errno is read as a default argument when Fail is called, so a caller that closes a descriptor
// first must save errno and pass it, since close may change it.
[[noreturn]] void Fail(const std::string& what, const std::string& path, int error = errno) {
  throw FileError("cannot " + what + " " + path + ": " + std::strerror(error));
}

// A file or folder opened for the while it is used.
class Opened {
 public:
  // Takes ownership; a negative descriptor is kept but never closed. Copying is deleted so each
  // descriptor is closed exactly once.
  explicit Opened(int fd) : fd_(fd) {}
  ~Opened() {
    if (fd_ >= 0) close(fd_);
  }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// O_EXCL with O_CREAT fails when the name already exists, so a new file never reuses an existing
// file or a link.
constexpr int kNewFile = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

namespace {

// Reads an open file a piece at a time, and closes it.
void ReadOpenInPieces(int fd, const std::string& path,
                      const std::function<void(std::uint64_t size)>& sized,
                      const std::function<void(std::string_view bytes)>& piece) {
  // Owned at once, so the descriptor is closed even when fstat or a callback throws.
  Opened file(fd);
  struct stat info;
  if (fstat(fd, &info) != 0) Fail("read", path);
  auto size = static_cast<std::uint64_t>(info.st_size);
  sized(size);
  char buffer[kPieceBytes];
  // Reads at most the size from fstat, so bytes appended later are not read. If kPieceBytes were
  // 4096, a 10000-byte file would arrive as pieces of 4096, 4096 and 1808.
  for (std::uint64_t left = size; left > 0;) {
    ssize_t got =
        read(fd, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, left)));
    // An interrupted read is retried and does not count as a failure.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Fail("read", path);
    // Cut short while it is read: the digest then matches no file, which is what it should do.
    if (got == 0) break;
    piece(std::string_view(buffer, static_cast<std::size_t>(got)));
    left -= static_cast<std::uint64_t>(got);
  }
}

// The copy of `name` in `backupDir`, opened, when it is the user's own plain file; a FileError
// says why there is none to restore.
int OpenBackupCopy(const std::string& backupDir, const std::string& name) {
  int fd = OpenOwnFolder(backupDir, false);
  // A negative descriptor from OpenOwnFolder is reported as a missing backup.
  if (fd < 0) throw FileError("the backup " + backupDir + " is missing");
  Opened folder(fd);
  std::string held = backupDir + "/" + name;
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, which is reported as a missing copy just
  // like ENOENT. O_NONBLOCK keeps a FIFO from blocking the open before its type is checked.
  int file = openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file < 0 && (errno == ENOENT || errno == ELOOP))
    throw FileError("the copy of " + name + " is missing from " + backupDir);
  if (file < 0) Fail("read", held);
  struct stat info;
  if (fstat(file, &info) != 0) {
    int error = errno;
    close(file);
    Fail("read", held, error);
  }
  // An empty result from Distrust means the copy is accepted; otherwise the text names the reason
  // and goes into the error message.
  std::string distrust = S_ISREG(info.st_mode) ? Distrust(info, false) : "is not a plain file";
  if (!distrust.empty()) {
    close(file);
    throw FileError("the copy of " + name + " in " + backupDir + " " + distrust +
                    "; it is not restored");
  }
  // The caller owns the returned descriptor.
  return file;
}

}  // namespace

bool RealDisk::ReadInPieces(const std::string& path,
                            const std::function<void(std::uint64_t size)>& sized,
                            const std::function<void(std::string_view bytes)>& piece) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file is reported by returning false; any other open error throws.
  if (fd < 0 && errno == ENOENT) return false;
  if (fd < 0) Fail("read", path);
  ReadOpenInPieces(fd, path, sized, piece);
  return true;
}

bool RealDisk::ReadBackupInPieces(const std::string& backupDir, const std::string& name,
                                  const std::function<void(std::uint64_t size)>& sized,
                                  const std::function<void(std::string_view bytes)>& piece) {
  int file;
  try {
    // Every FileError from opening, including a distrusted copy, becomes false; errors while
    // reading still throw.
    file = OpenBackupCopy(backupDir, name);
  } catch (const FileError&) {
    return false;
  }
  ReadOpenInPieces(file, backupDir + "/" + name, sized, piece);
  return true;
}

CheckedFile RealDisk::ReadPrivate(const std::string& path) { return ReadPrivateFile(path); }

void RealDisk::Replace(const std::string& path, const std::string& bytes, mode_t mode,
                       bool flushed) {
  if (flushed)
    ReplaceFileDurably(path, bytes, mode);
  else
    ReplaceFile(path, bytes, mode);
}

bool RealDisk::WriteInPlace(const std::string& path, std::uint64_t offset, const std::string& bytes,
                            bool flushed) {
  // A symbolic link at the path fails with ELOOP and returns false instead of throwing.
  int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP) return false;
  if (fd < 0) Fail("write", path);
  // Swapped for a link or another's file since it was read: never written into.
  struct stat info;
  // A file with more than one link is refused. That includes one hard-linked into a backup by
  // KeepInBackup, so a write in place never changes the backup as well.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      !Distrust(info, true).empty()) {
    close(fd);
    return false;
  }
  ssize_t written;
  do written = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  while (written < 0 && errno == EINTR);
  // A short write counts as ENOSPC: 100 bytes asked for and 60 written fails with ENOSPC.
  int error = written < 0 ? errno : written != static_cast<ssize_t>(bytes.size()) ? ENOSPC : 0;
  if (error == 0 && flushed && fdatasync(fd) != 0) error = errno;
  // An error from close is reported only when nothing failed before it.
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) Fail("write", path, error);
  return true;
}

void RealDisk::Remove(const std::string& path) { RemoveFile(path); }

void RealDisk::Flush(const std::vector<std::string>& paths) { FlushToDisk(paths); }

// One syncfs, one journal commit, where an fsync of each would commit once per file. Falls
// back to a flush of each where syncfs fails.
void RealDisk::FlushAll(const std::vector<std::string>& paths) {
  // syncfs covers the whole file system that holds the last path. An empty list or a failed open
  // goes straight to Flush.
  int fd = paths.empty() ? -1 : open(paths.back().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    int result = syncfs(fd);
    close(fd);
    if (result == 0) return;
  }
  Flush(paths);
}

std::optional<std::string> RealDisk::Stamp(const std::string& path) {
  struct stat info;
  // lstat stamps a link itself. A path that cannot be stat'ed has no stamp.
  if (lstat(path.c_str(), &info) != 0) return std::nullopt;
  // Device, inode, size and the modification and change times, in nanoseconds, joined by spaces; a
  // change to any of them gives a different stamp.
  return Join(
      {std::to_string(info.st_dev), std::to_string(info.st_ino), std::to_string(info.st_size),
       std::to_string(info.st_mtim.tv_sec), std::to_string(info.st_mtim.tv_nsec),
       std::to_string(info.st_ctim.tv_sec), std::to_string(info.st_ctim.tv_nsec)},
      " ");
}

// name is taken relative to the working directory, as lstat and linkat with AT_FDCWD show.
bool RealDisk::KeepInBackup(const std::string& name, const std::string& backupDir, bool mayLink) {
  Opened folder(OpenOwnFolder(backupDir, true));
  std::string held = backupDir + "/" + name;
  struct stat info;
  if (lstat(name.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    Fail("back up", name);
  }
  if (S_ISLNK(info.st_mode))
    throw FileError("cannot back up " + name + ": it is a symbolic link, which is not followed");
  // An older copy is removed first, so neither linkat nor the O_EXCL create fails because the name
  // already exists.
  if (unlinkat(folder.fd(), name.c_str(), 0) != 0 && errno != ENOENT) Fail("remove", held);
  // Another user's file is copied, so that the backup holds only the user's own files. So is
  // one where the file system has no hard links, or allows none.
  bool own = Distrust(info, false).empty();
  if (mayLink && own) {
    if (linkat(AT_FDCWD, name.c_str(), folder.fd(), name.c_str(), 0) == 0) return true;
    // ENOENT means the file went away after lstat; any other link error falls through to a copy.
    if (errno == ENOENT) return false;
  }
  int from = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (from < 0 && errno == ENOENT) return false;
  if (from < 0) Fail("back up", name);
  // The new copy is opened with mode 0666, which the process umask then narrows.
  int copy = openat(folder.fd(), name.c_str(), kNewFile, 0666);
  if (copy < 0) {
    int error = errno;
    close(from);
    Fail("create", held, error);
  }
  CopyAndClose(from, name, copy, held);
  return true;
}

// Any failure, including a FileError from opening the folder, reads as not held.
bool RealDisk::HeldInBackup(const std::string& backupDir, const std::string& name) {
  int fd;
  try {
    fd = OpenOwnFolder(backupDir, false);
  } catch (const FileError&) {
    return false;
  }
  if (fd < 0) return false;
  Opened folder(fd);
  struct stat info;
  return fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(info.st_mode) && Distrust(info, false).empty();
}

void RealDisk::RestoreFromBackup(const std::string& backupDir, const std::string& name) {
  // Unlike ReadBackupInPieces, this lets the FileError explaining why there is no copy reach the
  // caller.
  ReplaceFileFrom(name, OpenBackupCopy(backupDir, name), backupDir + "/" + name);
}

// "unflushed:" followed by suffixes separated by commas: "unflushed:a.log,b" keeps "a.log" and
// "b". Any other text must match a name exactly, and an unknown one gives no disk.
std::optional<FaultyDisk> FaultyDisk::For(const std::string& fault) {
  constexpr std::string_view kUnflushed = "unflushed:";
  if (fault.starts_with(kUnflushed)) {
    FaultyDisk disk(Fault::kUnflushed);
    disk.unflushed_ = SplitOn(fault.substr(kUnflushed.size()), ',');
    return disk;
  }
  const std::pair<std::string_view, Fault> kNamed[] = {
      {"flush-after-record", Fault::kFlushAfterRecord},
      {"record-before-backup", Fault::kRecordBeforeBackup},
      {"one-backup-folder", Fault::kOneBackupFolder},
      {"one-record-slot", Fault::kOneRecordSlot},
      {"syncfs-returns", Fault::kSyncfsReturns}};
  for (const auto& [name, named] : kNamed)
    if (fault == name) return FaultyDisk(named);
  return std::nullopt;
}

std::string FaultyDisk::Folder(const std::string& path) const {
  // Under kOneBackupFolder, a path that starts with kEvenBackupDir gets kOddBackupDir in place of
  // that prefix, so both backup folders are one.
  if (fault_ == Fault::kOneBackupFolder && path.starts_with(kEvenBackupDir))
    return kOddBackupDir + path.substr(kEvenBackupDir.size());
  return path;
}

void FaultyDisk::AfterRecord() {
  // The held flush runs once and is then cleared, so later record writes do not repeat it. Held
  // backups are then made through RealDisk with linking allowed.
  if (flushAfterRecord_) RealDisk::FlushAll(*flushAfterRecord_);
  flushAfterRecord_.reset();
  for (const auto& [name, folder] : backupAfterRecord_) RealDisk::KeepInBackup(name, folder, true);
  backupAfterRecord_.clear();
}

void FaultyDisk::Replace(const std::string& path, const std::string& bytes, mode_t mode,
                         bool flushed) {
  RealDisk::Replace(path, bytes, mode, flushed);
  // Runs only after the record file itself has been replaced.
  if (path == kRecordFile) AfterRecord();
}

bool FaultyDisk::WriteInPlace(const std::string& path, std::uint64_t offset,
                              const std::string& bytes, bool flushed) {
  // Every in-place write lands at offset 0, so all records share one slot.
  if (fault_ == Fault::kOneRecordSlot) offset = 0;
  bool written = RealDisk::WriteInPlace(path, offset, bytes, flushed);
  if (path == kRecordFile) AfterRecord();
  return written;
}

void FaultyDisk::Flush(const std::vector<std::string>& paths) {
  std::vector<std::string> flushed;
  // A path that ends with any listed suffix is skipped; the rest are mapped through Folder before
  // the real flush.
  for (const auto& path : paths)
    if (std::none_of(unflushed_.begin(), unflushed_.end(),
                     [&path](const std::string& suffix) { return path.ends_with(suffix); }))
      flushed.push_back(Folder(path));
  RealDisk::Flush(flushed);
}

void FaultyDisk::FlushAll(const std::vector<std::string>& paths) {
  std::vector<std::string> folded;
  for (const auto& path : paths) folded.push_back(Folder(path));
  switch (fault_) {
    case Fault::kUnflushed:
      // Flush gets the unmapped paths because it maps them itself.
      Flush(paths);
      return;
    case Fault::kFlushAfterRecord:
      // Nothing is flushed now; the mapped paths wait for AfterRecord. kSyncfsReturns below
      // flushes nothing at all.
      flushAfterRecord_ = folded;
      return;
    case Fault::kSyncfsReturns:
      return;
    default:
      RealDisk::FlushAll(folded);
  }
}

bool FaultyDisk::KeepInBackup(const std::string& name, const std::string& backupDir,
                              bool mayLink) {
  if (fault_ != Fault::kRecordBeforeBackup)
    return RealDisk::KeepInBackup(name, Folder(backupDir), mayLink);
  // Only checks that the file exists now. The backup is queued and reported as made before any
  // copy exists.
  if (!Stamp(name)) return false;
  backupAfterRecord_.emplace_back(name, backupDir);
  return true;
}

// The backup checks, reads and restores below each pass the folder through Folder first.
bool FaultyDisk::HeldInBackup(const std::string& backupDir, const std::string& name) {
  return RealDisk::HeldInBackup(Folder(backupDir), name);
}

bool FaultyDisk::ReadBackupInPieces(const std::string& backupDir, const std::string& name,
                                    const std::function<void(std::uint64_t size)>& sized,
                                    const std::function<void(std::string_view bytes)>& piece) {
  return RealDisk::ReadBackupInPieces(Folder(backupDir), name, sized, piece);
}

void FaultyDisk::RestoreFromBackup(const std::string& backupDir, const std::string& name) {
  RealDisk::RestoreFromBackup(Folder(backupDir), name);
}

}  // namespace runzelka
