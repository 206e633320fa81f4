// A whole battle step over any tournament files: it ends normally or in the error trap, leaves
// only the tournament's files, and a step that ends normally leaves a well-formed roster and
// trun.bat, or the end mark. A slot beyond the army table throws out of the table's .at(),
// which nothing catches, so it aborts like any crash.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "control/run.h"
#include "files/tournament_files.h"
#include "screen/fake_devices.h"

namespace {

using zelka::Bytes;

// The files a step reads, in the order their bytes are taken from the input.
const char* const kInputFiles[] = {
    zelka::kConfigFile,    zelka::kTallyFile,  zelka::kRosterFile,
    zelka::kCountdownFile, zelka::kResultFile, zelka::kBattleFile,
};
const char* const kTournamentFiles[] = {
    zelka::kConfigFile, zelka::kTallyFile,  zelka::kCountdownFile, zelka::kRosterFile,
    zelka::kResultFile, zelka::kReportFile, zelka::kFinalFile,     zelka::kBattleFile,
};
constexpr std::size_t kLongestFile = 4096;

void Require(bool holds) {
  if (!holds) std::abort();
}

bool IsTournamentFile(const std::string& name) {
  return std::find(std::begin(kTournamentFiles), std::end(kTournamentFiles), name) !=
         std::end(kTournamentFiles);
}

// The roster as WriteRoster leaves it: slot texts of 12 bytes, each followed by CR LF (a slot
// may hold a CR LF of its own, from a quoted item), armies up to one terminator, unless the
// table ran out of slots first.
void RequireWrittenRoster(const Bytes& roster, float roundClosing) {
  const std::size_t record = zelka::kArmyNameWidth + 2;
  Require(!roster.empty() && roster.size() % record == 0);
  const std::size_t lines = roster.size() / record;
  for (std::size_t i = 0; i < lines; ++i) {
    const Bytes slotText = roster.substr(i * record, zelka::kArmyNameWidth);
    Require(roster.compare(i * record + zelka::kArmyNameWidth, 2, "\r\n") == 0);
    Require(zelka::IsArmyText(slotText) || i + 1 == lines);
  }
  const std::size_t firstSlot = roundClosing == 1 ? 3 : 1;
  Require(!zelka::IsArmyText(roster.substr(roster.size() - record, zelka::kArmyNameWidth)) ||
          firstSlot - 1 + lines == static_cast<std::size_t>(zelka::kArmySlots));
}

void RequireBattleFile(const Bytes& battleFile, float roundClosing) {
  const Bytes firstLine = "@echo off\r\n";
  Require(battleFile.rfind(firstLine, 0) == 0);
  Require(battleFile.size() >= firstLine.size() + 2 &&
          battleFile.compare(battleFile.size() - 2, 2, "\r\n") == 0);
  const Bytes command =
      battleFile.substr(firstLine.size(), battleFile.size() - firstLine.size() - 2);
  if (roundClosing == 1) {
    Require(command == zelka::kNoBattle);
  } else {
    Require(command.rfind("vantrel ", 0) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  zelka::MemoryDisk disk;
  // The last byte of the input names the files that are missing, one bit each.
  const auto missing = input.ConsumeIntegral<std::uint8_t>();
  for (std::size_t i = 0; i < std::size(kInputFiles); ++i) {
    Bytes content = input.ConsumeRandomLengthString(kLongestFile);
    if ((missing >> i & 1) == 0) disk.files[kInputFiles[i]] = content;
  }
  const Bytes header = "Tournament Mode Battle Statistics\r\n";
  disk.files[zelka::kReportFile] = header;

  zelka::testing::FakeScreen screen;
  zelka::testing::FakeKeyboard keyboard;
  keyboard.interactive = false;
  zelka::Console console(screen, keyboard, true);
  zelka::RunContext run(disk, console);
  std::string failureReport;
  const int status = zelka::RunZelka(run, {"continue"}, failureReport);

  Require(status == zelka::kExitNormal || status == zelka::kExitFailure);
  for (const auto& file : disk.files) Require(IsTournamentFile(file.first));
  // The report is only ever appended to.
  Require(disk.files[zelka::kReportFile].rfind(header, 0) == 0);
  if (status == zelka::kExitNormal && disk.files.count(zelka::kFinalFile) == 0) {
    RequireWrittenRoster(disk.files[zelka::kRosterFile], run.roundClosing);
    RequireBattleFile(disk.files[zelka::kBattleFile], run.roundClosing);
  }
  if (disk.files.count(zelka::kFinalFile) != 0) Require(disk.files[zelka::kFinalFile] == " 1 \r\n");
  return 0;
}
