/*
 * Implements the file operations declared in files.h on raw POSIX descriptors, and turns each
 * failed system call into a FileError that names the file and the system's reason. Replacement
 * goes through WriteReplacement, which creates an unforeseeable sibling name with O_EXCL and
 * O_NOFOLLOW, fills it through a Filling callback and flushes it when asked; ReplaceWith then
 * renames it over the target, or removes it. Reads and copies move kPieceBytes at a time and retry
 * on EINTR. A helper that fails while reading or writing its descriptor closes that descriptor
 * before it throws, so callers close only the other descriptors they hold.
 */
#include "outside/runzelka/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

namespace runzelka {
namespace {

// The default takes errno where Fail is called, so nothing that could change it may run first;
// callers that close a descriptor beforehand pass the saved value instead. The message reads
// "cannot " + what + " " + path + ": " + reason.
[[noreturn]] void Fail(const std::string& what, const std::string& path, int error = errno) {
  throw FileError("cannot " + what + " " + path + ": " + std::strerror(error));
}

// Closes the file before reporting, keeping the reason of the failure, not of the close.
[[noreturn]] void CloseAndFail(int fd, const std::string& what, const std::string& path) {
  int error = errno;
  close(fd);
  Fail(what, path, error);
}

// A short write is carried on from where it stopped: writing 100 bytes that returns 60 goes on
// with the remaining 40 from offset 60. EINTR retries; any other error closes fd and throws.
void WriteAll(int fd, std::string_view bytes, const std::string& path) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) CloseAndFail(fd, "write", path);
    done += static_cast<std::size_t>(written);
  }
}

// Copies what is left of `from` into `to`, a piece at a time; `to` is closed on a failure.
void CopyRest(int from, const std::string& fromPath, int to, const std::string& toPath) {
  char buffer[kPieceBytes];
  while (true) {
    // Reads until end of file. On either path `from` is left open, and the caller closes it.
    ssize_t got = read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) CloseAndFail(to, "read", fromPath);
    if (got == 0) return;
    WriteAll(to, std::string_view(buffer, static_cast<std::size_t>(got)), toPath);
  }
}

// Writes a new file's content into its descriptor, which it closes on a failure.
using Filling = std::function<void(int fd)>;

// The lambda holds references to `bytes` and `path`, so it must run while they live; each caller
// uses it within the same full expression.
Filling Holding(const std::string& bytes, const std::string& path) {
  return [&bytes, &path](int fd) { WriteAll(fd, bytes, path); };
}

// Writes and closes a file just created new.
void FillNewFile(int fd, const std::string& path, const Filling& fill, bool flushed) {
  // On a failure `fill` has already closed fd, so this function closes it only for its own
  // failures.
  fill(fd);
  if (flushed && fsync(fd) != 0) CloseAndFail(fd, "flush", path);
  if (close(fd) != 0) Fail("write", path);
}

// O_EXCL with O_CREAT fails on any name that already stands, a symbolic link included, so a new
// file is never opened through a link or over an existing file.
constexpr int kNewFile = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  // "a/b/c" gives "a/b", "/c" gives "/", and "c" gives ".".
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

constexpr char kReplacementMark[] = ".runzelka-";
constexpr std::size_t kReplacementLetters = 6;

// A name nobody can foresee, so that a file planted beside does not stand in the way.
std::string ReplacementName(const std::string& path) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[kReplacementLetters] = {};
  // When getrandom yields fewer than the six bytes asked for, std::rand fills them instead.
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
    for (auto& byte : random) byte = static_cast<unsigned char>(std::rand());
  std::string name = path + kReplacementMark;
  // Each byte picks one of the 62 letters by its remainder. "tstats.dat" becomes
  // "tstats.dat.runzelka-" plus six letters, the form IsReplacementOf accepts.
  for (unsigned char byte : random) name += kLetters[byte % (sizeof kLetters - 1)];
  return name;
}

// A file created new beside `path`, for the content that replaces it.
std::string WriteReplacement(const std::string& path, mode_t mode, bool flushed,
                             const Filling& fill) {
  for (int tries = 0;; ++tries) {
    std::string temporary = ReplacementName(path);
    int fd = open(temporary.c_str(), kNewFile, mode);
    // A taken name is retried with fresh letters up to 100 times; after that, or on any other
    // error, it fails.
    if (fd < 0 && errno == EEXIST && tries < 100) continue;
    // Named by the file it replaces: that is the one the user knows.
    if (fd < 0) Fail("write", path);
    try {
      FillNewFile(fd, path, fill, flushed);
    } catch (const FileError&) {
      // By now fd is closed, so only the half-written file is left to remove before rethrowing.
      unlink(temporary.c_str());
      throw;
    }
    return temporary;
  }
}

