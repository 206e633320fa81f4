#include "outside/runzelka/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <tuple>

namespace runzelka {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error = errno) {
  throw FileError("cannot " + what + " " + path + ": " + std::strerror(error));
}

// Closes the file before reporting, keeping the reason of the failure, not of the close.
[[noreturn]] void CloseAndFail(int fd, const std::string& what, const std::string& path) {
  int error = errno;
  close(fd);
  Fail(what, path, error);
}

void WriteFile(const std::string& path, const std::string& bytes, int flags = O_TRUNC,
               bool flushed = false) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | flags | O_CLOEXEC, 0666);
  if (fd < 0) Fail("create", path);
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) CloseAndFail(fd, "write", path);
    done += static_cast<std::size_t>(written);
  }
  if (flushed && fsync(fd) != 0) CloseAndFail(fd, "flush", path);
  if (close(fd) != 0) Fail("write", path);
}

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// What tells a file apart from any other, and from itself before a change.
using FileIdentity = std::tuple<dev_t, ino_t, off_t, long, long, long, long>;

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev,          info.st_ino,          info.st_size,
                      info.st_mtim.tv_sec,  info.st_mtim.tv_nsec, info.st_ctim.tv_sec,
                      info.st_ctim.tv_nsec};
}

// The links and copies this process made, by their path in the backup: the live file as it was
// then. Only these are known to hold what they should; after a power cut a link or copy found
// on the disk may hold other bytes than its file times tell.
std::map<std::string, FileIdentity>& KeptThisSession() {
  static std::map<std::string, FileIdentity> kept;
  return kept;
}

}  // namespace

void ReplaceFileDurably(const std::string& path, const std::string& bytes) {
  std::string temporary = path + ".runzelka-new";
  WriteFile(temporary, bytes, O_TRUNC, true);
  if (rename(temporary.c_str(), path.c_str()) != 0) Fail("replace", path);
  FlushToDisk({FolderOf(path)});
}

void FlushToDisk(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) continue;
    if (fd < 0) Fail("flush", path);
#ifdef RUNZELKA_UNGUARDED_REPORT
    // A deliberately broken build, for the crash explorer to catch: the report's copy in the
    // backup is never flushed.
    if (path.ends_with(".bak/odd/tstats.dat") || path.ends_with(".bak/even/tstats.dat")) {
      close(fd);
      continue;
    }
#endif
    if (fsync(fd) != 0) CloseAndFail(fd, "flush", path);
    close(fd);
  }
}

void FlushFileSystem(const std::vector<std::string>& paths) {
#ifndef RUNZELKA_UNGUARDED_REPORT
  int fd = paths.empty() ? -1 : open(paths.back().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    int result = syncfs(fd);
    close(fd);
    if (result == 0) return;
  }
#endif
  FlushToDisk(paths);
}

void WriteNewFile(const std::string& path, const std::string& bytes) {
  WriteFile(path, bytes, O_EXCL);
}

void RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) Fail("remove", path);
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0) Fail("read", path);
  std::string bytes;
  char buffer[65536];
  while (true) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) CloseAndFail(fd, "read", path);
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return bytes;
}

void ReplaceFile(const std::string& path, const std::string& bytes) {
  std::string temporary = path + ".runzelka-new";
  WriteFile(temporary, bytes);
  if (rename(temporary.c_str(), path.c_str()) != 0) Fail("replace", path);
}

std::vector<std::string> BackUpFiles(const std::vector<std::string>& names,
                                     const std::vector<std::string>& appendedInPlace,
                                     const std::string& backupDir) {
  for (const auto& folder : {FolderOf(backupDir), backupDir})
    if (folder != "." && mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
      Fail("create", folder);
  // The caller marks the backup as valid only after this returns, so it can be redone in place.
  auto& kept = KeptThisSession();
  std::vector<std::string> present;
  for (const auto& name : names) {
    std::string held = backupDir + "/" + name;
    auto live = IdentityOf(name);
    if (!live) {
      kept.erase(held);
      continue;
    }
    // Unchanged since this process kept it: same file, same size, same change times.
    auto known = kept.find(held);
    if (known != kept.end() && known->second == *live && IdentityOf(held)) {
      present.push_back(name);
      continue;
    }
    kept.erase(held);
    RemoveFile(held);
    bool appended =
        std::find(appendedInPlace.begin(), appendedInPlace.end(), name) != appendedInPlace.end();
    // No hard links on this file system, or none allowed to a file of another user: a copy
    // keeps it as well.
    if (appended || link(name.c_str(), held.c_str()) != 0) {
      if (!appended && errno == ENOENT) continue;
      auto bytes = ReadWholeFile(name);
      if (!bytes) continue;
      WriteFile(held, *bytes);
    }
    // Taken after the link, which changes the file's change time.
    kept[held] = IdentityOf(name).value_or(*live);
    present.push_back(name);
  }
  return present;
}

void RestoreFiles(const std::vector<std::string>& names, const std::vector<std::string>& present,
                  const std::string& backupDir) {
  for (const auto& name : names) {
    if (std::find(present.begin(), present.end(), name) == present.end()) {
      RemoveFile(name);
      continue;
    }
    // Copied, not linked back: the next run appends to some files in place, and the backup
    // must still hold the old content should that run be cut off too.
    auto bytes = ReadWholeFile(backupDir + "/" + name);
    if (!bytes) throw FileError("the copy of " + name + " is missing from " + backupDir);
    ReplaceFile(name, *bytes);
  }
}

}  // namespace runzelka
