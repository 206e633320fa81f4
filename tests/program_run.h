#pragma once
// Running the real programs in scratch directories, for tests that compare files byte for byte.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zelka::testing {

// A fresh empty directory, removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void Write(const std::string& name, const std::string& bytes) const;
  std::string Read(const std::string& name) const;
  bool Exists(const std::string& name) const;
  // Every regular file's name and bytes.
  std::map<std::string, std::string> Files() const;

 private:
  std::filesystem::path path_;
};

// A file's bytes; empty when it cannot be read.
std::string ReadAll(const std::filesystem::path& path);

struct ProgramResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  long peakKiB = -1;  // with ProgramOptions::measurePeak: see there
};

struct ProgramOptions {
  std::string input;                          // standard input (a pipe, never a terminal)
  std::vector<std::string> environment;       // NAME=value, added to the test's own
  double timeoutSeconds = 60;
  int userId = -1;                            // 0 or more: the child runs as this user and group
  long long fileSizeLimit = -1;               // 0 or more: RLIMIT_FSIZE in bytes, SIGXFSZ ignored,
                                              // so a longer write fails with EFBIG
  // The program's own peak resident memory (VmHWM), read as it exits, whenever that is: its
  // children's is not counted, as it would be by the rusage of children. The program is traced.
  bool measurePeak = false;
};

// Options with only standard input set: lines typed into the program.
inline ProgramOptions Typed(const std::string& input) {
  ProgramOptions options;
  options.input = input;
  return options;
}

// The path of one of the built programs: zelka, runzelka or vantrel.
std::string ProgramPath(const std::string& name);
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& dir, const ProgramOptions& options = {});

// The bytes of a file written with CR LF line ends: each line followed by CR LF.
std::string CrLfLines(const std::vector<std::string>& lines);

}  // namespace zelka::testing
