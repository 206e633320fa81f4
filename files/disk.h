#pragma once
// The file system seam: the current directory in real runs, a map of names to bytes in tests.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelka {

using Bytes = std::string;

// Any failure of a run: it abandons the step and ends in the error trap. what() names the
// file and the system's reason, for the one line on standard error.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Disk {
 public:
  virtual ~Disk() = default;
  // The whole content of an existing file.
  virtual Bytes Read(const std::string& name) = 0;
  // Fails when an existing file cannot be opened for writing in place (read-only, a directory
  // in the way). Changes nothing; a missing file is left to the write that creates it.
  virtual void Touch(const std::string& name) = 0;
  // Replaces the file whole or not at all.
  virtual void Replace(const std::string& name, const Bytes& content) = 0;
  // Cuts the file to `keep` bytes when given, then appends.
  virtual void Append(const std::string& name, std::optional<std::uint64_t> keep,
                      const Bytes& content) = 0;
  // Names of the regular files of the directory, as they are stored.
  virtual std::vector<std::string> ListFiles() = 0;
  // Anything by that name, a directory included.
  virtual bool Exists(const std::string& name) = 0;
};

// The current directory of the process.
class RealDisk : public Disk {
 public:
  Bytes Read(const std::string& name) override;
  void Touch(const std::string& name) override;
  void Replace(const std::string& name, const Bytes& content) override;
  void Append(const std::string& name, std::optional<std::uint64_t> keep,
              const Bytes& content) override;
  std::vector<std::string> ListFiles() override;
  bool Exists(const std::string& name) override;
};

// A directory held in memory; a name in `readOnly` refuses every write.
class MemoryDisk : public Disk {
 public:
  std::map<std::string, Bytes> files;
  std::vector<std::string> readOnly;

  Bytes Read(const std::string& name) override;
  void Touch(const std::string& name) override;
  void Replace(const std::string& name, const Bytes& content) override;
  void Append(const std::string& name, std::optional<std::uint64_t> keep,
              const Bytes& content) override;
  std::vector<std::string> ListFiles() override;
  bool Exists(const std::string& name) override;

 private:
  void RefuseReadOnly(const std::string& name) const;
};

}  // namespace zelka
