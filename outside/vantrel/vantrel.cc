// vantrel: fights one battle between two army files and leaves the winner's file name in
// results.dat for the tournament program.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outside/vantrel/army.h"
#include "outside/vantrel/battle.h"
#include "outside/vantrel/show.h"

namespace vantrel {
namespace {

enum class Mode { kPicture, kAccount, kSilent };

struct Command {
  std::string southFile;
  std::string northFile;
  Mode mode = Mode::kAccount;
};

constexpr char kUsage[] =
    "usage: vantrel SOUTH.WAR NORTH.WAR 0 MODE 1\n"
    "  MODE 0 draws the battle, 2 shows nothing, any other number writes an account.\n"
    "  A negative MODE comes glued to the 0, as in: vantrel SOUTH.WAR NORTH.WAR 0-1 1\n"
    "  vantrel --version prints the version.\n";

constexpr char kResultsFile[] = "results.dat";

// Moves `at` past the digits there and tells how many there were.
std::size_t SkipDigits(std::string_view text, std::size_t& at) {
  std::size_t start = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  return at - start;
}

// The tournament program's text of a number: digits with at most one period, and an optional
// exponent, as in 2, 2.5, .5 or 1E+07.
std::optional<double> UnsignedNumber(std::string_view text) {
  std::size_t at = 0;
  std::size_t digits = SkipDigits(text, at);
  if (at < text.size() && text[at] == '.') digits += SkipDigits(text, ++at);
  if (digits == 0) return std::nullopt;
  if (at < text.size() && (text[at] == 'E' || text[at] == 'e')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (SkipDigits(text, at) == 0) return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  return std::strtod(std::string(text).c_str(), nullptr);
}

Mode ModeFor(double number) {
  if (number == 0) return Mode::kPicture;
  if (number == 2) return Mode::kSilent;
  return Mode::kAccount;
}

std::string Quoted(const std::string& word) { return "\"" + Printable(word) + "\""; }

std::optional<Command> ParseCommand(const std::vector<std::string>& words, std::string& fault) {
  // The tournament program writes "0" and the mode number as one text, so a negative mode
  // arrives glued to the "0" and the line has four words instead of five.
  bool glued = words.size() == 4 && words[2].starts_with("0-");
  if (!glued && words.size() != 5) {
    fault = "expected 5 words after vantrel, found " + std::to_string(words.size());
    return std::nullopt;
  }
  Command command{words[0], words[1]};
  const std::string& last = words.back();
  std::optional<double> number;
  if (glued) {
    const std::string& joined = words[2];
    number = UnsignedNumber(std::string_view(joined).substr(2));
    if (!number) {
      fault = "the mode after \"0-\" must be a number, not " + Quoted(joined.substr(2));
      return std::nullopt;
    }
    *number = -*number;
  } else {
    if (words[2] != "0") {
      fault = "the third word must be \"0\", not " + Quoted(words[2]);
      return std::nullopt;
    }
    std::string_view modeText = words[3];
    bool negative = modeText.starts_with("-");
    if (negative) modeText.remove_prefix(1);
    number = UnsignedNumber(modeText);
    if (!number) {
      fault = "the mode must be a number such as 0, 1, 2 or 2.5, not " + Quoted(words[3]);
      return std::nullopt;
    }
    if (negative) *number = -*number;
  }
  if (last != "1") {
    fault = "the last word must be \"1\", not " + Quoted(last);
    return std::nullopt;
  }
  command.mode = ModeFor(*number);
  return command;
}

std::optional<std::string> ReadIfPresent(const char* name) {
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  std::optional<std::string> bytes;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    bytes.emplace();
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
      if (got > 0) bytes->append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return bytes;
}

// Each piece goes in with its length, so that no two different sets of pieces hash alike.
std::uint64_t MixIn(std::uint64_t hash, std::optional<std::string_view> piece) {
  if (!piece) return HashBytes(hash, "-");
  hash = HashBytes(hash, "+" + std::to_string(piece->size()) + ":");
  return HashBytes(hash, *piece);
}

std::optional<std::string_view> Environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// With VANTREL_SEED the battle depends only on the seed, the two armies and the tournament's
// position, so a battle fought again after a crash ends as before, while the next battle of
// the same pair finds other tournament files and may end otherwise.
Rng BattleRng(const Army& south, const Army& north) {
  std::optional<std::string_view> seed = Environment("VANTREL_SEED");
  std::string clockSeed;
  if (!seed || seed->empty()) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    clockSeed = std::to_string(now.tv_sec) + "." + std::to_string(now.tv_nsec) + "." +
                std::to_string(getpid());
    seed = clockSeed;
  }
  std::uint64_t hash = MixIn(kHashStart, seed);
  for (const Army* army : {&south, &north}) {
    hash = MixIn(hash, army->fileName);
    hash = MixIn(hash, army->bytes);
  }
  for (const char* positionFile : {"tround.dat", "batstat.dat"}) {
    std::optional<std::string> bytes = ReadIfPresent(positionFile);
    hash = MixIn(hash, bytes ? std::optional<std::string_view>(*bytes) : std::nullopt);
  }
  hash = MixIn(hash, Environment("VANTREL_BATTLE"));
  return Rng{hash};
}

std::string ResultsContent(const Army& south, const Army& north, const BattleRecord& record) {
  const Army& winner = record.winner == kSouth ? south : north;
  const RoundReport& last = record.rounds.back();
  static const char* const kEndings[] = {"rout", "stronger force", "fortune"};
  // The tournament program reads the first line only, up to a comma: the winner's file name.
  std::string content = winner.fileName + "\r\n";
  content += "winner: " + winner.displayName + "\r\n";
  content += "south: " + south.displayName + ", " +
             std::to_string(TotalSoldiers(last.standing[kSouth])) + " of " +
             std::to_string(TotalSoldiers(record.start[kSouth])) + " standing\r\n";
  content += "north: " + north.displayName + ", " +
             std::to_string(TotalSoldiers(last.standing[kNorth])) + " of " +
             std::to_string(TotalSoldiers(record.start[kNorth])) + " standing\r\n";
  content += "rounds: " + std::to_string(record.rounds.size()) + "\r\n";
  content += std::string("ending: ") + kEndings[static_cast<int>(record.ending)] + "\r\n";
  return content;
}

// Written beside its final name and renamed over it, so a battle killed at any moment leaves
// either the old results.dat or the whole new one.
bool WriteResults(const std::string& content, std::string& fault) {
  char temporary[] = "results.dat.XXXXXX";
  int fd = mkostemp(temporary, O_CLOEXEC);
  if (fd < 0) {
    fault = std::string("cannot create a file beside results.dat: ") + std::strerror(errno);
    return false;
  }
  // mkostemp makes the file private; give it the rights of an ordinary new file.
  mode_t mask = umask(0);
  umask(mask);
  bool written = fchmod(fd, 0666 & ~mask) == 0;
  std::size_t done = 0;
  while (written && done < content.size()) {
    ssize_t count = write(fd, content.data() + done, content.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0)
      written = false;
    else
      done += static_cast<std::size_t>(count);
  }
  written = close(fd) == 0 && written;
  written = written && rename(temporary, kResultsFile) == 0;
  if (!written) {
    fault = std::string("cannot write results.dat: ") + std::strerror(errno);
    unlink(temporary);
  }
  return written;
}

int Run(const std::vector<std::string>& words) {
  if (words.size() == 1 && words[0] == "--version") {
    std::cout << "vantrel " ZELKA_VERSION "\n";
    return std::cout.flush() ? 0 : 1;
  }
  std::string fault;
  std::optional<Command> command = ParseCommand(words, fault);
  if (!command) {
    std::cerr << "vantrel: " << fault << "\n" << kUsage;
    return 2;
  }
  std::optional<Army> south = LoadArmy(command->southFile, fault);
  std::optional<Army> north = south ? LoadArmy(command->northFile, fault) : std::nullopt;
  if (!south || !north) {
    std::cerr << "vantrel: " << fault << "\n";
    return 1;
  }
  Rng rng = BattleRng(*south, *north);
  BattleRecord record = FightBattle(*south, *north, rng);

  std::optional<std::string_view> fastSwitch = Environment("VANTREL_FAST");
  bool fast = fastSwitch && *fastSwitch == "1";
  if (command->mode == Mode::kPicture && isatty(STDOUT_FILENO))
    ShowPicture(*south, *north, record, fast);
  else if (command->mode != Mode::kSilent)
    ShowAccount(std::cout, *south, *north, record, fast);

  if (!WriteResults(ResultsContent(*south, *north, record), fault)) {
    std::cerr << "vantrel: " << fault << "\n";
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  return vantrel::Run(std::vector<std::string>(argv + 1, argv + argc));
}
