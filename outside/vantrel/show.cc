/*
 * Presents a finished BattleRecord in two ways. ShowAccount writes a plain text report to a
 * stream: the two sides, one line per round with the hardest blow, then the ending and the winner.
 * ShowPicture draws full-screen frames with ANSI escapes and 24-bit colour: a start frame, one
 * frame per recorded round and a closing frame. Each frame homes the cursor and overwrites the
 * last. Before drawing, ShowPicture installs SIGINT and SIGTERM handlers, so an interrupted
 * animation still shows the cursor again. WinnerLine and the closing frame read rounds.back(),
 * which needs at least one round; FightBattle always records one.
 */
#include "outside/vantrel/show.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <thread>

namespace vantrel {
namespace {

// The gap between account lines, skipped when `fast` is set.
constexpr auto kAccountPause = std::chrono::milliseconds(150);
// The whole animation stays within this, however many rounds are fought.
constexpr auto kPictureTime = std::chrono::milliseconds(2400);
// frameTime is min(400 ms, 2400 ms / (rounds + 2)): one round gives 800, capped to 400, and eight
// rounds give 240.
constexpr auto kLongestFrame = std::chrono::milliseconds(400);

constexpr int kHalfWidth = 39;  // two halves and a gap fill 79 columns
// 12 for the kind, a space, 3 for the count, a space and 22 bar cells make kHalfWidth's 39.
constexpr int kBarCells = 22;
// Resets attributes, shows the cursor and starts a fresh line; written at the normal end and from
// the signal handler.
constexpr char kGivenBack[] = "\x1b[0m\x1b[?25h\r\n";

struct Colour {
  int red;
  int green;
  int blue;
};
// Warm shades for the south, cold ones for the north, one per unit in turn.
constexpr std::array<std::array<Colour, 6>, 2> kUnitColours{{
    {{{230, 70, 50},
      {245, 150, 50},
      {210, 50, 120},
      {250, 200, 70},
      {190, 90, 40},
      {240, 110, 140}}},
    {{{50, 110, 235},
      {50, 190, 220},
      {120, 90, 235},
      {70, 220, 160},
      {40, 70, 170},
      {140, 170, 250}}},
}};
constexpr Colour kFallen{70, 70, 70};

// Indexed by kSouth and kNorth.
const char* const kSideWords[2] = {"south", "north"};

std::string Plural(int count, const std::string& one, const std::string& many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string SoldiersStanding(const std::vector<int>& standing, const std::vector<int>& start) {
  return std::to_string(TotalSoldiers(standing)) + " of " + std::to_string(TotalSoldiers(start)) +
         " soldiers standing";
}

// For a rout, the round count is the round it happened in, because FightBattle returns right after
// recording that round. kCoin leaves the switch for the final return.
std::string EndingLine(const std::array<const Army*, 2>& armies, const BattleRecord& record) {
  const std::string& winner = armies[record.winner]->displayName;
  const std::string& loser = armies[1 - record.winner]->displayName;
  std::string rounds = Plural(static_cast<int>(record.rounds.size()), "round", "rounds");
  switch (record.ending) {
    case Ending::kRout:
      return loser + " break and flee in round " + std::to_string(record.rounds.size()) + ".";
    case Ending::kStrongerForce:
      return "After " + rounds + " both armies still stand; " + winner +
             " hold the stronger force.";
    case Ending::kCoin:
      break;
  }
  return "After " + rounds + " both armies still stand, evenly matched; fortune favours " + winner +
         ".";
}

// The winner's count comes from the last recorded round.
std::string WinnerLine(const std::array<const Army*, 2>& armies, const BattleRecord& record) {
  const std::vector<int>& standing = record.rounds.back().standing[record.winner];
  return "Winner: " + Printable(armies[record.winner]->fileName) + " (" +
         armies[record.winner]->displayName + "), " +
         SoldiersStanding(standing, record.start[record.winner]) + ".";
}

void Pause(std::chrono::milliseconds length, bool fast) {
  if (!fast) std::this_thread::sleep_for(length);
}

// SGR 48;2;r;g;b sets a 24-bit background; 38;2 in Foreground does the same for the text.
std::string Background(Colour colour) {
  return "\x1b[48;2;" + std::to_string(colour.red) + ";" + std::to_string(colour.green) + ";" +
         std::to_string(colour.blue) + "m";
}

std::string Foreground(Colour colour) {
  return "\x1b[38;2;" + std::to_string(colour.red) + ";" + std::to_string(colour.green) + ";" +
         std::to_string(colour.blue) + "m";
}

// Pads with spaces or cuts to exactly `width` bytes, so both halves of a row line up.
std::string Fitted(std::string text, std::size_t width) {
  text.resize(width, ' ');
  return text;
}

// Never cuts; a count of at most 999 always fits width 3.
std::string RightAligned(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Rounds up, so any unit still standing shows at least one cell. For a largest unit of 999, 1
// soldier gives (22 + 998) / 999 = 1 cell and 500 give 12.
int CellsFor(int soldiers, int largestUnit) {
  return (soldiers * kBarCells + largestUnit - 1) / largestUnit;
}

// One half of a unit row: kind, soldiers standing and a bar in the unit's colour, the fallen
// part of the bar in grey.
std::string UnitCell(const Unit& unit, Colour colour, int standing, int start, int largestUnit) {
  int standingCells = CellsFor(standing, largestUnit);
  // The standing and fallen cells together span the unit's starting size, scaled to the largest
  // unit on either side.
  int fallenCells = CellsFor(start, largestUnit) - standingCells;
  std::string cell =
      Fitted(unit.kind, kMaxKindLength) + " " + RightAligned(std::to_string(standing), 3) + " ";
  cell += Background(colour) + std::string(standingCells, ' ');
  cell += Background(kFallen) + std::string(fallenCells, ' ') + "\x1b[0m";
  // Pads the rest of the bar so every cell is kBarCells wide.
  cell += std::string(kBarCells - standingCells - fallenCells, ' ');
  return cell;
}

std::string Frame(const std::array<const Army*, 2>& armies, const BattleRecord& record,
                  const std::array<std::vector<int>, 2>& standing, const std::string& caption) {
  // Starts at 1 so that CellsFor never divides by zero.
  int largestUnit = 1;
  std::size_t rows = 0;
  for (int side : {kSouth, kNorth}) {
    for (int count : record.start[side]) largestUnit = std::max(largestUnit, count);
    rows = std::max(rows, record.start[side].size());
  }
  // Homes the cursor without clearing. Each line ends with \x1b[K, which erases what a longer
  // earlier frame left there.
  std::string frame = "\x1b[H";
  auto line = [&frame](const std::string& left, const std::string& right) {
    frame += left + " " + right + "\x1b[0m\x1b[K\r\n";
  };
  std::array<std::string, 2> heading, file, totals;
  for (int side : {kSouth, kNorth}) {
    heading[side] = "\x1b[1m" + Foreground(kUnitColours[side][0]) +
                    Fitted(armies[side]->displayName, kHalfWidth) + "\x1b[0m";
    file[side] = Fitted(std::string(kSideWords[side]) + "  " + Printable(armies[side]->fileName),
                        kHalfWidth);
    totals[side] = Fitted(SoldiersStanding(standing[side], record.start[side]), kHalfWidth);
  }
  line(heading[kSouth], heading[kNorth]);
  line(file[kSouth], file[kNorth]);
  line(totals[kSouth], totals[kNorth]);
  line("", "");
  // Rows cover the larger army; the smaller side gets blank halves.
  for (std::size_t row = 0; row < rows; ++row) {
    std::array<std::string, 2> cells;
    for (int side : {kSouth, kNorth}) {
      if (row < record.start[side].size())
        cells[side] = UnitCell(armies[side]->units[row], kUnitColours[side][row % 6],
                               standing[side][row], record.start[side][row], largestUnit);
      else
        cells[side] = std::string(kHalfWidth, ' ');
    }
    line(cells[kSouth], cells[kNorth]);
  }
  line("", "");
  // For the closing frame the caption holds a line break of its own.
  frame += "\x1b[1m" + caption + "\x1b[0m\x1b[K\r\n";
  return frame;
}

// Loops over partial writes and gives up silently on the first error or zero-byte write.
void WriteAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t written = write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (written <= 0) return;  // a closed terminal: nothing left to show
    done += static_cast<std::size_t>(written);
  }
}

// SA_RESETHAND restores the default action before this runs, so raise() ends the process by the
// same signal.
extern "C" void GiveTerminalBack(int signal) {
  // Only write() is safe here; the handler is reset, so the raise ends the process as usual.
  ssize_t ignored = write(STDOUT_FILENO, kGivenBack, sizeof kGivenBack - 1);
  (void)ignored;
  raise(signal);
}

// Only SIGINT and SIGTERM are covered; the handlers stay installed after the picture ends.
void GuardTerminal() {
  struct sigaction action {};
  action.sa_handler = GiveTerminalBack;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

// Flushes after each line so that the pauses between rounds are visible as they happen.
void ShowAccount(std::ostream& out, const Army& south, const Army& north,
                 const BattleRecord& record, bool fast) {
  const std::array<const Army*, 2> armies{&south, &north};
  out << "Battle of " << south.displayName << " (" << Printable(south.fileName) << ") against "
      << north.displayName << " (" << Printable(north.fileName) << ").\n";
  for (int side : {kSouth, kNorth})
    out << (side == kSouth ? "South: " : "North: ") << armies[side]->displayName << ", "
        << Plural(TotalSoldiers(record.start[side]), "soldier", "soldiers") << " in "
        << Plural(static_cast<int>(armies[side]->units.size()), "unit", "units") << ".\n";
  out.flush();
  for (std::size_t round = 0; round < record.rounds.size(); ++round) {
    Pause(kAccountPause, fast);
    const RoundReport& report = record.rounds[round];
    out << "Round " << round + 1 << ": " << south.displayName << " lose " << report.lost[kSouth]
        << ", " << north.displayName << " lose " << report.lost[kNorth] << ".";
    if (report.hardest.side >= 0) {
      const Blow& blow = report.hardest;
      out << " Hardest blow: the " << armies[blow.side]->units[blow.unit].kind << " of "
          << armies[blow.side]->displayName << " cut down " << blow.kills << " "
          << armies[1 - blow.side]->units[blow.target].kind << ".";
    }
    out << "\n";
    out.flush();
  }
  out << EndingLine(armies, record) << "\n" << WinnerLine(armies, record) << "\n";
  out.flush();
}

void ShowPicture(const Army& south, const Army& north, const BattleRecord& record, bool fast) {
  const std::array<const Army*, 2> armies{&south, &north};
  GuardTerminal();
  // The two extra shares are for the start and closing frames.
  auto frameTime = std::min<std::chrono::milliseconds>(
      kLongestFrame, std::chrono::duration_cast<std::chrono::milliseconds>(kPictureTime) /
                         static_cast<int>(record.rounds.size() + 2));
  // Hide the cursor and start from a clear screen; each frame then overwrites the last.
  WriteAll("\x1b[?25l\x1b[2J");
  WriteAll(Frame(armies, record, record.start, "The armies take the field."));
  for (std::size_t round = 0; round < record.rounds.size(); ++round) {
    Pause(frameTime, fast);
    WriteAll(
        Frame(armies, record, record.rounds[round].standing,
              "Round " + std::to_string(round + 1) + " of at most " + std::to_string(kMaxRounds)));
  }
  Pause(frameTime, fast);
  WriteAll(Frame(armies, record, record.rounds.back().standing,
                 EndingLine(armies, record) + "\x1b[K\r\n" + WinnerLine(armies, record)));
  // Restores the cursor and attributes at the normal end.
  WriteAll(kGivenBack);
}

}  // namespace vantrel
