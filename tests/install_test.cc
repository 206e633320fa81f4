// The build installed like any other tool: cmake --install into a prefix, and the Debian
// package cpack makes. Both must hold the three programs, their compressed man pages, the
// bash completion, the copyright file and changelog, and the sample armies, and nothing else;
// the package passes lintian and installs and removes without a trace.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/program_run.h"

namespace zelka {
namespace {

namespace fs = std::filesystem;
using testing::CrLfLines;
using testing::ProgramOptions;
using testing::ProgramResult;
using testing::ReadAll;
using testing::RunProgram;
using testing::ScratchDir;

const std::vector<std::string> kPrograms = {"zelka", "runzelka", "vantrel"};
const fs::path kArmySources = fs::path(ZELKA_SOURCE_DIR) / "examples/armies";

// A tool the tests run, from PATH; scripts/setup installs the ones that may be missing.
std::string Tool(const std::string& name) {
  std::istringstream path(std::getenv("PATH") == nullptr ? "" : std::getenv("PATH"));
  for (std::string dir; std::getline(path, dir, ':');) {
    fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  ADD_FAILURE() << name << " is not on PATH; scripts/setup test installs it";
  return name;
}

std::string Describe(const ProgramResult& result) {
  return "status " + std::to_string(result.status) + "\nout:\n" + result.out + "\nerr:\n" +
         result.err;
}

std::vector<std::string> SampleArmies() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kArmySources))
    if (entry.path().extension() == ".WAR") names.push_back(entry.path().filename().string());
  return names;
}

// Every file an install puts down, relative to the prefix: the programs in bin, a man page
// for each in section 1, the completion where bash-completion looks for it, the copyright file
// and changelog, the sample armies in the data folder.
std::set<std::string> InstalledFiles() {
  std::set<std::string> files = {"share/bash-completion/completions/runzelka",
                                 "share/doc/zelka/copyright", "share/doc/zelka/changelog.gz"};
  for (const auto& program : kPrograms) {
    files.insert("bin/" + program);
    files.insert("share/man/man1/" + program + ".1.gz");
  }
  for (const auto& army : SampleArmies()) files.insert("share/zelka/armies/" + army);
  return files;
}

std::set<std::string> RegularFilesUnder(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), root).string());
  return files;
}

// Installs the build into `prefix`. Only the project's component, so a user's own
// install_manifest.txt in the build folder is left alone.
void Install(const fs::path& prefix) {
  ProgramResult result = RunProgram(ZELKA_CMAKE_COMMAND,
                                    {"--install", ZELKA_BUILD_DIR, "--prefix", prefix.string(),
                                     "--component", "zelka"},
                                    prefix);
  ASSERT_EQ(result.status, 0) << Describe(result);
}

TEST(Install, PutsTheProgramsTheirManPagesAndTheSampleArmiesUnderThePrefix) {
  ScratchDir prefix;
  ASSERT_NO_FATAL_FAILURE(Install(prefix.path()));

  EXPECT_EQ(RegularFilesUnder(prefix.path()), InstalledFiles());
  for (const auto& program : kPrograms)
    EXPECT_EQ(access((prefix.path() / "bin" / program).c_str(), X_OK), 0) << program;
  for (const auto& army : SampleArmies())
    EXPECT_EQ(ReadAll(prefix.path() / "share/zelka/armies" / army), ReadAll(kArmySources / army))
        << army;
}

