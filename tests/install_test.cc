// The build installed like any other tool: cmake --install into a prefix, and the Debian
// package cpack makes. Both must hold the three programs, their man pages and the sample
// armies, and nothing else.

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
  ADD_FAILURE() << name << " is not on PATH; scripts/setup installs it";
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
// for each in section 1, the sample armies in the data folder.
std::set<std::string> InstalledFiles() {
  std::set<std::string> files;
  for (const auto& program : kPrograms) {
    files.insert("bin/" + program);
    files.insert("share/man/man1/" + program + ".1");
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

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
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
    EXPECT_EQ(ReadFile(prefix.path() / "share/zelka/armies" / army), ReadFile(kArmySources / army))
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
    EXPECT_EQ(where.out, (manDir / "man1" / (program + ".1")).string() + "\n");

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

TEST(Package, TheDebianPackageHoldsTheProgramsManPagesAndArmiesUnderUsr) {
  ScratchDir out, unpacked;
  ProgramResult made = RunProgram(
      ZELKA_CPACK_COMMAND,
      {"-G", "DEB", "--config", ZELKA_BUILD_DIR "/CPackConfig.cmake", "-B", out.path().string()},
      out.path());
  ASSERT_EQ(made.status, 0) << Describe(made);

  std::vector<fs::path> packages;
  for (const auto& entry : fs::directory_iterator(out.path()))
    if (entry.path().extension() == ".deb") packages.push_back(entry.path());
  ASSERT_EQ(packages.size(), 1u) << made.out;
  std::string architecture = RunProgram(Tool("dpkg"), {"--print-architecture"}, out.path()).out;
  if (!architecture.empty() && architecture.back() == '\n') architecture.pop_back();
  EXPECT_EQ(packages[0].filename().string(), "zelka_" ZELKA_VERSION "_" + architecture + ".deb");

  std::string dpkgDeb = Tool("dpkg-deb");
  ProgramResult listing = RunProgram(dpkgDeb, {"-c", packages[0].string()}, out.path());
  ASSERT_EQ(listing.status, 0) << Describe(listing);
  std::map<std::string, PackageEntry> files = PackageFiles(listing.out);
  std::set<std::string> paths;
  for (const auto& [path, entry] : files) paths.insert(path);
  std::set<std::string> expected;
  for (const auto& file : InstalledFiles()) expected.insert("/usr/" + file);
  EXPECT_EQ(paths, expected) << listing.out;
  for (const auto& program : kPrograms) {
    EXPECT_EQ(files["/usr/bin/" + program].mode, "-rwxr-xr-x") << program;
    EXPECT_EQ(files["/usr/bin/" + program].owner, "root/root") << program;
  }

  for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{
           {"Package", "zelka"}, {"Version", ZELKA_VERSION}, {"Section", "games"},
           {"Architecture", architecture}}) {
    ProgramResult shown = RunProgram(dpkgDeb, {"-f", packages[0].string(), field}, out.path());
    EXPECT_EQ(shown.out, value + "\n") << field;
  }

  // What the package unpacks to runs.
  ProgramResult extracted =
      RunProgram(dpkgDeb, {"-x", packages[0].string(), unpacked.path().string()}, out.path());
  ASSERT_EQ(extracted.status, 0) << Describe(extracted);
  ProgramResult version =
      RunProgram((unpacked.path() / "usr/bin/vantrel").string(), {"--version"}, unpacked.path());
  EXPECT_EQ(version.out, "vantrel " ZELKA_VERSION "\n") << Describe(version);
}

}  // namespace
}  // namespace zelka
