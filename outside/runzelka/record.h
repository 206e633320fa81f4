#pragma once
// The driver's record of where a tournament stands, runzelka.dat, and the backup taken before
// every zelka run, in runzelka.bak/: together they let a stopped tournament go on, after a
// power cut too.
//
// The record has two slots, each whole record in it with its length and checksum. A save goes
// into the slot that does not hold the record the driver relies on, so a save cut short by a
// power cut leaves that one readable. The runs of zelka back up into runzelka.bak/odd and
// runzelka.bak/even by turns, so the backup a saved record names is never written over before
// a newer record is on the disk.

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
// A battle lost to a node or a cancelled job step is fought again twice, as the same battle; a
// battle program that always fails costs only two more of its quick failures.
constexpr int kDefaultRetries = 2;

enum class Phase {
  kStart,   // a new tournament is being set up
  kZelka,   // zelka run `step` is running; `backupDir` holds the files from before it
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
  std::vector<std::string> backedUp;  // the tournament files that `backupDir` holds
  std::string backupDir = kBackupDir;
  std::string zelka;
  std::string battle;
  double battleTimeout = kDefaultBattleTimeout;
  bool fast = false;
  int jobs = 1;
  // With jobs to spare, battles are also fought on the tallies a round may still come to.
  bool guesses = true;
  std::vector<std::string> launcher;  // words put before the battle program
  // Off: nothing is flushed, and only a killed program is survived, not a power cut.
  bool flush = true;
  // After a zelka run or a battle: the tournament files as they stood when the record was
  // saved, which a power cut may not have kept.
  std::string files;
  int retries = kDefaultRetries;  // how often a failed battle is fought again
};

std::string RecordText(const Tournament& tournament);
// The newest whole record; nothing when there is none.
std::optional<Tournament> ParseRecord(const std::string& bytes);
// The whole records, newest first, each with its slot.
struct SavedRecord {
  Tournament tournament;
  unsigned long long sequence = 0;
  int slot = 0;
};
std::vector<SavedRecord> ParseRecords(const std::string& bytes);
// The newest record that the disk bears out: a zelka run's, whose backup was flushed before it,
// or a later one whose files are all as it says. Later saves keep its slot. Nothing when no
// record is found or none is borne out.
std::optional<Tournament> TrustedRecord(const std::string& bytes);
// The digest of the tournament files the record keeps for its phase.
std::string FilesDigest(Phase phase);
// Saves the record in the other slot. `durable`: on the disk when this returns, as everything
// is that the record relies on (the caller has flushed it).
void Save(Tournament& tournament, bool durable = false);
// Everything written so far has been flushed, the record too.
void NoteRecordFlushed();
// The next save writes a new record file whole, with no slot of the tournament before.
void StartRecordAfresh();
// The driver's files that a flush must cover: the tournament files, the record, the backup
// given, and their folders, the tournament's last.
std::vector<std::string> FilesToFlush(const std::string& backupDir);

// The runs of zelka a tournament of `armies` with `battlesPerRound` takes: the start run, then
// per round one step per battle and the closing step.
int RunsOfZelka(int armies, int battlesPerRound);

// Removes what programs killed while they replaced a file leave beside it. Only while none of
// the tournament's programs runs.
void RemoveLeftovers();

}  // namespace runzelka
