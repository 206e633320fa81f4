#include "outside/runzelka/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

void WriteFile(const std::string& path, const std::string& bytes, int flags = O_TRUNC) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | flags | O_CLOEXEC, 0666);
  if (fd < 0) Fail("create", path);
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) CloseAndFail(fd, "write", path);
    done += static_cast<std::size_t>(written);
  }
  if (close(fd) != 0) Fail("write", path);
}

}  // namespace

void OverwriteFile(const std::string& path, const std::string& bytes) {
  constexpr std::size_t kPage = 4096;
  if (bytes.size() > kPage) {
    ReplaceFile(path, bytes);
    return;
  }
  // A file created here would stand empty until the write: the first one is renamed in whole.
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    ReplaceFile(path, bytes);
    return;
  }
  if (fd < 0) Fail("write", path);
  ssize_t written;
  do written = pwrite(fd, bytes.data(), bytes.size(), 0);
  while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(bytes.size())) {
    if (written >= 0) errno = ENOSPC;
    CloseAndFail(fd, "write", path);
  }
  if (ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) CloseAndFail(fd, "write", path);
  if (close(fd) != 0) Fail("write", path);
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
  if (mkdir(backupDir.c_str(), 0777) != 0 && errno != EEXIST) Fail("create", backupDir);
  // The caller marks the backup as valid only after this returns, so it can be redone in place.
  std::vector<std::string> present;
  for (const auto& name : names) {
    std::string kept = backupDir + "/" + name;
    bool appended =
        std::find(appendedInPlace.begin(), appendedInPlace.end(), name) != appendedInPlace.end();
    if (!appended) {
      // A file the last run left alone is still the one kept.
      struct stat live, held;
      if (lstat(name.c_str(), &live) == 0 && lstat(kept.c_str(), &held) == 0 &&
          live.st_ino == held.st_ino && live.st_dev == held.st_dev) {
        present.push_back(name);
        continue;
      }
      RemoveFile(kept);
      if (link(name.c_str(), kept.c_str()) == 0) {
        present.push_back(name);
        continue;
      }
      if (errno == ENOENT) continue;
      // No hard links on this file system, or none allowed to a file of another user: a copy
      // keeps it as well.
    }
    if (appended) {
      // A copy made after the file's last change still holds it: the clock of file times is
      // coarse, so only a change strictly before the copy counts.
      struct stat live, held;
      if (lstat(name.c_str(), &live) == 0 && lstat(kept.c_str(), &held) == 0 &&
          live.st_size == held.st_size &&
          (live.st_mtim.tv_sec < held.st_mtim.tv_sec ||
           (live.st_mtim.tv_sec == held.st_mtim.tv_sec &&
            live.st_mtim.tv_nsec < held.st_mtim.tv_nsec))) {
        present.push_back(name);
        continue;
      }
    }
    auto bytes = ReadWholeFile(name);
    if (!bytes) continue;
    WriteFile(kept, *bytes);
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
