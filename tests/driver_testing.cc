/*
 * Builds tournaments in scratch directories, runs runzelka on them and checks what they leave
 * behind. LayOut copies sample armies and writes the two starting state files. Drive and DriveWith
 * add the fixed flag, seed and real-program paths before calling RunProgram. SplitLines,
 * ExpectCompleteReport, FileNames and TournamentFiles read the results back. Uninterrupted
 * combines these into a reference run.
 */
#include "tests/driver_testing.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace zelka::testing {

namespace fs = std::filesystem;

const std::string kSeed = "VANTREL_SEED=4711";

// The names are sorted so that the result does not depend on the order in which the directory is
// listed.
std::vector<std::string> SampleArmies() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(ZELKA_SOURCE_DIR) / "examples/armies"))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> LayOut(const fs::path& dir, int count, int battles) {
  std::vector<std::string> samples = SampleArmies();
  std::vector<std::string> armies;
  for (int i = 0; i < count; ++i) {
    // Samples are reused in a cycle; for example, with ten samples, i = 12 copies samples[2] under
    // the name "N12" followed by that sample's last four characters.
    const std::string& sample = samples[i % samples.size()];
    std::string name = i < static_cast<int>(samples.size())
                           ? sample
                           : "N" + std::to_string(i) + sample.substr(sample.size() - 4);
    fs::copy_file(fs::path(ZELKA_SOURCE_DIR) / "examples/armies" / sample, dir / name);
    armies.push_back(name);
  }
  // A failed write throws, so a half-laid tournament never reaches a run.
  auto put = [&dir](const char* name, const std::string& bytes) {
    std::ofstream file(dir / name, std::ios::binary | std::ios::trunc);
    file << bytes;
    if (!file) throw std::runtime_error(std::string("cannot write ") + name);
  };
  // Each line is a number padded by blanks and ended by CRLF; the second line holds the battles
  // per round.
  put("tconf.dat", CrLfLines({" 2 ", " " + std::to_string(battles) + " "}));
  put("batstat.dat", CrLfLines({" 0 ", " 0 "}));
  std::sort(armies.begin(), armies.end());
  return armies;
}

ProgramResult Drive(const ScratchDir& dir, std::vector<std::string> args,
                    std::vector<std::string> environment, double timeoutSeconds) {
  ProgramOptions options;
  options.environment = std::move(environment);
  options.timeoutSeconds = timeoutSeconds;
  return DriveWith(dir, std::move(args), std::move(options));
}

ProgramResult DriveWith(const ScratchDir& dir, std::vector<std::string> args,
                        ProgramOptions options) {
  // The flag always goes in front of the caller's arguments, and the extra variables go after the
  // caller's environment.
  args.insert(args.begin(), "--fast");
  options.environment.push_back(kSeed);
  options.environment.push_back("REAL_ZELKA=" + ProgramPath("zelka"));
  options.environment.push_back("REAL_VANTREL=" + ProgramPath("vantrel"));
  return RunProgram(ProgramPath("runzelka"), args, dir.path(), options);
}

std::string WriteScript(const ScratchDir& tools, const std::string& name, const std::string& body) {
  // Each call reads the count from "$0.calls", using 0 when that file is absent, adds one and
  // saves it before the body runs, so the third call sees n=3.
  tools.Write(name, "#!/bin/sh\nn=$(cat \"$0.calls\" 2>/dev/null || echo 0)\nn=$((n + 1))\n"
                    "echo $n > \"$0.calls\"\n" + body + "\n");
  // This sets exactly the owner's read, write and execute bits, which makes the script runnable.
  fs::permissions(tools.path() / name, fs::perms::owner_all);
  return (tools.path() / name).string();
}

// Only CRLF ends a line; text after the last CRLF is dropped, and a bare LF stays inside a line.
std::vector<std::string> SplitLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(bytes.substr(start, end - start));
  return lines;
}

namespace {

// `column` counts from 1, and three characters are read, so column 34 covers indices 33 to 35.
int FieldNumber(const std::string& line, std::size_t column) {
  return std::stoi(line.substr(column - 1, 3));
}

// A field made only of blanks gives an empty name, because npos + 1 wraps to 0.
std::string TrimmedName(const std::string& field) {
  return field.substr(0, field.find_last_not_of(' ') + 1);
}

}  // namespace

void ExpectCompleteReport(const std::string& report, const std::vector<std::string>& armies,
                          int battles) {
  std::vector<std::string> lines = SplitLines(report);
  // The report has four header lines, one line per round, and two closing lines; four armies give
  // 4 + 3 + 2 = 9.
  ASSERT_EQ(lines.size(), 4 + (armies.size() - 1) + 2) << report;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{
                "Tournament Mode Battle Statistics", " ",
                "Round               South         Wins            North         Wins ",
                "-----------------   ------------------            ------------------"}));
  std::string lastWinner;
  for (std::size_t round = 0; round + 1 < armies.size(); ++round) {
    const std::string& line = lines[4 + round];
    ASSERT_EQ(line.size(), 66u) << line;
    EXPECT_EQ(line.substr(0, 20), "Battles won:        ");
    int south = FieldNumber(line, 34), north = FieldNumber(line, 64);
    EXPECT_EQ(south + north, battles) << line;
    // The South name starts at index 20 and the North name at 50, each 12 wide; on a tie, North is
    // taken.
    lastWinner = TrimmedName(line.substr(south > north ? 20 : 50, 12));
  }
  EXPECT_EQ(lines[lines.size() - 2], std::string(68, '-'));
  EXPECT_EQ(lines.back(), "The tournament winner is: " + lastWinner);
  EXPECT_NE(std::find(armies.begin(), armies.end(), lastWinner), armies.end()) << lastWinner;
}

std::set<std::string> FileNames(const ScratchDir& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    names.insert(fs::relative(entry.path(), dir.path()).string());
  return names;
}

std::map<std::string, std::string> TournamentFiles(const ScratchDir& dir) {
  std::map<std::string, std::string> files;
  for (const char* name : {"tconf.dat", "batstat.dat", "tround.dat", "warlist.dat", "tstats.dat",
                           "final.dat", "trun.bat"})
    if (dir.Exists(name)) files[name] = dir.Read(name);
  return files;
}

std::map<std::string, std::string> Uninterrupted(int armies) {
  ScratchDir dir;
  LayOut(dir, armies);
  ProgramResult result = Drive(dir, {});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  return TournamentFiles(dir);
}

}  // namespace zelka::testing
