#pragma once
// The tournament's durable state, owned by the session: the record's two slots, the backups
// taken before the zelka runs, the checkpoints that put them on the disk, and the trust in a
// record found there. Everything goes through the Disk seam; the checkpoints go by a Clock.
//
// The update protocol, kept here and written down in docs/durability.md:
// 1. Before every zelka run the tournament files are backed up into the one of
//    runzelka.bak/odd and /even that the last checkpoint's record does not name.
// 2. A checkpoint (the first zelka run of a session, then at most every flush delay): the
//    backup, the files and the record before are flushed; then the record says "zelka N",
//    flushed, in the slot the last checkpoint is not in. That slot and folder now hold the
//    checkpoint, which nothing writes over before the next one is on the disk.
// 3. Any other zelka run: the record says "zelka N" with a digest of the backup, unflushed.
// 4. After a zelka run: the record says "battle N" (or "ended", flushed) with a digest of zelka's
//    files, unflushed.
// Unflushed records go into the slot that does not hold the checkpoint, so a torn one leaves
// it readable. A resume takes the newest record the disk bears out: an unflushed one only when
// the files or the backup hold what its digest says, else the checkpoint.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "outside/runzelka/clock.h"
#include "outside/runzelka/disk.h"
#include "outside/runzelka/record.h"

namespace runzelka {

// What the driver found of its record.
struct FoundRecord {
  CheckedFile file;                   // its bytes, and why another could have written it
  std::optional<Tournament> trusted;  // the newest record the disk bears out
};

class Durable {
 public:
  Durable(Disk& disk, Clock& clock) : disk_(disk), clock_(clock) {}

  FoundRecord ReadRecord();
  // The newest record in `bytes` that the disk bears out: a checkpoint, whose backup was
  // flushed before it, or another whose files or backup are all as it says. Later saves keep
  // its slot and its backup until the next checkpoint. Nothing when no record is found or none
  // is borne out.
  std::optional<Tournament> TrustedRecord(const std::string& bytes);
  // Saves the record in the slot the checkpoint is not in. `durable`: on the disk when this
  // returns, as everything is that the record relies on (the caller has flushed it); it holds
  // the checkpoint from then on.
  void Save(Tournament& tournament, bool durable = false);
  // Backs up the files for zelka run `step` and saves the record that says it runs: a
  // checkpoint when one is due, else unflushed with a digest of the backup.
  void BeginZelkaRun(Tournament& tournament, int step);
  // The next save writes a new record file whole, with no slot of the tournament before.
  void StartAfresh();
  // Whether this session has saved a record.
  bool Saved() const { return saved_; }
  // Puts the tournament files back as the backup the record names found them.
  void Restore(const Tournament& tournament);
  // Puts the tournament's files, the record and the backup on the disk, unless flushing is off.
  void FlushEverything(const Tournament& tournament);
  // The digest of the tournament files the record keeps for its phase.
  std::string FilesDigest(Phase phase);

 private:
  bool CheckpointDue(const Tournament& tournament, double now) const;
  // From now on the checkpoint is the record in `slot` and the backup it names.
  void Anchor(int slot, const Tournament& tournament);
  // Backs up the tournament files into the folder the checkpoint does not use.
  void BackUp(Tournament& tournament);
  bool BorneOut(const Tournament& tournament);
  // The same digest of the files `tournament`'s backup holds.
  std::string BackupDigest(const Tournament& tournament);
  // The driver's files that a flush must cover: the tournament files, the record, the backup
  // given, and their folders, the tournament's last.
  std::vector<std::string> FilesToFlush(const std::string& backupDir) const;

  Disk& disk_;
  Clock& clock_;
  bool laidOut_ = false;  // false: the file is missing or of an older form, and written whole
  // The slot and backup folder of the checkpoint, which stay as they are until the next one
  // is on the disk. After a resume, the record it goes on from.
  int checkpointSlot_ = 1;
  std::string checkpointBackup_;
  // When this session made its last checkpoint; none yet: the next zelka run makes one.
  std::optional<double> lastCheckpoint_;
  unsigned long long sequence_ = 0;
  bool saved_ = false;
  // The links and copies this session made, by their path in the backup, with the live file's
  // stamp then. Only these are known to hold what they should; after a power cut a copy found
  // on the disk may hold other bytes than its file times tell.
  std::map<std::string, std::string> kept_;
};

}  // namespace runzelka
