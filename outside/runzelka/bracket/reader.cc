#include "outside/runzelka/bracket/reader.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <ostream>
#include <string_view>
#include <thread>
#include <tuple>

#include "outside/runzelka/files.h"
#include "outside/runzelka/text.h"

namespace runzelka {
namespace {

constexpr std::size_t kNameWidth = 12;
// The queue has 500 slots; no tournament can have taken in more armies.
constexpr std::size_t kMostArmies = 500;

const std::string kReportFile = "tstats.dat";
const std::string kQueueFile = "warlist.dat";
const std::string kTallyFile = "batstat.dat";

const std::vector<std::string> kHeader = {
    "Tournament Mode Battle Statistics",
    " ",
    "Round               South         Wins            North         Wins ",
    "-----------------   ------------------            ------------------",
};
constexpr std::string_view kRoundStart = "Battles won:        ";
constexpr std::string_view kVersus = "      vs      ";
constexpr std::string_view kWinnerStart = "The tournament winner is: ";
const std::string kEndDashes(68, '-');
constexpr std::size_t kRoundLineLength = 66;

// ---------------------------------------------------------------------------------------------
// Reading the files

[[noreturn]] void Unreadable(const std::string& why) { throw BracketError(why); }

std::string LineOf(const std::string& file, std::size_t index) {
  return file + " line " + std::to_string(index + 1);
}

// Every line of a file written with CR LF line ends. A last line without its line end was cut
// off while it was written.
std::vector<std::string> CrLfLines(const std::string& bytes, const std::string& file) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find("\r\n", start);
    if (end == std::string::npos) Unreadable(LineOf(file, lines.size()) + " has no line end");
    lines.push_back(bytes.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// A name as it may be shown anywhere: without its filling, control bytes and bytes beyond ASCII
// made visible as "?", so nothing from a file name can steer a terminal or break a page.
std::string Shown(const std::string& name) {
  std::string shown = Trimmed(name);
  for (char& c : shown) {
    auto code = static_cast<unsigned char>(c);
    if (code < 32 || code >= 127) c = '?';
  }
  return shown;
}

bool IsArmy(std::string_view text) { return text.find('.') != std::string_view::npos; }

struct RoundLine {
  std::size_t index = 0;  // in the report, from 0
  std::string south;
  std::string north;
  int southWins = 0;
  int northWins = 0;
  bool countsWhole = true;  // neither count can have been cut to its field
};

// A count in its 3-byte field: a sign (blank or minus), then one or two digits, then blanks.
// Two digits may be the start of a longer number that the field cut.
std::optional<int> WinsField(std::string_view field, bool& whole) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if ((field[0] != ' ' && field[0] != '-') || !digit(field[1])) return std::nullopt;
  if (field[2] != ' ' && !digit(field[2])) return std::nullopt;
  int value = field[1] - '0';
  if (digit(field[2])) {
    value = value * 10 + (field[2] - '0');
    whole = false;
  }
  return field[0] == '-' ? -value : value;
}

std::optional<RoundLine> ParseRoundLine(const std::string& line) {
  if (line.size() != kRoundLineLength || line.compare(0, kRoundStart.size(), kRoundStart) != 0 ||
      line[32] != ' ' || line.compare(36, kVersus.size(), kVersus) != 0 || line[62] != ' ')
    return std::nullopt;
  RoundLine round;
  round.south = line.substr(20, kNameWidth);
  round.north = line.substr(50, kNameWidth);
  auto south = WinsField(std::string_view(line).substr(33, 3), round.countsWhole);
  auto north = WinsField(std::string_view(line).substr(63, 3), round.countsWhole);
  if (!south || !north || !IsArmy(round.south) || !IsArmy(round.north)) return std::nullopt;
  round.southWins = *south;
  round.northWins = *north;
  return round;
}

struct Report {
  std::vector<RoundLine> rounds;
  std::vector<std::string> winners;  // the names of the end lines, without their filling
};

Report ParseReport(const std::string& bytes) {
  std::vector<std::string> lines = CrLfLines(bytes, kReportFile);
  // A start run replaces the report with its header; lines before the last header belong to
  // an earlier tournament.
  std::size_t first = 0;
  for (std::size_t i = 0; i + kHeader.size() <= lines.size(); ++i)
    if (std::equal(kHeader.begin(), kHeader.end(), lines.begin() + i)) first = i + kHeader.size();

  Report report;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (auto round = ParseRoundLine(lines[i])) {
      if (!report.winners.empty())
        Unreadable(LineOf(kReportFile, i) + " is a round line after the tournament's winner");
      round->index = i;
      report.rounds.push_back(*round);
    } else if (lines[i] == kEndDashes && i + 1 < lines.size() &&
               lines[i + 1].starts_with(kWinnerStart)) {
      report.winners.push_back(Trimmed(lines[i + 1].substr(kWinnerStart.size())));
      ++i;
    } else {
      Unreadable(LineOf(kReportFile, i) + " is not a round line");
    }
  }
  // A tournament of fewer than two armies ends in its start run, before any header: its end
  // lines follow the report of the tournament before it, whose winner was another army.
  if (!report.winners.empty() &&
      std::any_of(report.winners.begin(), report.winners.end(),
                  [&](const std::string& winner) { return winner != report.winners.back(); })) {
    report.rounds.clear();
    report.winners = {report.winners.back()};
  }
  return report;
}

std::vector<std::string> ParseQueue(const std::string& bytes) {
  std::vector<std::string> lines = CrLfLines(bytes, kQueueFile);
  std::vector<std::string> queue;
  for (std::size_t i = 0; i < lines.size() && IsArmy(lines[i]); ++i) {
    if (lines[i].size() != kNameWidth)
      Unreadable(LineOf(kQueueFile, i) + " is not a 12-byte army name");
    queue.push_back(lines[i]);
  }
  return queue;
}

std::optional<int> WholeNumber(const std::string& line) {
  std::string text = Trimmed(line);
  std::size_t digits = text.starts_with('-') ? 1 : 0;
  if (text.size() == digits || text.size() - digits > 6) return std::nullopt;
  for (std::size_t i = digits; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  return std::stoi(text);
}

std::pair<int, int> ParseTally(const std::optional<std::string>& bytes) {
  if (!bytes) Unreadable(kTallyFile + " is missing");
  std::vector<std::string> lines = CrLfLines(*bytes, kTallyFile);
  std::optional<int> south, north;
  if (lines.size() >= 2) {
    south = WholeNumber(lines[0]);
    north = WholeNumber(lines[1]);
  }
  if (!south || !north) Unreadable(kTallyFile + " does not hold the two counts of the round");
  return {*south, *north};
}

std::string Plural(std::size_t count, const std::string& singular, const std::string& plural) {
  return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

}  // namespace

Bracket ReadBracket(const TournamentBytes& files) {
  if (!files.report) Unreadable(kReportFile + " is missing: no tournament was started here");
  if (!files.queue) Unreadable(kQueueFile + " is missing");
  Report report = ParseReport(*files.report);
  std::vector<std::string> queue = ParseQueue(*files.queue);

  const std::size_t played = report.rounds.size();
  const std::size_t armies = played + queue.size();
  if (armies > kMostArmies)
    Unreadable("tstats.dat and warlist.dat make " + std::to_string(armies) +
               " armies, more than a tournament holds");
  if (queue.empty() && played > 0)
    Unreadable(kQueueFile + " holds no army, but " + kReportFile + " has " +
               Plural(played, "round line", "round lines"));

  // Every army in the order it reached the front of the queue: first those the round lines
  // name, then the queue as it stands.
  std::vector<std::string> order;
  for (const RoundLine& round : report.rounds) {
    order.push_back(round.south);
    order.push_back(round.north);
  }
  order.insert(order.end(), queue.begin(), queue.end());

  Bracket bracket;
  bracket.armies.assign(order.begin(), order.begin() + static_cast<long>(armies));
  bracket.played = static_cast<int>(played);
  bracket.over = queue.size() <= 1;
  if (queue.size() == 1) bracket.champion = queue.front();

  // An entrant reaches the front at `position`: the first queue, then the winners by round.
  auto entrant = [&](std::size_t position) {
    Entrant e;
    if (position >= armies) e.fromRound = static_cast<int>(position - armies + 1);
    if (position < order.size()) e.army = order[position];
    return e;
  };
  for (std::size_t number = 1; number < armies; ++number) {
    BracketRound round;
    round.number = static_cast<int>(number);
    round.south = entrant(2 * number - 2);
    round.north = entrant(2 * number - 1);
    if (number <= played) {
      const RoundLine& line = report.rounds[number - 1];
      const std::string& winner = order[armies + number - 1];
      if (winner != line.south && winner != line.north)
        Unreadable(LineOf(kReportFile, line.index) + " does not fit " + kQueueFile + ": " +
                   Shown(winner) + " went on in the queue where a winner of " + Shown(line.south) +
                   " and " + Shown(line.north) + " belongs");
      round.state = RoundState::kPlayed;
      round.southWins = line.southWins;
      round.northWins = line.northWins;
      round.southWon = winner == line.south;
      bool southAhead = line.southWins > line.northWins;
      if (line.countsWhole && line.southWins != line.northWins && southAhead != round.southWon)
        Unreadable(LineOf(kReportFile, line.index) + " does not fit " + kQueueFile + ": " +
                   Shown(southAhead ? line.south : line.north) + " won more battles, but " +
                   Shown(winner) + " went on");
    } else if (number == played + 1) {
      round.state = RoundState::kFighting;
      std::tie(round.southWins, round.northWins) = ParseTally(files.tally);
    }
    bracket.rounds.push_back(round);
  }

  if (!report.winners.empty()) {
    const std::string& named = report.winners.back();
    if (!bracket.over)
      Unreadable(kReportFile + " names " + Shown(named) + " as the winner, but " + kQueueFile +
                 " still holds " + std::to_string(queue.size()) + " armies");
    if (named != Trimmed(bracket.champion))
      Unreadable(kReportFile + " names " + (named.empty() ? "no army" : Shown(named)) +
                 " as the winner, but " + kQueueFile + " holds " +
                 (queue.empty() ? "no army" : Shown(queue.front())));
  }
  return bracket;
}

TournamentBytes ReadTournamentFiles(const std::string& dir) {
  return {ReadWholeFile(dir + "/" + kReportFile), ReadWholeFile(dir + "/" + kQueueFile),
          ReadWholeFile(dir + "/" + kTallyFile)};
}

// ---------------------------------------------------------------------------------------------
// Words shared by the text and the page

bool Known(const Entrant& entrant) { return !entrant.army.empty(); }

std::string EntrantName(const Entrant& entrant) {
  if (Known(entrant)) return Shown(entrant.army);
  return "winner of round " + std::to_string(entrant.fromRound);
}

// A known army in a round to come whose opponent is still to be decided.
bool Waits(const BracketRound& round, const Entrant& entrant, const Entrant& opponent) {
  return round.state == RoundState::kToCome && Known(entrant) && !Known(opponent);
}

std::string Tally(const BracketRound& round) {
  return std::to_string(round.southWins) + " - " + std::to_string(round.northWins);
}

std::string Summary(const Bracket& bracket) {
  std::size_t armies = bracket.armies.size();
  if (armies == 0) return "No army took part in this tournament.";
  if (armies == 1) return "1 army: the tournament is over without a round.";
  std::string summary = std::to_string(armies) + " armies, " +
                        Plural(bracket.rounds.size(), "round", "rounds") + ": ";
  if (bracket.over) return summary + "the tournament is over.";
  return summary + std::to_string(bracket.played) + " played, round " +
         std::to_string(bracket.played + 1) + " under way.";
}

std::string ChampionName(const Bracket& bracket) {
  if (bracket.over) return Shown(bracket.champion);
  return "winner of round " + std::to_string(bracket.rounds.size());
}

// The rounds whose winners meet in `round`, south side first.
std::vector<int> Feeders(const BracketRound& round) {
  std::vector<int> feeders;
  for (const Entrant* entrant : {&round.south, &round.north})
    if (entrant->fromRound > 0) feeders.push_back(entrant->fromRound);
  return feeders;
}

// ---------------------------------------------------------------------------------------------
// The files of a directory

namespace {

bool SameBytes(const TournamentBytes& a, const TournamentBytes& b) {
  return a.report == b.report && a.queue == b.queue && a.tally == b.tally;
}

// The bracket of the files in `dir`, or nothing and the reason in `problem`. A running
// tournament replaces its files one after the other, so files that do not fit together are read
// again while they keep changing.
std::optional<Bracket> SettledBracket(const std::string& dir, std::string& problem) {
  if (!std::filesystem::is_directory(dir)) {
    problem = "there is no such directory";
    return std::nullopt;
  }
  TournamentBytes files = ReadTournamentFiles(dir);
  for (int attempt = 0;; ++attempt) {
    try {
      return ReadBracket(files);
    } catch (const BracketError& error) {
      problem = error.what();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    TournamentBytes again = ReadTournamentFiles(dir);
    if (attempt == 5 || SameBytes(again, files)) return std::nullopt;
    files = std::move(again);
  }
}

}  // namespace

int PrintBracket(const std::string& dir, std::ostream& out, std::ostream& err,
                 const std::function<std::string(const Bracket&)>& draw) {
  std::string problem;
  try {
    if (std::optional<Bracket> bracket = SettledBracket(dir, problem)) {
      out << draw(*bracket);
      out.flush();
      return 0;
    }
  } catch (const FileError& error) {
    problem = error.what();
  }
  err << Printable("runzelka: cannot show " + dir + " as a bracket: " + problem) << "\n";
  return 1;
}

}  // namespace runzelka