TEST(Install, TheInstalledProgramsRunAndTellTheVersion) {
  ASSERT_TRUE(std::regex_match(ZELKA_VERSION, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")))
      << ZELKA_VERSION;
  ScratchDir prefix, work;
  ASSERT_NO_FATAL_FAILURE(Install(prefix.path()));
  fs::path bin = prefix.path() / "bin";

  for (const std::string program : {"vantrel", "runzelka"}) {
    ProgramResult result = RunProgram((bin / program).string(), {"--version"}, work.path());
    EXPECT_EQ(result.status, 0) << program << ": " << Describe(result);
    EXPECT_EQ(result.out, program + " " ZELKA_VERSION "\n") << program;
    EXPECT_EQ(result.err, "") << program;
  }

  ProgramResult help = RunProgram((bin / "runzelka").string(), {"--help"}, work.path());
  EXPECT_EQ(help.status, 0) << Describe(help);
  EXPECT_TRUE(help.out.starts_with("Usage: runzelka [OPTIONS] [DIR]\n")) << help.out;

  // zelka's command line is its own: any other word shows the usage screen, here as plain
  // text because standard output is no terminal.
  work.Write("tconf.dat", CrLfLines({" 1 ", " 3 "}));
  work.Write("batstat.dat", CrLfLines({" 0 ", " 0 "}));
  ProgramResult usage = RunProgram((bin / "zelka").string(), {"help"}, work.path());
  EXPECT_EQ(usage.status, 0) << Describe(usage);
  EXPECT_EQ(usage.out,
            "  This file must be used with RunZELKA.EXE to run properly.\n"
            "  It is not recommended for stand alone use.\n"
            "\n"
            "  Zelka.exe usage:\n"
            "\n"
            "  Zelka.exe (option)\n"
            "\n"
            "     ? / Help  = This screen\n"
            "     continue  = Continues tournament.\n"
            "     configure = Confougration mode. (sets battles per round & video mode.)\n"
            "\n"
            "\n");
  EXPECT_EQ(usage.err, "");
}

// runzelka finds zelka and vantrel beside itself in the prefix, and the installed armies
// play a whole tournament.
TEST(Install, TheInstalledDriverPlaysATournamentOfTheInstalledArmies) {
  ScratchDir prefix, arena;
  ASSERT_NO_FATAL_FAILURE(Install(prefix.path()));
  for (const std::string army : {"ORCS.WAR", "ELVES.WAR", "UNDEAD.WAR"})
    fs::copy_file(prefix.path() / "share/zelka/armies" / army, arena.path() / army);

  ProgramOptions options;
  options.environment = {"VANTREL_SEED=install"};
  ProgramResult result = RunProgram((prefix.path() / "bin/runzelka").string(),
                                    {"--fast", arena.path().string()}, arena.path(), options);
  ASSERT_EQ(result.status, 0) << Describe(result);
  EXPECT_EQ(arena.Read("final.dat"), CrLfLines({" 1 "}));
  EXPECT_NE(arena.Read("tstats.dat").find("The tournament winner is: "), std::string::npos)
      << arena.Read("tstats.dat");
}

TEST(Install, ManFindsEveryPageInThePrefixAndItFormatsWithoutWarnings) {
  ScratchDir prefix;
  ASSERT_NO_FATAL_FAILURE(Install(prefix.path()));
  fs::path manDir = prefix.path() / "share/man";
  ProgramOptions options;
  options.environment = {"MANPATH=" + manDir.string(), "MANWIDTH=80"};
  std::string man = Tool("man");

  for (const auto& program : kPrograms) {
    ProgramResult where = RunProgram(man, {"-w", program}, prefix.path(), options);
    EXPECT_EQ(where.status, 0) << program << ": " << Describe(where);
    EXPECT_EQ(where.out, (manDir / "man1" / (program + ".1.gz")).string() + "\n");

    ProgramResult page = RunProgram(man, {"--warnings", program}, prefix.path(), options);
    EXPECT_EQ(page.status, 0) << program << ": " << Describe(page);
    EXPECT_EQ(page.err, "") << program;
    EXPECT_NE(page.out.find("NAME"), std::string::npos) << page.out;
    EXPECT_NE(page.out.find("ZELKA " ZELKA_VERSION), std::string::npos)
        << program << "(1) is not marked with the project's version";
  }
}

struct PackageEntry {
  std::string mode;
  std::string owner;
};

// Regular files of a package listing (dpkg-deb -c), by path without the leading ".".
std::map<std::string, PackageEntry> PackageFiles(const std::string& listing) {
  std::map<std::string, PackageEntry> files;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, path;
    fields >> mode >> owner >> size >> date >> time >> path;
    if (mode.starts_with("-") && path.starts_with("./")) files[path.substr(1)] = {mode, owner};
  }
  return files;
}

// The package cpack makes of the build, in `out`.
fs::path MakePackage(const ScratchDir& out) {
  ProgramResult made = RunProgram(
      ZELKA_CPACK_COMMAND,
      {"-G", "DEB", "--config", ZELKA_BUILD_DIR "/CPackConfig.cmake", "-B", out.path().string()},
      out.path());
  EXPECT_EQ(made.status, 0) << Describe(made);
  std::vector<fs::path> packages;
  for (const auto& entry : fs::directory_iterator(out.path()))
    if (entry.path().extension() == ".deb") packages.push_back(entry.path());
  EXPECT_EQ(packages.size(), 1u) << made.out;
  return packages.empty() ? fs::path() : packages[0];
}

std::string WithoutLineEnd(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(Package, TheDebianPackageHoldsTheProgramsManPagesAndArmiesUnderUsr) {
  ScratchDir out, unpacked;
  fs::path package = MakePackage(out);
  ASSERT_FALSE(package.empty());
  std::string architecture =
      WithoutLineEnd(RunProgram(Tool("dpkg"), {"--print-architecture"}, out.path()).out);
  EXPECT_EQ(package.filename().string(), "zelka_" ZELKA_VERSION "_" + architecture + ".deb");

  std::string dpkgDeb = Tool("dpkg-deb");
  ProgramResult listing = RunProgram(dpkgDeb, {"-c", package.string()}, out.path());
  ASSERT_EQ(listing.status, 0) << Describe(listing);
  std::map<std::string, PackageEntry> files = PackageFiles(listing.out);
  std::set<std::string> paths;
  for (const auto& [path, entry] : files) paths.insert(path);
  std::set<std::string> expected = {"/usr/share/lintian/overrides/zelka"};
  for (const auto& file : InstalledFiles()) expected.insert("/usr/" + file);
  EXPECT_EQ(paths, expected) << listing.out;
  for (const auto& program : kPrograms) {
    EXPECT_EQ(files["/usr/bin/" + program].mode, "-rwxr-xr-x") << program;
    EXPECT_EQ(files["/usr/bin/" + program].owner, "root/root") << program;
  }

  for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{
           {"Package", "zelka"}, {"Version", ZELKA_VERSION}, {"Section", "misc"},
           {"Architecture", architecture}, {"Maintainer", ZELKA_MAINTAINER}}) {
    ProgramResult shown = RunProgram(dpkgDeb, {"-f", package.string(), field}, out.path());
    EXPECT_EQ(shown.out, value + "\n") << field;
  }

  // What the package unpacks to runs, and its papers name the maintainer the build was given.
  ProgramResult extracted =
      RunProgram(dpkgDeb, {"-x", package.string(), unpacked.path().string()}, out.path());
  ASSERT_EQ(extracted.status, 0) << Describe(extracted);
  ProgramResult version =
      RunProgram((unpacked.path() / "usr/bin/vantrel").string(), {"--version"}, unpacked.path());
  EXPECT_EQ(version.out, "vantrel " ZELKA_VERSION "\n") << Describe(version);
  fs::path doc = unpacked.path() / "usr/share/doc/zelka";
  std::string changelog =
      RunProgram(Tool("gzip"), {"-dc", (doc / "changelog.gz").string()}, out.path()).out;
  EXPECT_TRUE(changelog.starts_with("zelka (" ZELKA_VERSION ") ")) << changelog;
  EXPECT_NE(changelog.find("\n -- " ZELKA_MAINTAINER "  "), std::string::npos) << changelog;
  std::string copyright = ReadAll(doc / "copyright");
  EXPECT_TRUE(copyright.starts_with(
      "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
  EXPECT_NE(copyright.find("\nUpstream-Contact: " ZELKA_MAINTAINER "\n"), std::string::npos);
  // After the header, a Files paragraph with its copyright and licence.
  std::size_t paragraph = copyright.find("\n\n");
  ASSERT_NE(paragraph, std::string::npos) << copyright;
  for (const char* field : {"\n\nFiles: *\n", "\nCopyright: ", "\nLicense: "})
    EXPECT_NE(copyright.find(field, paragraph), std::string::npos) << field;
  // Every file is under Apache-2.0, whose short text follows; the full text Debian keeps once
  // for all packages.
  EXPECT_TRUE(std::regex_search(
      copyright, std::regex("\n\nFiles: \\*\nCopyright: [^\n]+\nLicense: Apache-2\\.0\n")))
      << copyright;
  for (const char* text : {"\n\nLicense: Apache-2.0\n Licensed under the Apache License",
                           "\"/usr/share/common-licenses/Apache-2.0\""})
    EXPECT_NE(copyright.find(text, paragraph), std::string::npos) << text;
}

// Debian's own check of a package: no error and no warning; what it would flag and is meant
// (the static programs) is overridden in the package with the reason beside it.
TEST(Package, LintianPassesThePackage) {
  ScratchDir out;
  fs::path package = MakePackage(out);
  ASSERT_FALSE(package.empty());
  ProgramOptions slow;
  slow.timeoutSeconds = 300;
  ProgramResult checked = RunProgram(Tool("lintian"), {"--fail-on", "error,warning", package.string()},
                                     out.path(), slow);
  EXPECT_EQ(checked.status, 0) << Describe(checked);
  std::istringstream lines(checked.out);
  for (std::string line; std::getline(lines, line);)
    EXPECT_FALSE(line.starts_with("E:") || line.starts_with("W:")) << line;
  // Each override says why, in the comment line above it.
  std::string overrides = ReadAll(fs::path(ZELKA_SOURCE_DIR) / "packaging/lintian-overrides");
  std::istringstream overrideLines(overrides);
  std::string previous;
  for (std::string line; std::getline(overrideLines, line); previous = line) {
    if (line.starts_with("zelka: ")) {
      EXPECT_TRUE(previous.starts_with("# ")) << line;
    }
  }
}

// Every file and folder under `root`, folders with a trailing slash.
std::set<std::string> EverythingUnder(const fs::path& root) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    names.insert(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
  return names;
}

// dpkg -i puts every file of the package in place, and dpkg -r takes every one of them away
// again, folders included; in a root of its own, so this machine's own dpkg is left alone.
TEST(Package, InstallsAndRemovesWithoutATrace) {
  ScratchDir out, root;
  fs::path package = MakePackage(out);
  ASSERT_FALSE(package.empty());
  fs::create_directories(root.path() / "var/lib/dpkg/updates");
  fs::create_directories(root.path() / "var/lib/dpkg/info");
  root.Write("var/lib/dpkg/status", "");
  const std::set<std::string> before = EverythingUnder(root.path());
  // The root holds no libc to satisfy the dependencies, and runs no maintainer script.
  const std::vector<std::string> dpkg = {"--root=" + root.path().string(),
                                         "--log=" + (out.path() / "dpkg.log").string(),
                                         "--force-depends", "--force-not-root", "--force-script-chrootless"};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), dpkg.begin(), dpkg.end());
    ProgramOptions options;
    options.timeoutSeconds = 120;
    return RunProgram(Tool("dpkg"), args, out.path(), options);
  };

  ProgramResult installed = run({"-i", package.string()});
  ASSERT_EQ(installed.status, 0) << Describe(installed);
  std::set<std::string> placed;
  for (const auto& file : RegularFilesUnder(root.path()))
    if (!file.starts_with("var/lib/dpkg/")) placed.insert("/" + file);
  std::set<std::string> expected = {"/usr/share/lintian/overrides/zelka"};
  for (const auto& file : InstalledFiles()) expected.insert("/usr/" + file);
  EXPECT_EQ(placed, expected);
  ProgramResult status = run({"--status", "zelka"});
  EXPECT_NE(status.out.find("Status: install ok installed\n"), std::string::npos) << status.out;
  ProgramResult version =
      RunProgram((root.path() / "usr/bin/runzelka").string(), {"--version"}, root.path());
  EXPECT_EQ(version.out, "runzelka " ZELKA_VERSION "\n") << Describe(version);

  ProgramResult removed = run({"-r", "zelka"});
  ASSERT_EQ(removed.status, 0) << Describe(removed);
  std::set<std::string> left;
  for (const auto& name : EverythingUnder(root.path()))
    if (!name.starts_with("var/lib/dpkg/")) left.insert(name);
  std::set<std::string> expectedLeft;
  for (const auto& name : before)
    if (!name.starts_with("var/lib/dpkg/")) expectedLeft.insert(name);
  EXPECT_EQ(left, expectedLeft);
  for (const auto& name : EverythingUnder(root.path() / "var/lib/dpkg/info"))
    EXPECT_FALSE(name.starts_with("zelka.")) << "dpkg still keeps " << name;
  ProgramResult gone = run({"--status", "zelka"});
  EXPECT_EQ(gone.out.find("Status: install"), std::string::npos) << gone.out;
}

}  // namespace
}  // namespace zelka
