#pragma once
// The driver's record of where a tournament stands, runzelka.dat: what it holds and how it is
// laid out. The record has two slots, each whole record in it with its length and checksum;
// durable.h saves them and decides which one to trust.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outside/runzelka/settings.h"

namespace runzelka {

extern const std::string kRecordFile;
extern const std::string kBackupDir;
// Its two folders, which the backups take by turns.
extern const std::string kOddBackupDir;
extern const std::string kEvenBackupDir;
extern const std::vector<std::string> kTournamentFiles;
// zelka replaces every other file by renaming a new one over it, but appends to its report.
extern const std::vector<std::string> kAppendedFiles;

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
  // After a zelka run or a battle: the tournament files as they stood when the record was
  // saved, which a power cut may not have kept.
  std::string files;
  Settings settings;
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
// A slot: its mark, sequence number, the record's length and checksum, then the record.
std::string SlotText(unsigned long long sequence, const std::string& text);
// Whether the record file is laid out in slots; an earlier driver wrote one bare record.
bool IsSlotted(const std::string& bytes);
// The checksum a slot keeps of its record, also the record's digest of the tournament files.
std::string RecordDigest(const std::string& bytes);
// RecordDigest taken a piece at a time, for files too large to hold whole: the same text for the
// same bytes however they are cut.
class RunningDigest {
 public:
  void Add(std::string_view bytes);
  std::string Text() const;

 private:
  std::uint64_t hash_ = 14695981039346656037ull;  // FNV-1a
};
// The second slot's place in the file. A record is a few hundred bytes; the program paths and
// launcher words would have to be very long to fill a slot.
constexpr std::size_t kSlotBytes = 16384;

// Removes what programs killed while they replaced a file leave beside it. Only while none of
// the tournament's programs runs.
void RemoveLeftovers();

}  // namespace runzelka
