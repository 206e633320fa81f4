#pragma once
// The driver's record of where a tournament stands, runzelka.dat, and the backup taken before
// every zelka run, runzelka.bak/: together they let a stopped tournament go on.

#include <optional>
#include <string>
#include <vector>

namespace runzelka {

extern const std::string kRecordFile;
extern const std::string kBackupDir;
extern const std::vector<std::string> kTournamentFiles;
// zelka replaces every other file by renaming a new one over it, but appends to its report.
extern const std::vector<std::string> kAppendedFiles;
constexpr double kDefaultBattleTimeout = 600;

enum class Phase {
  kStart,   // a new tournament is being set up
  kZelka,   // zelka run `step` is running; runzelka.bak holds the files from before it
  kBattle,  // zelka run `step` ended well; its trun.bat is still to run
  kFought,  // the battle of `step` is over and its results.dat is in place
  kEnded,   // final.dat holds 1
};

struct Tournament {
  Phase phase = Phase::kStart;
  int step = 0;
  int total = 0;  // the runs of zelka the whole tournament takes, known after the start run
  int armies = 0;
  int battlesPerRound = 0;
  std::vector<std::string> backedUp;  // the tournament files that runzelka.bak holds
  std::string zelka;
  std::string battle;
  double battleTimeout = kDefaultBattleTimeout;
  bool fast = false;
  int jobs = 1;
  // With jobs to spare, battles are also fought on the tallies a round may still come to.
  bool guesses = true;
  std::vector<std::string> launcher;  // words put before the battle program
};

std::string RecordText(const Tournament& tournament);
// Nothing when the record is damaged.
std::optional<Tournament> ParseRecord(const std::string& bytes);
void Save(const Tournament& tournament);

// The runs of zelka a tournament of `armies` with `battlesPerRound` takes: the start run, then
// per round one step per battle and the closing step.
int RunsOfZelka(int armies, int battlesPerRound);

// Removes what programs killed while they replaced a file leave beside it. Only while none of
// the tournament's programs runs.
void RemoveLeftovers();

}  // namespace runzelka
