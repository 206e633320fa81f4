#pragma once
// The tournament's durable state, owned by the session: the record's two slots, the backup
// taken before every zelka run, the flushes that put them on the disk, and the trust in a
// record found there. Everything goes through the Disk seam.
//
// The update protocol, kept here and written down in docs/durability.md:
// 1. Before a zelka run: the tournament files are backed up into runzelka.bak/odd or /even by
//    turns, so the backup a saved record names is never written over before a newer record is
//    on the disk; the backup, the battle's result and the record before are flushed; then the
//    record says "zelka" and names the backup, flushed.
// 2. After it: the record says "battle" (or "ended", flushed) with a digest of zelka's files,
//    unflushed: a resume that finds the files otherwise goes back to the record before.
// 3. A save goes into the slot that does not hold the record relied on, which is flushed first,
//    so a save cut short leaves that one readable.

#include <map>
#include <optional>
#include <string>
#include <vector>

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
  explicit Durable(Disk& disk) : disk_(disk) {}

  FoundRecord ReadRecord();
  // The newest record in `bytes` that the disk bears out: a zelka run's, whose backup was
  // flushed before it, or a later one whose files are all as it says. Later saves keep its
  // slot. Nothing when no record is found or none is borne out.
  std::optional<Tournament> TrustedRecord(const std::string& bytes);
  // Saves the record in the other slot. `durable`: on the disk when this returns, as everything
  // is that the record relies on (the caller has flushed it).
  void Save(Tournament& tournament, bool durable = false);
  // The next save writes a new record file whole, with no slot of the tournament before.
  void StartAfresh();
  // Whether this session has saved a record.
  bool Saved() const { return saved_; }
  // Backs up the tournament files for zelka run `step` and notes them in `tournament`.
  void BackUp(Tournament& tournament, int step);
  // Puts the tournament files back as the backup the record names found them.
  void Restore(const Tournament& tournament);
  // Puts the tournament's files, the record and the backup on the disk, unless flushing is off.
  void FlushEverything(const Tournament& tournament);
  // The digest of the tournament files the record keeps for its phase.
  std::string FilesDigest(Phase phase);

 private:
  bool BorneOut(const Tournament& tournament);
  // The driver's files that a flush must cover: the tournament files, the record, the backup
  // given, and their folders, the tournament's last.
  std::vector<std::string> FilesToFlush(const std::string& backupDir) const;

  Disk& disk_;
  // The slot holding the record relied on, and whether that one is known to be on the disk.
  bool laidOut_ = false;  // false: the file is missing or of an older form, and written whole
  int relied_ = 1;
  bool reliedOnDisk_ = true;
  unsigned long long sequence_ = 0;
  bool saved_ = false;
  // The links and copies this session made, by their path in the backup, with the live file's
  // stamp then. Only these are known to hold what they should; after a power cut a copy found
  // on the disk may hold other bytes than its file times tell.
  std::map<std::string, std::string> kept_;
};

}  // namespace runzelka
