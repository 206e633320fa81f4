/*
 * Builds the queue of armies from the directory at the start and moves it between warlist.dat and
 * the ArmyTable on each step. The file holds one name per line in queue order, ended by the first
 * line without a ".". The table is filled from slot 1 and written back up to such a line.
 */
#include "tournament/roster.h"

#include <algorithm>
#include <cstdio>

#include "files/tournament_files.h"
#include "tournament/tournament_end.h"

namespace zelka {

namespace {

// Unprintable bytes are shown as \xNN, never raw, so a name cannot play with the terminal.
std::string Printable(const std::string& name) {
  std::string shown;
  for (unsigned char ch : name) {
    if (ch >= 32 && ch < 127) {
      shown += static_cast<char>(ch);
    } else {
      char escaped[8];
      // Four characters and the terminating NUL fit the eight-byte buffer; the hex digits are
      // upper case, as in \x1B.
      std::snprintf(escaped, sizeof escaped, "\\x%02X", ch);
      shown += escaped;
    }
  }
  return shown;
}

}  // namespace

bool IsArmyFileName(const std::string& name) {
  if (name.size() < 4) return false;
  std::string suffix = name.substr(name.size() - 4);
  for (char& ch : suffix)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return suffix == ".war";
}

const char* UnfitArmyName(const std::string& name) {
  // A longer name would be cut, and the cut can lose its "." and end the queue early.
  if (name.size() > kArmyNameWidth) return "longer than 12 bytes";
  for (unsigned char ch : name) {
    // A blank would split the battle command, a comma or a double quote the roster line.
    if (ch == ' ') return "holds a blank";
    if (ch == ',') return "holds a comma";
    if (ch == '"') return "holds a double quote";
    if (ch < 32 || ch >= 127) return "holds a byte that is not printable ASCII";
  }
  return nullptr;
}

void BuildRoster(RunContext& run) {
  std::vector<std::string> names = run.disk.ListFiles();
  // This is byte order, so upper-case names sort before lower-case ones: A.War comes before b.war.
  std::sort(names.begin(), names.end());
  std::vector<std::string> leftOut;
  run.file.OpenForWriting(kRosterFile);
  for (const std::string& name : names) {
    if (!IsArmyFileName(name)) continue;
    if (const char* reason = UnfitArmyName(name)) {
      leftOut.push_back("   Left out " + Printable(name) + ": " + reason);
      continue;
    }
    run.file.WriteTextLine(name);
  }
  run.file.Close();
  if (!leftOut.empty()) {
    run.console.SetTextColour(kLightRed);
    for (const std::string& line : leftOut) run.console.ShowLine(line);
    run.console.SetTextColour(kBrightWhite);
  }

  run.console.Pause(1);
  run.file.OpenForReading(kRosterFile);
  run.slotIndex = 1;
  while (!run.file.AtEnd()) {
    run.armies[Slot(run.slotIndex)] = ToFixedWidth(run.file.ReadText(), kArmyNameWidth);
    run.slotIndex += 1;
    // The slot after the last name loaded keeps what Clear left, with no ".", so WriteRoster ends
    // the queue there.
    if (run.slotIndex == kMaxListedArmies + 1) break;
  }
  run.file.Close();
  run.slotIndex = 1;
}

std::vector<Bytes> ReadRosterLines(RunContext& run) {
  run.file.OpenForReading(kRosterFile);
  std::vector<Bytes> lines;
  // Two items are read even at the end of the data. After that, reading stops at the end or once
  // 501 items are in, one more than the table holds, so an oversized roster reaches LoadRoster as
  // 501 items and is refused there.
  while (lines.size() < 2 || (!run.file.AtEnd() && lines.size() <= kArmySlots))
    lines.push_back(run.file.ReadText());
  run.file.Close();
  return lines;
}

void LoadRoster(RunContext& run, const std::vector<Bytes>& lines) {
  if (lines.size() > kArmySlots) throw Failure(std::string(kRosterFile) + ": more than 500 lines");
  run.slotIndex = 1;
  for (const Bytes& line : lines) {
    run.armies[Slot(run.slotIndex)] = ToFixedWidth(line, kArmyNameWidth);
    run.slotIndex += 1;
  }
}

bool WriteRoster(RunContext& run) {
  run.file.OpenForWriting(kRosterFile);
  // A closing round starts at slot 3, which drops the pair. RecordResult has put their winner in
  // the old terminator's slot, so the winner is written after the rest.
  run.slotIndex = run.roundClosing == 1 ? 3 : 1;
  bool wroteArmy = true;
  while (wroteArmy && Slot(run.slotIndex) <= kArmySlots) {
    const ArmyName& text = run.armies[Slot(run.slotIndex)];
    run.file.WriteTextLine(text);
    run.slotIndex += 1;
    // The first slot without a "." is also written, as the terminator, and it ends the loop.
    wroteArmy = IsArmyText(text);
  }
  run.file.Close();
  // The test reads slot 2 of the table, not the file just written, and after a close that file
  // starts at slot 3.
  if (IsArmyText(run.armies[2])) return false;
  EndTournament(run, run.armies[1]);
  return true;
}

}  // namespace zelka
