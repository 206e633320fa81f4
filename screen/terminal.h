#pragma once
// The console's devices on Linux: a terminal in raw mode with VT100 escapes and 24-bit colour,
// or, when standard output is no terminal, a plain stream of the characters shown.

#include <memory>

#include "screen/console.h"

namespace zelka {

struct ConsoleDevices {
  std::unique_ptr<ScreenDevice> screen;
  std::unique_ptr<Keyboard> keyboard;
};

// Chooses the devices for standard input and output. A terminal screen, once opened, is put
// back (alternate screen left, terminal mode restored with pending input kept, cursor shown)
// on SIGTERM, SIGHUP, SIGINT and SIGQUIT too.
ConsoleDevices OpenStandardConsole();

// The devices that OpenStandardConsole chooses among, on other descriptors. They never change
// the descriptor's mode and never close it.
// Output that is no terminal: the characters shown, in order, and one LF for each line end.
std::unique_ptr<ScreenDevice> MakeStreamScreen(int fd);
// Input that is a terminal already in raw mode; keys are waited for only when `interactive`.
std::unique_ptr<Keyboard> MakeTerminalKeyboard(int fd, bool interactive);
// Input that is no terminal: a script of typed lines, read no further than the line it needs.
std::unique_ptr<Keyboard> MakeScriptKeyboard(int fd);

}  // namespace zelka
