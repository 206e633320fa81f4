#include "outside/runzelka/durable.h"

#include <algorithm>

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
    laidOut_ = true;
    relied_ = record.slot;
    reliedOnDisk_ = false;
    sequence_ = records.front().sequence;
    return record.tournament;
  }
  return std::nullopt;
}

// A record saved after a zelka run or a battle holds only when the files are as it says; one
// saved before a zelka run needs its backup, flushed before the record was saved.
bool Durable::BorneOut(const Tournament& tournament) {
  if (tournament.phase == Phase::kStart) return true;
  if (tournament.phase == Phase::kZelka)
    return std::all_of(tournament.backedUp.begin(), tournament.backedUp.end(),
                       [this, &tournament](const std::string& name) {
                         return disk_.HeldInBackup(tournament.backupDir, name);
                       });
  return tournament.files == FilesDigest(tournament.phase);
}

// Each file's name, its size and its bytes, or its name and "none", all in one digest; taken a
// piece at a time, since a battle program may leave a results.dat of any size.
std::string Durable::FilesDigest(Phase phase) {
  RunningDigest digest;
  for (const auto& name : kTournamentFiles) {
    // The battle still to be fought replaces results.dat.
    if (phase == Phase::kBattle && name == "results.dat") continue;
    bool found = disk_.ReadInPieces(
        name,
        [&digest, &name](std::uint64_t size) {
          digest.Add(name + " " + std::to_string(size) + "\n");
        },
        [&digest](std::string_view bytes) { digest.Add(bytes); });
    if (!found) digest.Add(name + " none\n");
  }
  return digest.Text();
}

void Durable::Save(Tournament& tournament, bool durable) {
  bool after = tournament.phase == Phase::kBattle || tournament.phase == Phase::kFought ||
               tournament.phase == Phase::kEnded;
  bool flush = tournament.settings.flush;
  tournament.files = after ? FilesDigest(tournament.phase) : "";
  std::string slot = SlotText(sequence_ + 1, RecordText(tournament));
  if (slot.size() > kSlotBytes)
    throw FileError("cannot save " + kRecordFile +
                    ": the program paths and launcher words "
                    "make it longer than " +
                    std::to_string(kSlotBytes) + " bytes");
  if (laidOut_) {
    // The slot relied on must be on the disk before the other one is written.
    if (flush && !reliedOnDisk_) disk_.Flush({kRecordFile});
    int target = 1 - relied_;
    if (disk_.WriteInPlace(kRecordFile, static_cast<std::uint64_t>(target) * kSlotBytes, slot,
                           durable && flush)) {
      relied_ = target;
      reliedOnDisk_ = durable || !flush;
      ++sequence_;
      saved_ = true;
      return;
    }
  }
  // No slot holds a record to keep, or the file is no longer the driver's own: written whole,
  // as the first slot. Nobody else may write it: a record names the programs the driver runs.
  disk_.Replace(kRecordFile, slot, 0644, flush);
  laidOut_ = true;
  relied_ = 0;
  reliedOnDisk_ = true;
  ++sequence_;
  saved_ = true;
}

void Durable::StartAfresh() { laidOut_ = false; }

void Durable::BackUp(Tournament& tournament, int step) {
  // By turns, so that the backup of the run before stays whole until this record is on the disk.
  tournament.backupDir = kBackupDir + (step % 2 == 1 ? "/odd" : "/even");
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
  reliedOnDisk_ = true;
}

std::vector<std::string> Durable::FilesToFlush(const std::string& backupDir) const {
  std::vector<std::string> paths = kTournamentFiles;
  paths.push_back(kRecordFile);
  for (const auto& name : kAppendedFiles) paths.push_back(backupDir + "/" + name);
  paths.insert(paths.end(), {backupDir, kBackupDir, "."});
  return paths;
}

}  // namespace runzelka
