/*
 * Works out what stands in the current directory: the armies zelka would list, whether a
 * tournament is unfinished or finished, and, for one without the driver's record, its step and
 * phase from zelka's own files. Every path is a plain name, so all of it reads the process's
 * current directory. WorkOutFromFiles copies six tournament files into a MemoryDisk and takes its
 * counts from those bytes, but judges the phase by file times read afresh with stat. KeepOldReport
 * copies the report aside under a name not yet taken.
 */
#include "outside/runzelka/standing.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "files/disk.h"
#include "files/text_value_file.h"
#include "outside/runzelka/files.h"
#include "outside/runzelka/steps.h"
#include "outside/runzelka/text.h"
#include "tournament/roster.h"

namespace runzelka {

namespace {

bool Ended() { return NumberOnLine(ReadWholeFile("final.dat"), 0) == 1; }

// Null when stat fails, as for a missing file; otherwise the modification time with its
// nanoseconds.
std::optional<timespec> ModifiedAt(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_mtim;
}

// Seconds first, then nanoseconds; equal times are not before each other.
bool Before(const timespec& earlier, const timespec& later) {
  return earlier.tv_sec < later.tv_sec ||
         (earlier.tv_sec == later.tv_sec && earlier.tv_nsec < later.tv_nsec);
}

}  // namespace

// Lists the whole directory again on each call.
int PlayableArmies() { return static_cast<int>(ListedArmies().size()); }

// Sorted as strings, so in byte order, before non-army names and those UnfitArmyName rejects are
// dropped; erase_if keeps that order.
std::vector<std::string> ListedArmies() {
  zelka::RealDisk disk;
  std::vector<std::string> names = disk.ListFiles();
  std::sort(names.begin(), names.end());
  std::erase_if(names, [](const std::string& name) {
    return !zelka::IsArmyFileName(name) || zelka::UnfitArmyName(name) != nullptr;
  });
  return names;
}

std::optional<std::string> ArmiesLeftOut() {
  constexpr std::size_t kNamed = 5;
  std::vector<std::string> listed = ListedArmies();
  std::size_t held = zelka::kMaxListedArmies;
  if (listed.size() <= held) return std::nullopt;
  std::size_t out = listed.size() - held;
  std::vector<std::string> named;
  // At most five of the left-out names are printed; with seven left out, the text names five and
  // adds "and 2 more".
  for (std::size_t i = held; i < listed.size() && named.size() < kNamed; ++i)
    named.push_back(Printable(listed[i]));
  std::string text = "A tournament holds at most " + std::to_string(held) + " armies: of the " +
                     std::to_string(listed.size()) + " here, zelka takes the first " +
                     std::to_string(held) + " by name (in byte order) and leaves out " +
                     std::to_string(out) + ": " + Join(named, ", ");
  if (out > named.size()) text += " and " + std::to_string(out - named.size()) + " more";
  return text + ".";
}

Standing WhatStands(const std::optional<Tournament>& record) {
  // A record outweighs the files, whatever they say.
  if (record) return record->phase == Phase::kEnded ? Standing::kFinished : Standing::kUnfinished;
  // Without warlist.dat nothing stands, even if final.dat holds 1.
  if (!ReadWholeFile("warlist.dat")) return Standing::kNothing;
  return Ended() ? Standing::kFinished : Standing::kUnfinished;
}

std::optional<Tournament> WorkOutFromFiles(std::string& why) {
  zelka::MemoryDisk disk;
  for (const char* name : {"tconf.dat", "batstat.dat", "tround.dat", "warlist.dat", "trun.bat",
                           "tstats.dat"}) {
    auto bytes = ReadWholeFile(name);
    if (!bytes) {
      why = std::string(name) + " is missing";
      return std::nullopt;
    }
    disk.files[name] = *bytes;
  }
  Tournament tournament;
  if (Ended()) {
    tournament.phase = Phase::kEnded;
    return tournament;
  }
  zelka::TextValueFile file(disk);
  int queued = 0;
  float battlesPerRound = 0, battlesLeft = 0;
  try {
    file.OpenForReading("warlist.dat");
    while (!file.AtEnd() && file.ReadText().find('.') != std::string::npos) ++queued;
    file.Close();
    file.OpenForReading("tconf.dat");
    // The first number of tconf.dat is skipped; the second is battles per round.
    file.ReadNumber();
    battlesPerRound = file.ReadNumber();
    file.Close();
    file.OpenForReading("tround.dat");
    battlesLeft = file.ReadNumber();
    file.Close();
  } catch (const zelka::Failure& failure) {
    why = failure.what();
    return std::nullopt;
  }
  int rounds = 0;
  // Each "Battles won:" line of the report counts one closed round; armies adds these to the
  // queued ones.
  for (const auto& line : CrLfLines(disk.files["tstats.dat"]))
    if (line.starts_with("Battles won:")) ++rounds;
  BattleFile command = ReadBattleFile(disk.files[kBattleFile]);
  // Both counts must be whole, and battles per round between 1 and 100000, before any cast to int.
  bool wholeNumbers = std::floor(battlesPerRound) == battlesPerRound &&
                      std::floor(battlesLeft) == battlesLeft && battlesPerRound >= 1 &&
                      battlesPerRound <= 100000;
  if (!wholeNumbers || queued < 2 || command.kind == BattleFile::Kind::kMalformed) {
    why = "tconf.dat, tround.dat, warlist.dat and trun.bat do not describe a tournament under way";
    return std::nullopt;
  }
  int perRound = static_cast<int>(battlesPerRound);
  tournament.battlesPerRound = perRound;
  tournament.armies = queued + rounds;
  tournament.total = RunsOfZelka(tournament.armies, perRound);
  if (command.kind == BattleFile::Kind::kNoBattle) {
    // The run that closed the round; the next run starts the new pair's first battle.
    tournament.step = StepClosingRound(rounds, perRound);
    tournament.phase = Phase::kFought;
  } else {
    // Counted in floating point first: tround.dat may hold a number no int can.
    double countedDown = battlesPerRound - battlesLeft;
    // With 5 battles per round and 3 left in tround.dat, this is battle 2; 0 left would make it 5,
    // and 5 left would make it 0, which is refused.
    if (countedDown < 1 || countedDown > perRound) {
      why = "tround.dat holds no battle of the round";
      return std::nullopt;
    }
    int battle = static_cast<int>(countedDown);
    tournament.step = StepOfBattle(rounds, battle, perRound);
    // The battle program writes results.dat after zelka's run; that run replaced tround.dat
    // with a new countdown, and may have left a file that kept its bytes alone.
    std::optional<timespec> command;
    // The newest of these four times stands for zelka's last run.
    for (const char* name : {"tround.dat", "trun.bat", "batstat.dat", "warlist.dat"}) {
      auto written = ModifiedAt(name);
      if (written && (!command || Before(*command, *written))) command = written;
    }
    auto result = ModifiedAt("results.dat");
    // Equal times cannot be ordered either way, so nothing is guessed.
    if (result && command && !Before(*result, *command) && !Before(*command, *result)) {
      why = "results.dat was written at the same moment as zelka's last run, so it cannot "
            "tell whether the battle of trun.bat was fought";
      return std::nullopt;
    }
    // Only a results.dat newer than that run means the battle was fought; a missing one leaves it
    // to fight.
    tournament.phase = result && command && Before(*command, *result) ? Phase::kFought
                                                                      : Phase::kBattle;
  }
  // Refuses a step outside 1 to total, which counts and battles from other files could still
  // yield.
  if (tournament.step < 1 || tournament.step > tournament.total) {
    why = "its files put it at step " + std::to_string(tournament.step) + " of " +
          std::to_string(tournament.total);
    return std::nullopt;
  }
  return tournament;
}

std::optional<std::string> KeepOldReport() {
  auto report = ReadWholeFile("tstats.dat");
  auto written = ModifiedAt("tstats.dat");
  if (!report || !written) return std::nullopt;
  std::tm local{};
  time_t seconds = written->tv_sec;
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::string name = std::string("tstats-") + stamp + ".dat";
  // Another report stamped with the same second gets -2, then -3, until the name is free.
  for (int again = 2; ReadWholeFile(name); ++again)
    name = std::string("tstats-") + stamp + "-" + std::to_string(again) + ".dat";
  // The report is copied; tstats.dat itself stays where it is.
  ReplaceFile(name, *report);
  return name;
}

}  // namespace runzelka
