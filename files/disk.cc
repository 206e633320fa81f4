#include "files/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace zelka {

namespace {

[[noreturn]] void Fail(const std::string& name, int error) {
  throw Failure(name + ": " + std::strerror(error));
}

// Closes on every path; a failed close after writing is reported by the caller through Close().
struct FileHandle {
  int fd = -1;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
  int Close() {
    int result = ::close(fd);
    fd = -1;
    return result;
  }
};

int OpenRetrying(const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(name.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Returns 0, or the errno of the write that failed.
int WriteAll(int fd, const Bytes& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t written = ::write(fd, content.data() + done, content.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(written);
  }
  return 0;
}

// A sibling of `name` for the new content. Its extension is "new-" and random letters, so it
// never looks like an army file, even to a listing that ignores letter case.
std::string TemporarySibling(const std::string& name) {
  static std::mt19937 random{std::random_device{}()};
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string temporary = name + ".new-";
  for (int i = 0; i < 8; ++i) temporary += kLetters[random() % (sizeof kLetters - 1)];
  return temporary;
}

// The file, read from its start, holds exactly `content`; false when it cannot be read.
bool Holds(int fd, const Bytes& content) {
  Bytes found(content.size() + 1, '\0');
  std::size_t got = 0;
  while (got < found.size()) {
    ssize_t part = ::read(fd, found.data() + got, found.size() - got);
    if (part < 0 && errno == EINTR) continue;
    if (part <= 0) break;
    got += static_cast<std::size_t>(part);
  }
  found.resize(got);
  return found == content;
}

}  // namespace

Bytes RealDisk::Read(const std::string& name) {
  FileHandle file{OpenRetrying(name, O_RDONLY)};
  if (file.fd < 0) Fail(name, errno);
  struct stat info;
  if (::fstat(file.fd, &info) != 0) Fail(name, errno);
  if (S_ISDIR(info.st_mode)) Fail(name, EISDIR);
  Bytes content;
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(file.fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail(name, errno);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

void RealDisk::Touch(const std::string& name) {
  // A missing file is created by the write itself, so a failed write leaves none behind.
  FileHandle file{OpenRetrying(name, O_WRONLY)};
  if (file.fd < 0 && errno != ENOENT) Fail(name, errno);
}

void RealDisk::Replace(const std::string& name, const Bytes& content) {
  // Renaming would go over a read-only file or a directory; refuse as writing in place would.
  // The same open reads the present bytes: a file that already holds the new ones is left as
  // it is, for a rename costs far more than a read and a compare. Its modification time is
  // still renewed, as a write would, for those who tell by it what came after what.
  FileHandle present{OpenRetrying(name, O_RDWR)};
  if (present.fd < 0 && errno == EACCES) present.fd = OpenRetrying(name, O_WRONLY);
  bool exists = present.fd >= 0;
  if (!exists && errno != ENOENT) Fail(name, errno);
  struct stat old;
  if (exists && ::fstat(present.fd, &old) != 0) Fail(name, errno);
  if (exists && S_ISREG(old.st_mode) && static_cast<std::uint64_t>(old.st_size) == content.size() &&
      Holds(present.fd, content)) {
    if (::futimens(present.fd, nullptr) != 0) Fail(name, errno);
    return;
  }
  present.Close();

  std::string temporary;
  FileHandle file;
  for (int attempt = 0; file.fd < 0; ++attempt) {
    temporary = TemporarySibling(name);
    file.fd = OpenRetrying(temporary, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (file.fd < 0 && (errno != EEXIST || attempt == 100)) Fail(name, errno);
  }
  // Written and renamed, without fsync: the new bytes survive a killed run, a full disk fails
  // the write, and every step stays one short process.
  int error = WriteAll(file.fd, content);
  if (error == 0 && exists && ::fchmod(file.fd, old.st_mode & 07777) != 0) error = errno;
  if (file.Close() != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), name.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    Fail(name, error);
  }
}

void RealDisk::Append(const std::string& name, std::optional<std::uint64_t> keep,
                      const Bytes& content) {
  FileHandle file{OpenRetrying(name, O_WRONLY | O_CREAT, 0666)};
  if (file.fd < 0) Fail(name, errno);
  if (keep && ::ftruncate(file.fd, static_cast<off_t>(*keep)) != 0) Fail(name, errno);
  off_t start = ::lseek(file.fd, 0, SEEK_END);
  if (start < 0) Fail(name, errno);
  int error = WriteAll(file.fd, content);
  if (error != 0) {
    // No half line is left behind: the file goes back to where the writing began.
    (void)!::ftruncate(file.fd, start);
    Fail(name, error);
  }
  if (file.Close() != 0) Fail(name, errno);
}

std::vector<std::string> RealDisk::ListFiles() {
  DIR* directory = ::opendir(".");
  if (directory == nullptr) Fail(".", errno);
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(directory);
    if (entry == nullptr) break;
    struct stat info;
    // stat, not lstat: a link to a regular file counts as that file.
    if (::stat(entry->d_name, &info) == 0 && S_ISREG(info.st_mode)) names.push_back(entry->d_name);
  }
  int error = errno;
  ::closedir(directory);
  if (error != 0) Fail(".", error);
  std::sort(names.begin(), names.end());
  return names;
}

bool RealDisk::Exists(const std::string& name) {
  struct stat info;
  return ::lstat(name.c_str(), &info) == 0;
}

void MemoryDisk::RefuseReadOnly(const std::string& name) const {
  if (std::find(readOnly.begin(), readOnly.end(), name) != readOnly.end()) Fail(name, EACCES);
}

Bytes MemoryDisk::Read(const std::string& name) {
  auto found = files.find(name);
  if (found == files.end()) Fail(name, ENOENT);
  return found->second;
}

void MemoryDisk::Touch(const std::string& name) {
  RefuseReadOnly(name);
  files[name];
}

void MemoryDisk::Replace(const std::string& name, const Bytes& content) {
  RefuseReadOnly(name);
  files[name] = content;
}

void MemoryDisk::Append(const std::string& name, std::optional<std::uint64_t> keep,
                        const Bytes& content) {
  RefuseReadOnly(name);
  Bytes& file = files[name];
  if (keep) file.resize(*keep);
  file += content;
}

std::vector<std::string> MemoryDisk::ListFiles() {
  std::vector<std::string> names;
  for (const auto& [name, content] : files) names.push_back(name);
  return names;
}

bool MemoryDisk::Exists(const std::string& name) { return files.count(name) != 0; }

}  // namespace zelka
