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

}  // namespace zelka
