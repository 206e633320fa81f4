/*
 * Runs one step of the program: RunZelka sets up the screen, loads the video mode, battles per
 * round and both win tallies into the shared run context, then Dispatch picks a mode from the
 * first command word. The command line passes through CommandTail, PrepareCommandTail and
 * SplitCommandLine in that order. A Failure lands in the error trap and a Break skips it; both
 * then reach EndStep.
 */
#include "control/run.h"

#include "files/tournament_files.h"
#include "tournament/battle_step.h"
#include "tournament/configure.h"
#include "tournament/start.h"

namespace zelka {

namespace {

// DOS keeps the command tail in 127 bytes, the closing CR included.
constexpr std::size_t kCommandTailLimit = 126;
// A float to match the counter SplitCommandLine keeps; with 4, a fifth or sixth word is never
// read, so "a b c d e" gives four words.
constexpr float kMaxWords = 4;
// One entry more than kMaxWords can fill; SplitCommandLine appends to entries 0 to 3, so they must
// start empty, as a fresh vector gives them.
constexpr std::size_t kWordEntries = 5;

// run_test.cc holds the same lines and compares the output to them exactly, so a change here must
// be made there too.
const char* const kUsageLines[] = {
    "  This file must be used with RunZELKA.EXE to run properly.",
    "  It is not recommended for stand alone use.",
    "",
    "  Zelka.exe usage:",
    "",
    "  Zelka.exe (option)",
    "",
    "     ? / Help  = This screen",
    "     continue  = Continues tournament.",
    "     configure = Confougration mode. (sets battles per round & video mode.)",
    "",
    "",
};

void ShowUsage(RunContext& run) {
  for (const char* line : kUsageLines) run.console.ShowLine(line);
}

// Runs before every mode, usage included: a missing file or one with fewer than two numbers
// throws, and the run ends in the trap. The order of reads fixes each layout: video mode then
// battles per round, and south wins then north wins.
void LoadSharedValues(RunContext& run) {
  run.file.OpenForReading(kConfigFile);
  run.videoMode = run.file.ReadNumber();
  run.battlesPerRound = run.file.ReadNumber();
  run.file.Close();
  run.roundClosing = 0;
  run.file.OpenForReading(kTallyFile);
  run.southWins = run.file.ReadNumber();
  run.northWins = run.file.ReadNumber();
  run.file.Close();
}

std::string LowerCaseAscii(std::string word) {
  for (char& ch : word)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return word;
}

// Runs exactly one mode; the run ends when it returns.
void Dispatch(RunContext& run, const std::vector<std::string>& args) {
  float wordCount = 0;
  std::vector<std::string> commandWords(kWordEntries);
  SplitCommandLine(PrepareCommandTail(CommandTail(args)), wordCount, commandWords, kMaxWords);
  // No words, even a tail of only blanks and TABs, starts the tournament.
  if (wordCount < 1) return StartTournament(run);
  // Lowering here, after PrepareCommandTail raised everything, gives a case-blind match:
  // "Continue" becomes "CONTINUE", then "continue".
  std::string first = LowerCaseAscii(commandWords[0]);
  // Only the whole first word counts and later words are ignored: "cont" or "continue," shows
  // usage, "continue now" continues.
  if (first == "continue") return ContinueTournament(run);
  if (first == "configure") return ConfigureTournament(run);
  ShowUsage(run);
}

// The step every run ends with: the open file closed, the console given back.
void EndStep(RunContext& run) {
  run.file.Close();
  run.console.RestoreScreen();
}

}  // namespace

std::string CommandTail(const std::vector<std::string>& args) {
  std::string tail;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) tail += ' ';
    tail += args[i];
  }
  // Longer tails are cut, not refused: 200 characters give 126.
  if (tail.size() > kCommandTailLimit) tail.resize(kCommandTailLimit);
  return tail;
}

std::string PrepareCommandTail(const std::string& tail) {
  // Only blanks are skipped, so a leading TAB stays and later acts as a separator.
  std::size_t start = tail.find_first_not_of(' ');
  if (start == std::string::npos) return "";
  // Built with an explicit length of 2, since a plain literal would end at its NUL; "ab\rcd" keeps
  // "ab".
  std::size_t end = tail.find_first_of(std::string("\r\0", 2), start);
  std::string prepared = tail.substr(start, end == std::string::npos ? end : end - start);
  for (char& ch : prepared)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return prepared;
}

void SplitCommandLine(const std::string& commandTail, float& wordCount,
                      std::vector<std::string>& commandWords, float maxWords) {
  wordCount = 0;
  bool inWord = false;
  for (char ch : commandTail) {
    if (ch != ' ' && ch != '\t') {
      if (!inWord) {
        // At the start of a word beyond the limit the loop stops, leaving the counter at maxWords.
        if (wordCount == maxWords) return;
        wordCount += 1;
        inWord = true;
      }
      // Appends, so the entry must be empty on entry; the counter, already raised, is one past the
      // word's index.
      commandWords[static_cast<std::size_t>(wordCount) - 1] += ch;
    } else {
      inWord = false;
    }
  }
}

int RunZelka(RunContext& run, const std::vector<std::string>& args, std::string& failureReport) {
  int status = kExitNormal;
  try {
    try {
      run.console.SetUpScreen();
      LoadSharedValues(run);
      Dispatch(run, args);
    } catch (const Break&) {
      status = kExitBreak;
    } catch (const Failure& failure) {
      // The error trap: the step is abandoned; its line, a key wait, then the end step.
      status = kExitFailure;
      failureReport += std::string("zelka: ") + failure.what() + "\n";
      run.file.Close();
      run.console.ShowText("Error: ");
      // After a start-up failure battleCommand is still empty, so the screen shows just "Error: ".
      run.console.ShowLine(run.battleCommand);
      run.console.Pause(0);
    }
    // Reached after a normal end, a Break and a trapped Failure alike.
    EndStep(run);
  } catch (const Failure& failure) {
    // A failure inside the trap or the end step is not trapped again.
    run.console.RestoreScreen();
    failureReport += std::string("zelka: ") + failure.what() + "\n";
    return kExitFailure;
  } catch (const Break&) {
    run.console.RestoreScreen();
    return kExitBreak;
  }
  return status;
}

}  // namespace zelka
