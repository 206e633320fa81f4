// Typed numbers from any keys: a line is accepted, rejected or an overflow; PromptNumber ends
// with a number or a Break, whatever is typed and wherever the prompt stands.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "screen/console.h"
#include "screen/fake_devices.h"

namespace {

// A PC cursor or function key arrives as one escape sequence.
constexpr char kExtendedKey = '\xe0';

void Require(bool holds) {
  if (!holds) std::abort();
}

void InterpretAnyLine(const std::string& line) {
  zelka::TypedNumber typed = zelka::InterpretTypedLine(line);
  if (typed.outcome == zelka::TypedNumberOutcome::kAccepted) Require(std::isfinite(typed.value));
  if (line.find_first_not_of(' ') == std::string::npos)
    Require(typed.outcome == zelka::TypedNumberOutcome::kAccepted && typed.value == 0);
}

// Each byte is a key, and the extended-key byte makes the next byte an escape sequence. The
// first `pendingCount` keys were typed ahead, the others arrive while the prompt waits.
void ScriptKeys(zelka::testing::FakeKeyboard& keyboard, const std::string& bytes,
                std::size_t pendingCount) {
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    std::string key(1, bytes[at]);
    if (bytes[at] == kExtendedKey && at + 1 < bytes.size())
      key = std::string("\x1b[") + bytes[++at];
    (keyboard.pending.size() < pendingCount ? keyboard.pending : keyboard.arriving).push_back(key);
  }
}

void ScriptLines(zelka::testing::FakeKeyboard& keyboard, const std::string& bytes) {
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1)
    keyboard.lines.push_back(bytes.substr(start, end - start));
  keyboard.lines.push_back(bytes.substr(start));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  zelka::testing::FakeKeyboard keyboard;
  keyboard.typesLines = input.ConsumeBool();
  keyboard.interactive = input.ConsumeBool();
  const std::size_t pendingCount = input.ConsumeIntegral<std::uint16_t>();
  const int row = input.ConsumeIntegralInRange(1, zelka::kRows);
  const int column = input.ConsumeIntegralInRange(1, zelka::kColumns);
  const std::string prompt = input.ConsumeRandomLengthString(200);
  const std::string typed = input.ConsumeRemainingBytesAsString();

  InterpretAnyLine(typed);

  if (keyboard.typesLines) {
    ScriptLines(keyboard, typed);
  } else {
    ScriptKeys(keyboard, typed, pendingCount);
  }
  zelka::testing::FakeScreen screen;
  zelka::Console console(screen, keyboard, true);
  console.SetUpScreen();
  console.PlaceCursor(row, column);
  // Every rejected line takes at least one key or line, so the script runs out in the end.
  try {
    for (;;) Require(std::isfinite(console.PromptNumber(prompt)));
  } catch (const zelka::Break&) {
  }
  const zelka::Grid& grid = console.grid();
  Require(grid.row >= 1 && grid.row <= zelka::kRows);
  Require(grid.column >= 1 && grid.column <= zelka::kColumns + 1);
  console.RestoreScreen();
  return 0;
}
