// ZELKA: moves a knock-out tournament of army files on by one step per run.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/run.h"
#include "screen/terminal.h"

int main(int argc, char** argv) {
  zelka::RealDisk disk;
  zelka::ConsoleDevices devices = zelka::OpenStandardConsole();
  const char* noPause = std::getenv("ZELKA_NO_PAUSE");
  zelka::Console console(*devices.screen, *devices.keyboard,
                         noPause != nullptr && std::strcmp(noPause, "1") == 0);
  zelka::RunContext run(disk, console);
  std::string failureReport;
  int status = zelka::RunZelka(run, std::vector<std::string>(argv + 1, argv + argc), failureReport);
  std::fputs(failureReport.c_str(), stderr);
  return status;
}
