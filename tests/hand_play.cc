/*
 * Plays a tournament in a scratch directory the way a person would with zelka alone: one start
 * run, then repeated steps, each running the battle named on the second line of trun.bat and then
 * "zelka continue". StepByHand builds a SeenTournament from the files the programs leave behind:
 * results.dat for each battle's winner, tstats.dat to notice that a round has closed, and
 * warlist.dat for the army that won it. If any program exits with a nonzero status, a
 * runtime_error is thrown carrying its stderr. PlayByHandToEnd keeps stepping until final.dat
 * exists.
 */
#include "tests/hand_play.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "tests/driver_testing.h"

namespace zelka::testing {
namespace {

std::vector<std::string> Words(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

// Keeps the text before the first carriage return, or all of it when there is none: "A\r\nB" gives
// "A".
std::string FirstLine(const std::string& bytes) { return bytes.substr(0, bytes.find('\r')); }

std::string Trimmed(const std::string& field) {
  // The two-character string is needed so that NUL bytes are stripped as well as blanks: "X \0"
  // gives "X", and a field made only of these gives "".
  std::size_t end = field.find_last_not_of(std::string(" \0", 2));
  return end == std::string::npos ? "" : field.substr(0, end + 1);
}

std::size_t RoundLines(const ScratchDir& dir) {
  std::vector<std::string> lines = SplitLines(dir.Read("tstats.dat"));
  // Each closed round adds one "Battles won:" line, so StepByHand compares this count before and
  // after a continue.
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const auto& line) {
    return line.starts_with("Battles won:");
  }));
}

void Run(const ScratchDir& dir, const std::string& program, const std::vector<std::string>& args) {
  ProgramOptions options;
  options.environment = QuietEnvironment();
  ProgramResult result = RunProgram(ProgramPath(program), args, dir.path(), options);
  if (result.status != 0)
    throw std::runtime_error(program + " failed with status " + std::to_string(result.status) +
                             ": " + result.err);
}

}  // namespace

std::vector<std::string> QuietEnvironment() {
  return {"ZELKA_NO_PAUSE=1", "VANTREL_FAST=1", kSeed};
}

void StartByHand(const ScratchDir& dir) { Run(dir, "zelka", {}); }

bool StepByHand(const ScratchDir& dir, SeenTournament& seen) {
  if (dir.Exists("final.dat")) return false;
  // at(1) throws when trun.bat has fewer than two lines.
  std::vector<std::string> command = Words(SplitLines(dir.Read("trun.bat")).at(1));
  if (!command.empty() && command[0] == "vantrel") {
    command.erase(command.begin());
    Run(dir, "vantrel", command);
    // The first two arguments after "vantrel" are the south and north armies; at() throws if
    // either is absent.
    seen.current.south = command.at(0);
    seen.current.north = command.at(1);
    std::string won = FirstLine(dir.Read("results.dat"));
    // A winner line matching neither name adds no win, but the battle is still counted.
    if (won == seen.current.south) seen.current.southWins += 1;
    if (won == seen.current.north) seen.current.northWins += 1;
    seen.currentBattles += 1;
  }
  std::size_t roundsBefore = RoundLines(dir);
  Run(dir, "zelka", {"continue"});
  if (RoundLines(dir) > roundsBefore) {
    // The winner joins the back of the queue, just before the end line.
    std::vector<std::string> queue = SplitLines(dir.Read("warlist.dat"));
    // The end line is the first one without a '.': in "A.WAR", "B.WAR", "x", the winner is
    // "B.WAR".
    auto end = std::find_if(queue.begin(), queue.end(), [](const std::string& line) {
      return line.find('.') == std::string::npos;
    });
    // This also covers an empty queue, where find_if returns begin.
    if (end == queue.begin()) throw std::runtime_error("no army in warlist.dat after a round");
    seen.current.winner = Trimmed(*(end - 1));
    seen.rounds.push_back(seen.current);
    // Reset so the next round starts with no pair and zero counts.
    seen.current = {};
    seen.currentBattles = 0;
  }
  return !dir.Exists("final.dat");
}

SeenTournament PlayByHandToEnd(const ScratchDir& dir) {
  StartByHand(dir);
  SeenTournament seen;
  while (StepByHand(dir, seen)) {
  }
  return seen;
}

}  // namespace zelka::testing