void ReplaceWith(const std::string& temporary, const std::string& path) {
  if (rename(temporary.c_str(), path.c_str()) == 0) return;
  // Saved before unlink can overwrite it.
  int error = errno;
  unlink(temporary.c_str());
  Fail("replace", path, error);
}

std::string UserName(uid_t user) {
  struct passwd entry, *found = nullptr;
  char buffer[4096];
  // When the lookup fails or the entry does not fit the buffer, the uid is shown as "user 1001".
  if (getpwuid_r(user, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    return found->pw_name;
  return "user " + std::to_string(user);
}

std::string DistrustOfFolder(const struct stat& info) {
  // A link passes this check so that Distrust can name it as a link. Only ownership is judged, not
  // who can write.
  if (!S_ISLNK(info.st_mode) && !S_ISDIR(info.st_mode)) return "is not a folder";
  return Distrust(info, false);
}

// The content of an open file, up to `most` bytes, which is closed.
std::string ReadAndClose(int fd, const std::string& path,
                         std::size_t most = std::string::npos) {
  std::string bytes;
  char buffer[kPieceBytes];
  while (bytes.size() < most) {
    // With `most` at npos the loop reads to the end; otherwise min keeps the last read from going
    // past it, so a `most` of 100 reads 100 bytes at most.
    ssize_t got = read(fd, buffer, std::min(sizeof buffer, most - bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) CloseAndFail(fd, "read", path);
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return bytes;
}

}  // namespace

// A folder of the user's own, opened never through a link, each folder on the way too; created
// when missing if `create`. -1 when missing and not `create`.
int OpenOwnFolder(const std::string& path, bool create) {
  // Each part is opened relative to the descriptor of the folder before it, so no name on the way
  // is resolved again from the start.
  int at = AT_FDCWD;
  auto closeAt = [&at] {
    if (at != AT_FDCWD) close(at);
  };
  for (std::size_t from = 0;;) {
    std::size_t slash = path.find('/', from);
    std::string walked = path.substr(0, slash);
    // For "a/b/c" the parts are "a", "b" and "c", and walked is "a", "a/b" and "a/b/c", the name
    // used in messages.
    std::string part = path.substr(from, slash == std::string::npos ? slash : slash - from);
    // EEXIST is accepted here; the open and the checks below decide whether what stands can be
    // used.
    if (create && mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) {
      int error = errno;
      closeAt();
      Fail("create", walked, error);
    }
    // O_NOFOLLOW and O_DIRECTORY fail on a link or a non-folder. fstatat then describes what
    // stands there without following it, so the message can tell why.
    int fd = openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = errno;
    struct stat info;
    bool found = fd >= 0 ? fstat(fd, &info) == 0
                         : fstatat(at, part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    // The parent is closed only after fstatat, which still needs it.
    closeAt();
    if (!found && errno == ENOENT && !create) return -1;
    if (!found) Fail("open", walked, fd >= 0 ? errno : error);
    std::string distrust = DistrustOfFolder(info);
    // A folder that is the user's own but could not be opened, for example for lack of permission,
    // is reported with openat's saved errno.
    if (!distrust.empty() || fd < 0) {
      if (fd >= 0) close(fd);
      if (distrust.empty()) Fail("open", walked, error);
      throw FileError("cannot use " + walked + ": it " + distrust + "; the driver uses only its "
                      "own folders, never through a link");
    }
    // The caller owns the returned descriptor.
    if (slash == std::string::npos) return fd;
    at = fd;
    from = slash + 1;
  }
}

// The checks run in order: link, owner, then, when `privately`, anyone before group. A file of the
// user's with mode 0664 is refused for its group; one with 0644 passes.
std::string Distrust(const struct stat& info, bool privately) {
  if (S_ISLNK(info.st_mode)) return "is a symbolic link";
  if (info.st_uid != geteuid())
    return "belongs to " + UserName(info.st_uid) + ", not to you (" + UserName(geteuid()) + ")";
  if (!privately) return "";
  if (info.st_mode & S_IWOTH) return "can be written by anyone";
  if (info.st_mode & S_IWGRP) return "can be written by its group, not only by you";
  return "";
}

CheckedFile ReadPrivateFile(const std::string& path) {
  CheckedFile file;
  // Never waits on a pipe planted at the name.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // A missing file gives no bytes and an empty verdict; a link fails the open with ELOOP because
  // of O_NOFOLLOW.
  if (fd < 0 && errno == ENOENT) return file;
  if (fd < 0 && errno == ELOOP) {
    file.distrust = "is a symbolic link";
    return file;
  }
  if (fd < 0) Fail("read", path);
  struct stat info;
  if (fstat(fd, &info) != 0) CloseAndFail(fd, "read", path);
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    file.distrust = "is not a plain file";
    return file;
  }
  // The bytes are read even when the verdict is against the file; the caller weighs them.
  file.distrust = Distrust(info, true);
  file.bytes = ReadAndClose(fd, path);
  return file;
}

// The descriptor is needed only for the checks, so it is closed at once.
void UseOwnFolder(const std::string& path) { close(OpenOwnFolder(path, true)); }

void ReplaceFileDurably(const std::string& path, const std::string& bytes, mode_t mode) {
  ReplaceWith(WriteReplacement(path, mode, true, Holding(bytes, path)), path);
  // Flushing the folder puts the new name on the disk after the rename.
  FlushToDisk({FolderOf(path)});
}

bool IsReplacementOf(const std::string& entry, const std::string& path) {
  std::string prefix = path + kReplacementMark;
  // Older drivers gave theirs one fixed name.
  if (entry == path + ".runzelka-new") return true;
  // "x.runzelka-aB3dE9" matches, while a name with five letters or with a dot among the letters
  // does not.
  return entry.size() == prefix.size() + kReplacementLetters && entry.starts_with(prefix) &&
         std::all_of(entry.begin() + static_cast<long>(prefix.size()), entry.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

void FlushToDisk(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Missing names and links are passed over. O_NONBLOCK keeps the open from waiting on a pipe.
    if (fd < 0 && (errno == ENOENT || errno == ELOOP)) continue;
    if (fd < 0) Fail("flush", path);
    if (fsync(fd) != 0) CloseAndFail(fd, "flush", path);
    close(fd);
  }
}

void WriteNewFile(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), kNewFile, 0666);
  if (fd < 0) Fail("create", path);
  FillNewFile(fd, path, Holding(bytes, path), false);
}

int CreateAfresh(const std::string& path, mode_t mode) {
  // unlink removes a link itself, not its target. If something appears at the name before the
  // open, O_EXCL makes it fail with EEXIST and -1 is returned.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  return open(path.c_str(), kNewFile, mode);
}

void AppendToLog(const std::string& path, const std::string& line) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat info;
  // An existing log is kept only when it is a plain file with a single name and is private. A
  // second hard link could make it a file another holds. Otherwise it is removed and created
  // afresh.
  if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
                  !Distrust(info, true).empty())) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) fd = CreateAfresh(path, 0644);
  if (fd < 0) Fail("write", path);
  WriteAll(fd, line, path);
  if (close(fd) != 0) Fail("write", path);
}

void RenameFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) Fail("rename " + from + " to", to);
}

void RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) Fail("remove", path);
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  return ReadFileHead(path, std::string::npos);
}

std::optional<std::string> ReadFileHead(const std::string& path, std::size_t most) {
  // Unlike ReadPrivateFile, this read follows links.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0) Fail("read", path);
  return ReadAndClose(fd, path, most);
}

bool HoldsExactly(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return false;
  if (fd < 0) Fail("read", path);
  struct stat info;
  if (fstat(fd, &info) != 0) CloseAndFail(fd, "read", path);
  // A plain file of another size is told apart without reading it.
  bool same = !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) == bytes.size();
  char buffer[kPieceBytes];
  std::size_t done = 0;
  while (same) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) CloseAndFail(fd, "read", path);
    if (got == 0) break;
    auto piece = static_cast<std::size_t>(got);
    // The first test catches a longer file without underflow: with 10 bytes expected, 8 matched
    // and a piece of 5 read, 5 > 2 and the file differs.
    same = piece <= bytes.size() - done && bytes.compare(done, piece, buffer, piece) == 0;
    done += piece;
  }
  close(fd);
  // A file that ends early has matched only a prefix, and this check tells it apart.
  return same && done == bytes.size();
}

void ReplaceFile(const std::string& path, const std::string& bytes, mode_t mode) {
  ReplaceWith(WriteReplacement(path, mode, false, Holding(bytes, path)), path);
}

void ReplaceFileFrom(const std::string& path, int from, const std::string& fromPath,
                     mode_t mode) {
  std::string temporary;
  try {
    // The callback copies from `from`'s current offset, not from its start.
    temporary = WriteReplacement(path, mode, false, [from, &fromPath, &path](int fd) {
      CopyRest(from, fromPath, fd, path);
    });
  } catch (const FileError&) {
    close(from);
    throw;
  }
  // Closed before ReplaceWith, which may throw, so `from` is closed on every path.
  close(from);
  ReplaceWith(temporary, path);
}

void ReplaceFileWithCopy(const std::string& path, const std::string& from) {
  int fd = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("read", from);
  // ReplaceFileFrom takes the descriptor and closes it.
  ReplaceFileFrom(path, fd, from);
}

void CopyAndClose(int from, const std::string& fromPath, int to, const std::string& toPath) {
  try {
    CopyRest(from, fromPath, to, toPath);
  } catch (const FileError&) {
    close(from);
    throw;
  }
  close(from);
  // `to` is closed here on success, or by CopyRest on a failure. A failed close is reported as a
  // failed write.
  if (close(to) != 0) Fail("write", toPath);
}

}  // namespace runzelka
