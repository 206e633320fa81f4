#pragma once
// What a mode works with for one run: the seams, the per-run values and the army table. A run
// ends when its mode returns; the frame that started it then closes the open file and gives the
// console back. Not by a throw: the first throw of a static program sorts the unwind entries
// of the whole binary, about half a millisecond of every run. Throws are for failures.

#include "files/text_value_file.h"
#include "screen/console.h"
#include "tournament/army_table.h"

namespace zelka {

struct RunContext {
  RunContext(Disk& disk, Console& console) : disk(disk), console(console), file(disk) {}

  Disk& disk;
  Console& console;
  TextValueFile file;  // the one file a run has open at a time

  float videoMode = 0;
  float battlesPerRound = 0;
  float southWins = 0;
  float northWins = 0;
  float roundClosing = 0;
  Bytes battleCommand;

  ArmyTable armies{};
  float slotIndex = 0;
};

}  // namespace zelka
