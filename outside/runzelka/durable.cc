#include "outside/runzelka/durable.h"

#include <algorithm>
#include <functional>

#include "outside/runzelka/steps.h"

namespace runzelka {

FoundRecord Durable::ReadRecord() {
  FoundRecord found{disk_.ReadPrivate(kRecordFile), std::nullopt};
  if (found.file.bytes) found.trusted = TrustedRecord(*found.file.bytes);
  // Another's file is never written into: the next save writes the record whole.
  if (!found.file.distrust.empty()) StartAfresh();
  return found;
}

std::optional<Tournament> Durable::TrustedRecord(const std::string& bytes) {
  if (!IsSlotted(bytes)) {
    // Saved by an earlier runzelka, which flushed nothing: trusted as it was then.
    auto tournament = ParseRecord(bytes);
    if (tournament) StartAfresh();
    return tournament;
  }
  auto records = ParseRecords(bytes);
  for (const SavedRecord& record : records) {
    if (!BorneOut(record.tournament)) continue;
    // Gone on from after a flush of everything, which the caller makes before any save.
    laidOut_ = true;
    checkpointSlot_ = record.slot;
    checkpointBackup_ = record.tournament.backupDir;
    sequence_ = records.front().sequence;
    return record.tournament;
  }
  return std::nullopt;
}

// A record saved after a zelka run or a battle holds only when the files are as it says; one
// saved before a zelka run needs its backup: flushed before a checkpoint's record was saved,
// as its digest says for any other.
bool Durable::BorneOut(const Tournament& tournament) {
  if (tournament.phase == Phase::kStart) return true;
  if (tournament.phase == Phase::kZelka)
    return std::all_of(tournament.backedUp.begin(), tournament.backedUp.end(),
                       [this, &tournament](const std::string& name) {
                         return disk_.HeldInBackup(tournament.backupDir, name);
                       }) &&
           (tournament.files.empty() || tournament.files == BackupDigest(tournament));
  return tournament.files == FilesDigest(tournament.phase);
}

namespace {

using Sized = std::function<void(std::uint64_t size)>;
using Piece = std::function<void(std::string_view bytes)>;
// Reads one of the tournament files a piece at a time; false when it is missing.
using PieceReader = std::function<bool(const std::string& name, const Sized&, const Piece&)>;

// trun.bat is two short lines; one longer than this is no battle.
constexpr std::size_t kBattleFileMost = 65536;

// Each file's name, its size and its bytes, or its name and "none", all in one digest; taken a
// piece at a time, since a battle program may leave a results.dat of any size.
std::string DigestOf(Phase phase, const PieceReader& read) {
  // The battle still to be fought replaces results.dat. Where zelka asked for none, the next
  // run reads the one before, which must then be as it was.
  auto battleNamed = [&read] {
    std::string command;
    bool found = read(
        kBattleFile, [](std::uint64_t) {},
        [&command](std::string_view bytes) {
          if (command.size() <= kBattleFileMost) command.append(bytes);
        });
    return found && command.size() <= kBattleFileMost &&
           ReadBattleFile(command).kind == BattleFile::Kind::kBattle;
  };
  bool replaced = phase == Phase::kBattle && battleNamed();
  RunningDigest digest;
  for (const auto& name : kTournamentFiles) {
    if (replaced && name == "results.dat") continue;
    bool found = read(
        name,
        [&digest, &name](std::uint64_t size) {
          digest.Add(name + " " + std::to_string(size) + "\n");
        },
        [&digest](std::string_view bytes) { digest.Add(bytes); });
    if (!found) digest.Add(name + " none\n");
  }
  return digest.Text();
}

}  // namespace

std::string Durable::FilesDigest(Phase phase) {
  return DigestOf(phase, [this](const std::string& name, const Sized& sized, const Piece& piece) {
    return disk_.ReadInPieces(name, sized, piece);
  });
}

std::string Durable::BackupDigest(const Tournament& tournament) {
  return DigestOf(tournament.phase, [this, &tournament](const std::string& name,
                                                        const Sized& sized, const Piece& piece) {
    return std::find(tournament.backedUp.begin(), tournament.backedUp.end(), name) !=
               tournament.backedUp.end() &&
           disk_.ReadBackupInPieces(tournament.backupDir, name, sized, piece);
  });
}

void Durable::Save(Tournament& tournament, bool durable) {
  bool after = tournament.phase == Phase::kBattle || tournament.phase == Phase::kFought ||
               tournament.phase == Phase::kEnded;
  bool flush = tournament.settings.flush;
  if (after) tournament.files = FilesDigest(tournament.phase);
  std::string slot = SlotText(sequence_ + 1, RecordText(tournament));
  if (slot.size() > kSlotBytes)
    throw FileError("cannot save " + kRecordFile +
                    ": the program paths and launcher words "
                    "make it longer than " +
                    std::to_string(kSlotBytes) + " bytes");
  // Without flushes every record stands alone, and the slots take turns.
  bool checkpoint = durable || !flush;
  int target = 1 - checkpointSlot_;
  if (laidOut_ && disk_.WriteInPlace(kRecordFile, static_cast<std::uint64_t>(target) * kSlotBytes,
                                     slot, durable && flush)) {
    if (checkpoint) Anchor(target, tournament);
    ++sequence_;
    saved_ = true;
    return;
  }
  // No slot holds a record to keep, or the file is no longer the driver's own: written whole,
  // as the first slot, which holds the checkpoint from then on, so what it relies on is flushed
  // first. Nobody else may write it: a record names the programs the driver runs.
  if (!durable && tournament.phase != Phase::kStart) FlushEverything(tournament);
  disk_.Replace(kRecordFile, slot, 0644, flush);
  laidOut_ = true;
  Anchor(0, tournament);
  ++sequence_;
  saved_ = true;
}

void Durable::Anchor(int slot, const Tournament& tournament) {
  checkpointSlot_ = slot;
  checkpointBackup_ = tournament.backupDir;
}

void Durable::BeginZelkaRun(Tournament& tournament, int step) {
  double now = clock_.Seconds();
  bool checkpoint = CheckpointDue(tournament, now);
  BackUp(tournament);
  tournament.phase = Phase::kZelka;
  tournament.step = step;
  if (!checkpoint) {
    // The backup holds what the files hold now; a power cut may keep the record and not it.
    tournament.files = FilesDigest(Phase::kZelka);
    Save(tournament);
    return;
  }
  // The backup, the battle's result and the record before are on the disk before the record
  // says that zelka runs, and that record before zelka changes anything.
  FlushEverything(tournament);
  tournament.files.clear();
  Save(tournament, true);
  lastCheckpoint_ = now;
}

// With battles longer than the delay, every run of zelka is one. Without flushes every run is
// one too: it flushes nothing, and its record needs no digest of the backup.
bool Durable::CheckpointDue(const Tournament& tournament, double now) const {
  double delay = tournament.settings.flushDelay;
  return !tournament.settings.flush || !lastCheckpoint_ || delay <= 0 ||
         now - *lastCheckpoint_ >= delay;
}

void Durable::StartAfresh() { laidOut_ = false; }

void Durable::BackUp(Tournament& tournament) {
  // The checkpoint's backup stays whole until the next checkpoint's record is on the disk.
  tournament.backupDir = checkpointBackup_ == kOddBackupDir ? kEvenBackupDir : kOddBackupDir;
  // The record marks the backup as valid only after this, so it can be redone in place.
  tournament.backedUp.clear();
  for (const auto& name : kTournamentFiles) {
    std::string held = tournament.backupDir + "/" + name;
    auto live = disk_.Stamp(name);
    if (!live) {
      kept_.erase(held);
      continue;
    }
    // Unchanged since this session kept it: same file, same size, same change times.
    auto known = kept_.find(held);
    if (known != kept_.end() && known->second == *live &&
        disk_.HeldInBackup(tournament.backupDir, name)) {
      tournament.backedUp.push_back(name);
      continue;
    }
    kept_.erase(held);
    // zelka replaces every other file by renaming a new one over it, so a link keeps it; its
    // report it appends to, so that one is copied.
    bool appended =
        std::find(kAppendedFiles.begin(), kAppendedFiles.end(), name) != kAppendedFiles.end();
    if (!disk_.KeepInBackup(name, tournament.backupDir, !appended)) continue;
    // Taken after the link, which changes the file's change time.
    kept_[held] = disk_.Stamp(name).value_or(*live);
    tournament.backedUp.push_back(name);
  }
}

void Durable::Restore(const Tournament& tournament) {
  for (const auto& name : kTournamentFiles) {
    if (std::find(tournament.backedUp.begin(), tournament.backedUp.end(), name) ==
        tournament.backedUp.end()) {
      disk_.Remove(name);
      continue;
    }
    // Copied, not linked back: the next run appends to some files in place, and the backup
    // must still hold the old content should that run be cut off too.
    disk_.RestoreFromBackup(tournament.backupDir, name);
  }
}

void Durable::FlushEverything(const Tournament& tournament) {
  if (!tournament.settings.flush) return;
  disk_.FlushAll(FilesToFlush(tournament.backupDir));
}

std::vector<std::string> Durable::FilesToFlush(const std::string& backupDir) const {
  std::vector<std::string> paths = kTournamentFiles;
  paths.push_back(kRecordFile);
  for (const auto& name : kAppendedFiles) paths.push_back(backupDir + "/" + name);
  paths.insert(paths.end(), {backupDir, kBackupDir, "."});
  return paths;
}

}  // namespace runzelka
