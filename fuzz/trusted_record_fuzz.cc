// Which record a resume trusts, from any record file and any tournament files and backups a
// crash can leave. It never fails; what it trusts is a whole record of the file, the newest that
// the disk bears out; and the next save keeps that record's slot as it was.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_files.h"
#include "outside/runzelka/durable.h"
#include "outside/runzelka/record.h"
#include "tests/memory_disk.h"

namespace {

using fuzzing::Require;
using runzelka::Phase;

constexpr Phase kPhases[] = {Phase::kStart, Phase::kZelka, Phase::kBattle, Phase::kFought,
                             Phase::kEnded};
const std::vector<std::string> kBackupDirs = {"runzelka.bak/odd", "runzelka.bak/even",
                                              "runzelka.bak"};

// The digest of what a backup holds, for a record saved before a zelka run.
std::string BackupDigest(const runzelka::Tournament& tournament,
                         zelka::testing::MemoryDisk& disk) {
  std::string all;
  for (const auto& name : runzelka::kTournamentFiles) {
    auto held = disk.files.find(tournament.backupDir + "/" + name);
    bool kept = std::find(tournament.backedUp.begin(), tournament.backedUp.end(), name) !=
                    tournament.backedUp.end() &&
                held != disk.files.end();
    all += name + (kept ? " " + std::to_string(held->second.size()) + "\n" + held->second
                        : " none\n");
  }
  return runzelka::RecordDigest(all);
}

// Two slots built from the input, each a record of the driver's form whose digest of the files
// or the backup is the true one, none, or not, then perhaps one byte changed.
std::string BuiltRecord(FuzzedDataProvider& input, zelka::testing::MemoryDisk& disk,
                        runzelka::Durable& durable) {
  std::string bytes;
  for (int slot = 0; slot < 2; ++slot) {
    if (!input.ConsumeBool()) continue;
    runzelka::Tournament tournament;
    tournament.phase = kPhases[input.ConsumeIntegralInRange<int>(0, 4)];
    tournament.step = input.ConsumeIntegralInRange<int>(0, 40);
    auto kept = input.ConsumeIntegral<std::uint8_t>();
    for (std::size_t i = 0; i < runzelka::kTournamentFiles.size(); ++i)
      if (kept >> i & 1) tournament.backedUp.push_back(runzelka::kTournamentFiles[i]);
    tournament.backupDir = kBackupDirs[input.ConsumeIntegralInRange<std::size_t>(0, 2)];
    switch (input.ConsumeIntegralInRange<int>(0, 2)) {
      case 0:
        tournament.files = tournament.phase == Phase::kZelka ? BackupDigest(tournament, disk)
                                                             : durable.FilesDigest(tournament.phase);
        break;
      case 1:
        break;
      default:
        tournament.files = input.ConsumeRandomLengthString(20);
    }
    std::string text = runzelka::SlotText(input.ConsumeIntegralInRange<int>(1, 5),
                                          runzelka::RecordText(tournament));
    bytes.resize(static_cast<std::size_t>(slot) * runzelka::kSlotBytes, '\0');
    bytes += text;
  }
  if (!bytes.empty() && input.ConsumeBool())
    bytes[input.ConsumeIntegralInRange<std::size_t>(0, bytes.size() - 1)] ^=
        input.ConsumeIntegral<char>();
  return bytes;
}

bool BorneOut(const runzelka::Tournament& tournament, zelka::testing::MemoryDisk& disk,
              runzelka::Durable& durable) {
  if (tournament.phase == Phase::kStart) return true;
  if (tournament.phase == Phase::kZelka) {
    for (const auto& name : tournament.backedUp)
      if (!disk.HeldInBackup(tournament.backupDir, name)) return false;
    // A checkpoint's backup was flushed before its record; any other must be as it says.
    return tournament.files.empty() || tournament.files == BackupDigest(tournament, disk);
  }
  return tournament.files == durable.FilesDigest(tournament.phase);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  zelka::testing::MemoryDisk disk;
  for (const auto& [name, bytes] : fuzzing::TakeFiles(input, runzelka::kTournamentFiles, 64))
    disk.Put(name, bytes);
  for (const std::string& folder : {kBackupDirs[0], kBackupDirs[1]}) {
    auto foreign = input.ConsumeIntegral<std::uint8_t>();
    for (const auto& [name, bytes] : fuzzing::TakeFiles(input, runzelka::kTournamentFiles, 64)) {
      disk.Put(folder + "/" + name, bytes);
      if (foreign & 1) disk.foreign.insert(folder + "/" + name);
      foreign >>= 1;
    }
  }
  runzelka::TickingClock clock(1);
  runzelka::Durable durable(disk, clock);
  std::string bytes = input.ConsumeBool() ? BuiltRecord(input, disk, durable)
                                          : input.ConsumeRemainingBytesAsString();
  disk.Put(runzelka::kRecordFile, bytes);

  std::optional<runzelka::Tournament> trusted = durable.TrustedRecord(bytes);
  if (!runzelka::IsSlotted(bytes)) {
    auto bare = runzelka::ParseRecord(bytes);
    Require(trusted.has_value() == bare.has_value());
    return 0;
  }
  // The newest record borne out, and none newer is.
  const auto records = runzelka::ParseRecords(bytes);
  std::optional<runzelka::SavedRecord> newest;
  for (const auto& record : records)
    if (BorneOut(record.tournament, disk, durable)) {
      newest = record;
      break;
    }
  Require(trusted.has_value() == newest.has_value());
  if (!trusted) return 0;
  Require(runzelka::RecordText(*trusted) == runzelka::RecordText(newest->tournament));

  // The next save goes into the other slot: the one trusted stays as it was.
  const std::size_t start = static_cast<std::size_t>(newest->slot) * runzelka::kSlotBytes;
  const std::string kept = bytes.substr(start, runzelka::kSlotBytes);
  runzelka::Tournament next = *trusted;
  durable.Save(next);
  const std::string after = *disk.Read(runzelka::kRecordFile);
  Require(after.substr(start, kept.size()) == kept);
  auto saved = runzelka::ParseRecord(after);
  Require(saved && runzelka::RecordText(*saved) == runzelka::RecordText(next));
  return 0;
}
