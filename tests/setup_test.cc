// scripts/setup by what a command needs: asked what it would install on a machine where
// nothing is, the demo's set holds only what builds and plays, and the tests' set the rest.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "tests/program_run.h"

namespace zelka::testing {
namespace {

const std::string kSetup = std::string(ZELKA_SOURCE_DIR) + "/scripts/setup";

// The packages --print names, with no program on PATH: the listing needs none, and installs
// nothing, since apt-get could not even be found.
std::set<std::string> WouldInstall(const std::string& set, const std::string& flags) {
  ScratchDir dir;
  ProgramOptions options;
  options.environment = {"PATH=" + dir.path().string()};
  std::vector<std::string> args = {kSetup, "--print"};
  if (!flags.empty()) args.push_back(flags);
  args.push_back(set);
  ProgramResult printed = RunProgram("/bin/bash", args, dir.path(), options);
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.err, "");
  std::set<std::string> packages;
  std::istringstream lines(printed.out);
  for (std::string line; std::getline(lines, line);) {
    std::size_t colon = line.find(": ");
    EXPECT_NE(colon, std::string::npos) << "every package says why: " << line;
    EXPECT_GT(line.size(), colon + 2) << line;
    packages.insert(line.substr(0, colon));
  }
  return packages;
}

TEST(Setup, TheDemoInstallsOnlyWhatBuildsAndPlaysTheTestsTheRest) {
  const std::set<std::string> demo = WouldInstall("demo", "--as-if-bare");
  const std::set<std::string> test = WouldInstall("test", "--as-if-bare");
  EXPECT_EQ(demo, (std::set<std::string>{"cmake", "g++", "make"}));
  for (const std::string& package : demo) EXPECT_TRUE(test.contains(package)) << package;
  // The browser, the cluster, the packaging tools and the test tools are the tests' alone.
  for (const std::string package :
       {"chromium", "munge", "slurmctld", "slurmd", "slurm-client", "lintian", "dpkg-dev",
        "libgtest-dev", "tmux", "clang", "man-db", "libxml2-utils", "python3", "strace",
        "e2fsprogs", "xfsprogs", "btrfs-progs"}) {
    EXPECT_FALSE(demo.contains(package)) << package;
    EXPECT_TRUE(test.contains(package)) << package;
  }
}

// On this machine, where scripts/test has run, what is there is not installed again; with no
// program on PATH every package found by a command counts as missing.
TEST(Setup, OnlyWhatIsMissingIsInstalled) {
  ScratchDir dir;
  ProgramResult here = RunProgram("/bin/bash", {kSetup, "--print", "test"}, dir.path());
  EXPECT_EQ(here.status, 0) << here.err;
  EXPECT_EQ(here.out, "");
  std::set<std::string> withoutPath = WouldInstall("demo", "");
  EXPECT_EQ(withoutPath, (std::set<std::string>{"cmake", "g++", "make"}));

  ProgramResult wrong = RunProgram("/bin/bash", {kSetup, "--print", "everything"}, dir.path());
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.out, "");
}

}  // namespace
}  // namespace zelka::testing
