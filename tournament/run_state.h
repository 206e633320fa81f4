#pragma once
// What a mode works with for one run: the seams, the per-run values, the army table, and the
// one way a mode ends the run.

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

// Thrown by EndRun: every mode ends the run through it, and nothing catches it but the frame
// that started the mode, which then closes the open file and gives the console back.
struct RunEnd {};
[[noreturn]] inline void EndRun() { throw RunEnd{}; }

}  // namespace zelka
