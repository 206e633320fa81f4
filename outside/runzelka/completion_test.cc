// The bash completion of runzelka, driven by bash itself as it drives a completion function:
// the words so far in COMP_WORDS, the one completed at COMP_CWORD, the offers read back from
// COMPREPLY.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/driver_testing.h"
#include "tests/program_run.h"

namespace zelka::testing {
namespace {

namespace fs = std::filesystem;

const std::string kCompletion = std::string(ZELKA_SOURCE_DIR) + "/outside/runzelka/runzelka.bash";

// What bash offers for the last of `words`, completed in `dir`.
std::set<std::string> Offers(const ScratchDir& dir, const std::vector<std::string>& words) {
  std::vector<std::string> args = {
      "--norc", "--noprofile", "-c",
      "source \"$0\" && COMP_WORDS=(\"$@\") && COMP_CWORD=$(($# - 1)) && "
      "complete -p runzelka >/dev/null && _runzelka && "
      "for offer in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$offer\"; done",
      kCompletion};
  args.insert(args.end(), words.begin(), words.end());
  ProgramResult result = RunProgram("/bin/bash", args, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  std::set<std::string> offers;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) offers.insert(line);
  return offers;
}

// A folder to complete in: a battle program, a folder of armies, an army file.
void LayOutCompletionDir(const ScratchDir& dir) {
  fs::create_directory(dir.path() / "armies");
  fs::create_directory(dir.path() / "arena two");
  dir.Write("mybattle", "#!/bin/sh\n");
  fs::permissions(dir.path() / "mybattle", fs::perms::owner_all);
  dir.Write("ORCS.WAR", "");
}

TEST(Completion, OffersTheDriversOptionsDirectoriesAndPrograms) {
  ScratchDir dir;
  LayOutCompletionDir(dir);
  const std::string runzelka = ProgramPath("runzelka");
  const std::set<std::string> longOptions = {
      "--resume", "--restart", "--jobs",    "--launcher", "--fast",    "--battle",
      "--zelka",  "--bracket", "--json",    "--version",  "--help",    "--battle-timeout"};

  std::set<std::string> options = Offers(dir, {runzelka, "--"});
  for (const auto& option : longOptions) EXPECT_TRUE(options.contains(option)) << option;
  // Every offer is an option runzelka takes: it names it in its help.
  std::string help = RunProgram(runzelka, {"--help"}, dir.path()).out;
  for (const auto& option : options) {
    EXPECT_TRUE(option.starts_with("--")) << option;
    EXPECT_NE(help.find(" " + option + " "), std::string::npos) << option;
  }
  EXPECT_EQ(Offers(dir, {runzelka, "--bat"}),
            (std::set<std::string>{"--battle", "--battle-timeout"}));

  // A runzelka that cannot be run yet, or that lists nothing, gets the options the script
  // knows: the same offers as the driver's own help, so the list must keep up with it.
  ScratchDir tools;
  const std::string unbuilt = (tools.path() / "not-yet-built/runzelka").string();
  const std::string silent = WriteScript(tools, "runzelka", "exit 1");
  EXPECT_EQ(Offers(dir, {unbuilt, "-"}), Offers(dir, {runzelka, "-"}));

  struct Case {
    std::vector<std::string> words;
    std::set<std::string> offers;
  };
  const std::vector<Case> cases = {
      {{runzelka, "--battle", ""}, {"mybattle", "armies", "arena two", "ORCS.WAR"}},
      {{runzelka, "--battle", "my"}, {"mybattle"}},
      {{runzelka, "--fast", "--zelka", "a"}, {"armies", "arena two"}},
      {{runzelka, ""}, {"armies", "arena two"}},
      {{runzelka, "--fast", ""}, {"armies", "arena two"}},
      {{runzelka, "-j", "2", "ar"}, {"armies", "arena two"}},
      {{runzelka, "--bracket", "--json", "arm"}, {"armies"}},
      {{runzelka, "-j", ""}, {}},
      {{runzelka, "--launcher", ""}, {}},
      {{runzelka, "--battle-timeout", ""}, {}},
      {{unbuilt, "--bat"}, {"--battle", "--battle-timeout"}},
      {{unbuilt, "--zelka", "my"}, {"mybattle"}},
      {{unbuilt, "--retries", ""}, {}},
      {{unbuilt, "--json", "arm"}, {"armies"}},
      {{silent, "--res"}, {"--resume", "--restart", "--resume-or-start"}},
      {{silent, "-j", ""}, {}},
  };
  for (const Case& test : cases) {
    std::string line;
    for (const auto& word : test.words) line += word + " ";
    EXPECT_EQ(Offers(dir, test.words), test.offers) << line;
  }
}

// Options come from the help of the runzelka completed, so one that a newer runzelka adds is
// offered, with its value, as soon as that runzelka lists it.
TEST(Completion, ReadsTheOptionsFromTheHelpOfTheRunzelkaCompleted) {
  ScratchDir dir, tools;
  LayOutCompletionDir(dir);
  std::string newer = WriteScript(tools, "runzelka",
                                  "cat <<'HELP'\nUsage: runzelka [OPTIONS] [DIR]\n\nOptions:\n"
                                  "  --retries N               try a failed battle again\n"
                                  "  --referee PROGRAM         check every result\n"
                                  "  -q, --quiet               show less\n"
                                  "                            --not-an-option in a text\nHELP");
  EXPECT_EQ(Offers(dir, {newer, "-"}),
            (std::set<std::string>{"--retries", "--referee", "-q", "--quiet"}));
  EXPECT_EQ(Offers(dir, {newer, "--retries", ""}), std::set<std::string>{});
  EXPECT_EQ(Offers(dir, {newer, "--referee", "my"}), std::set<std::string>{"mybattle"});
  EXPECT_EQ(Offers(dir, {newer, "--quiet", "arm"}), std::set<std::string>{"armies"});
}

}  // namespace
}  // namespace zelka::testing
