// --resume taking over a tournament from its files alone, over any files a crash or a person
// may leave: it tells where the tournament stands or says why it cannot, never changes a file,
// and what it tells is a step the tournament has.

#include <fuzzer/FuzzedDataProvider.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_files.h"
#include "outside/runzelka/files.h"
#include "outside/runzelka/record.h"
#include "outside/runzelka/standing.h"
#include "outside/runzelka/steps.h"
#include "outside/runzelka/text.h"

namespace {

namespace fs = std::filesystem;
using fuzzing::Require;

const std::vector<std::string> kFiles = {"tconf.dat",  "batstat.dat", "tround.dat", "warlist.dat",
                                         "trun.bat",   "tstats.dat",  "results.dat", "final.dat"};
// Whether results.dat came after zelka's last run is told by the times the files were written.
const std::vector<std::string> kTimedFiles = {"tround.dat", "trun.bat", "batstat.dat",
                                              "warlist.dat", "results.dat"};

// WorkOutFromFiles reads the current directory: one scratch directory for the whole run,
// entered for each input and left after it, so libFuzzer's own paths keep their meaning.
struct Scratch {
  std::string path = (fs::temp_directory_path() / "take-over-fuzz-XXXXXX").string();
  Scratch() { Require(mkdtemp(path.data()) != nullptr); }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

void EnterScratch() {
  static const Scratch scratch;
  Require(chdir(scratch.path.c_str()) == 0);
}

struct BackWhereItWas {
  int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ~BackWhereItWas() {
    Require(fchdir(here) == 0);
    close(here);
  }
};

std::map<std::string, std::string> FilesHere() {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(".")) {
    std::ifstream file(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    files[entry.path().filename().string()] = bytes.str();
  }
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BackWhereItWas back;
  EnterScratch();
  for (const auto& entry : fs::directory_iterator(".")) fs::remove_all(entry.path());

  FuzzedDataProvider input(data, size);
  const auto missing = input.ConsumeIntegral<std::uint8_t>();
  std::vector<int> seconds;
  for (std::size_t i = 0; i < kTimedFiles.size(); ++i)
    seconds.push_back(input.ConsumeIntegralInRange(0, 3));
  for (std::size_t i = 0; i < kFiles.size(); ++i) {
    std::string bytes = input.ConsumeRandomLengthString(8192);
    if ((missing >> i & 1) == 0) std::ofstream(kFiles[i], std::ios::binary) << bytes;
  }
  for (std::size_t i = 0; i < kTimedFiles.size(); ++i) {
    timespec times[2] = {{1700000000 + seconds[i], 0}, {1700000000 + seconds[i], 0}};
    utimensat(AT_FDCWD, kTimedFiles[i].c_str(), times, 0);
  }
  const auto before = FilesHere();

  std::string why;
  std::optional<runzelka::Tournament> worked = runzelka::WorkOutFromFiles(why);
  Require(FilesHere() == before);
  if (!worked) {
    Require(!why.empty());
    return 0;
  }
  const runzelka::Tournament& t = *worked;
  if (t.phase == runzelka::Phase::kEnded) {
    Require(runzelka::NumberOnLine(runzelka::ReadWholeFile("final.dat"), 0) == 1);
    return 0;
  }
  Require(t.phase == runzelka::Phase::kBattle || t.phase == runzelka::Phase::kFought);
  Require(t.armies >= 2 && t.battlesPerRound >= 1);
  Require(t.total == runzelka::RunsOfZelka(t.armies, t.battlesPerRound));
  Require(t.step >= 1 && t.step <= t.total);
  Require(runzelka::WhatStands(std::nullopt) == runzelka::Standing::kUnfinished);
  return 0;
}
