/*
 * Turns the files of a queue tournament into a bracket and shows it as text or as an HTML page.
 * ReadTournamentFiles reads the report of rounds, the queue and the tally of the round under way.
 * ReadBracket parses these, checks that they agree, and rebuilds every round from the order in
 * which armies reached the front of the queue, marking each round played, under way or to come.
 * BracketText walks that bracket from the final down as an indented tree, and BracketPage draws it
 * as SVG boxes linked to the rounds they feed. ShowBracket rereads files that keep changing,
 * WriteBracketPage reads them once, and every disagreement is thrown as a BracketError naming the
 * file and, where it has one, the line.
 */
#include "outside/runzelka/bracket.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string_view>
#include <thread>
#include <tuple>

#include "outside/runzelka/files.h"
#include "outside/runzelka/text.h"

namespace runzelka {
namespace {

// Army names fill fixed 12-byte fields, both in the queue lines and at bytes 20 and 50 of a round
// line.
constexpr std::size_t kNameWidth = 12;
// The queue has 500 slots; no tournament can have taken in more armies.
constexpr std::size_t kMostArmies = 500;

// The report of rounds, the queue of armies, the two counts of the round under way, and the page
// this code writes, all inside the tournament directory.
const std::string kReportFile = "tstats.dat";
const std::string kQueueFile = "warlist.dat";
const std::string kTallyFile = "batstat.dat";
const std::string kPageFile = "bracket.html";

// The four lines a start run writes at the top of the report; ParseReport looks for the last place
// where all four appear in a row.
const std::vector<std::string> kHeader = {
    "Tournament Mode Battle Statistics",
    " ",
    "Round               South         Wins            North         Wins ",
    "-----------------   ------------------            ------------------",
};
// A round line is exactly 66 bytes: this 20-byte prefix, south's name at 20, a blank at 32,
// south's 3-byte count at 33, kVersus at 36, north's name at 50, a blank at 62 and north's count
// at 63.
constexpr std::string_view kRoundStart = "Battles won:        ";
constexpr std::string_view kVersus = "      vs      ";
constexpr std::string_view kWinnerStart = "The tournament winner is: ";
// A tournament's end is this line of 68 dashes followed by a line starting with kWinnerStart.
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
  // Empty input gives no lines, and a lone LF stays inside its line because only the pair CR LF
  // splits.
  while (start < bytes.size()) {
    std::size_t end = bytes.find("\r\n", start);
    // Trailing bytes without CR LF stop the whole read instead of being dropped, so a file caught
    // while it is written is reported as unreadable.
    if (end == std::string::npos) Unreadable(LineOf(file, lines.size()) + " has no line end");
    lines.push_back(bytes.substr(start, end - start));
    // Skips both bytes of the line end.
    start = end + 2;
  }
  return lines;
}

// A name as it may be shown anywhere: without its filling, control bytes and bytes beyond ASCII
// made visible as "?", so nothing from a file name can steer a terminal or break a page.
std::string Shown(const std::string& name) {
  std::string shown = Trimmed(name);
  for (char& c : shown) {
    // The cast to unsigned char keeps bytes above 127 from turning negative, so they land in the
    // code >= 127 branch.
    auto code = static_cast<unsigned char>(c);
    if (code < 32 || code >= 127) c = '?';
  }
  return shown;
}

// Army names are told apart from other lines by holding a dot: ParseQueue stops at the first line
// without one, and a round line needs one in each name field.
bool IsArmy(std::string_view text) { return text.find('.') != std::string_view::npos; }

// One parsed round line of the report; index keeps its place so errors found later, when rounds
// are matched against the queue, can still name the line.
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
  // The first byte must be a blank or a minus and the second a digit; for example ' 7 ' gives 7
  // and '-3 ' gives -3.
  if ((field[0] != ' ' && field[0] != '-') || !digit(field[1])) return std::nullopt;
  if (field[2] != ' ' && !digit(field[2])) return std::nullopt;
  int value = field[1] - '0';
  // A second digit, as in ' 12', may be the start of '123' cut to the field, so whole is cleared;
  // the caller passes one flag for both counts, so either cut count clears it.
  if (digit(field[2])) {
    value = value * 10 + (field[2] - '0');
    whole = false;
  }
  return field[0] == '-' ? -value : value;
}

std::optional<RoundLine> ParseRoundLine(const std::string& line) {
  // The fixed bytes around the fields are checked first, so a line of another shape, such as a
  // header or dash line, is turned away before its fields are read.
  if (line.size() != kRoundLineLength || line.compare(0, kRoundStart.size(), kRoundStart) != 0 ||
      line[32] != ' ' || line.compare(36, kVersus.size(), kVersus) != 0 || line[62] != ' ')
    return std::nullopt;
  RoundLine round;
  round.south = line.substr(20, kNameWidth);
  round.north = line.substr(50, kNameWidth);
  auto south = WinsField(std::string_view(line).substr(33, 3), round.countsWhole);
  auto north = WinsField(std::string_view(line).substr(63, 3), round.countsWhole);
  // Both counts must parse and both names must hold a dot; otherwise this is not a round line and
  // ParseReport decides what else it may be.
  if (!south || !north || !IsArmy(round.south) || !IsArmy(round.north)) return std::nullopt;
  round.southWins = *south;
  round.northWins = *north;
  return round;
}

// What ParseReport keeps of the current tournament: its round lines in order and the winner name
// of every end-line pair.
struct Report {
  std::vector<RoundLine> rounds;
  std::vector<std::string> winners;  // the names of the end lines, without their filling
};

Report ParseReport(const std::string& bytes) {
  std::vector<std::string> lines = CrLfLines(bytes, kReportFile);
  // A start run replaces the report with its header; lines before the last header belong to
  // an earlier tournament.
  std::size_t first = 0;
  // The scan keeps the last match, so first ends just past the last header; with no header every
  // line is read from 0.
  for (std::size_t i = 0; i + kHeader.size() <= lines.size(); ++i)
    if (std::equal(kHeader.begin(), kHeader.end(), lines.begin() + i)) first = i + kHeader.size();

  Report report;
  // Each line after the header is a round line or the first of a dash-line and winner-line pair;
  // anything else, including a dash line with no winner line after it, stops the read.
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (auto round = ParseRoundLine(lines[i])) {
      if (!report.winners.empty())
        Unreadable(LineOf(kReportFile, i) + " is a round line after the tournament's winner");
      round->index = i;
      report.rounds.push_back(*round);
    } else if (lines[i] == kEndDashes && i + 1 < lines.size() &&
               lines[i + 1].starts_with(kWinnerStart)) {
      report.winners.push_back(Trimmed(lines[i + 1].substr(kWinnerStart.size())));
      // Skips the winner line just taken.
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
    // Only the last end lines speak for this tournament, and the round lines belong to the one
    // before, so they are dropped; winners 'a.x' then 'b.y' leave only 'b.y' and no rounds. When
    // all winners agree, rounds and winners are kept as read.
    report.rounds.clear();
    report.winners = {report.winners.back()};
  }
  return report;
}

std::vector<std::string> ParseQueue(const std::string& bytes) {
  std::vector<std::string> lines = CrLfLines(bytes, kQueueFile);
  std::vector<std::string> queue;
  // Reading stops without complaint at the first line without a dot, so anything after the armies
  // is ignored; each army line must be the full 12-byte field, filling included, since ReadBracket
  // compares these bytes with round-line names.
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
  // An optional minus and then one to six digits, so std::stoi can neither overflow nor throw; an
  // empty line or a lone '-' gives nothing.
  if (text.size() == digits || text.size() - digits > 6) return std::nullopt;
  for (std::size_t i = digits; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  return std::stoi(text);
}

std::pair<int, int> ParseTally(const std::optional<std::string>& bytes) {
  if (!bytes) Unreadable(kTallyFile + " is missing");
  std::vector<std::string> lines = CrLfLines(*bytes, kTallyFile);
  std::optional<int> south, north;
  // Fewer than two lines leaves both counts empty, which is reported just like a count that is not
  // a number.
  if (lines.size() >= 2) {
    south = WholeNumber(lines[0]);
    north = WholeNumber(lines[1]);
  }
  if (!south || !north) Unreadable(kTallyFile + " does not hold the two counts of the round");
  return {*south, *north};
}

// Plural(1, ...) gives '1 round', Plural(3, ...) gives '3 rounds'.
std::string Plural(std::size_t count, const std::string& singular, const std::string& plural) {
  return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

// ---------------------------------------------------------------------------------------------
// Words shared by the text and the page

bool Known(const Entrant& entrant) { return !entrant.army.empty(); }

// An entrant not yet known is named by the round it will come from, for example 'winner of round
// 2'.
std::string EntrantName(const Entrant& entrant) {
  if (Known(entrant)) return Shown(entrant.army);
  return "winner of round " + std::to_string(entrant.fromRound);
}

// A known army in a round to come whose opponent is still to be decided.
bool Waits(const BracketRound& round, const Entrant& entrant, const Entrant& opponent) {
  // Only a known army facing an unknown opponent in a round to come is waiting; a round with both
  // sides known, or both unknown, has no waiting army.
  return round.state == RoundState::kToCome && Known(entrant) && !Known(opponent);
}

std::string Tally(const BracketRound& round) {
  return std::to_string(round.southWins) + " - " + std::to_string(round.northWins);
}

std::string Summary(const Bracket& bracket) {
  std::size_t armies = bracket.armies.size();
  if (armies == 0) return "No army took part in this tournament.";
  if (armies == 1) return "1 army: the tournament is over without a round.";
  // For example, 4 armies with 1 round played give '4 armies, 3 rounds: 1 played, round 2 under
  // way.'
  std::string summary = std::to_string(armies) + " armies, " +
                        Plural(bracket.rounds.size(), "round", "rounds") + ": ";
  if (bracket.over) return summary + "the tournament is over.";
  return summary + std::to_string(bracket.played) + " played, round " +
         std::to_string(bracket.played + 1) + " under way.";
}

// Before the end the champion is whoever wins the last round, the final.
std::string ChampionName(const Bracket& bracket) {
  if (bracket.over) return Shown(bracket.champion);
  return "winner of round " + std::to_string(bracket.rounds.size());
}

// The rounds whose winners meet in `round`, south side first.
std::vector<int> Feeders(const BracketRound& round) {
  // Rounds are numbered from 1, so only a positive fromRound names a feeding round; an army from
  // the first queue adds nothing.
  std::vector<int> feeders;
  for (const Entrant* entrant : {&round.south, &round.north})
    if (entrant->fromRound > 0) feeders.push_back(entrant->fromRound);
  return feeders;
}

// ---------------------------------------------------------------------------------------------
// Text

struct TextStyle {
  // branch comes before a round with a sibling after it and lastBranch before the last one; pipe
  // or gap carries the parent's line down past a subtree or leaves blank space. The other fields
  // are colour prefixes that reset closes.
  std::string_view branch, lastBranch, pipe, gap;
  std::string_view winner, loser, fighting, waiting, pending, champion, lines, reset;
};

// ASCII tree pieces and no colours, so Painted adds nothing and no escape byte is written.
constexpr TextStyle kPlainStyle = {"|- ", "`- ", "|  ", "   ", "", "", "", "", "", "", "", ""};
// Box-drawing characters and ANSI escape sequences for a terminal.
constexpr TextStyle kTerminalStyle = {"\u251c\u2500 ", "\u2514\u2500 ", "\u2502  ", "   ",
                                      "\x1b[1;32m", "\x1b[2m", "\x1b[1;33m", "\x1b[36m",
                                      "\x1b[2;3m", "\x1b[1;33m", "\x1b[2m", "\x1b[0m"};

std::string Painted(std::string_view colour, const std::string& text, const TextStyle& style) {
  // An empty colour returns the text as it is, so the plain style never writes a reset either.
  if (colour.empty()) return text;
  return std::string(colour) + text + std::string(style.reset);
}

std::string EntrantText(const BracketRound& round, const Entrant& entrant, const Entrant& opponent,
                        bool south, const TextStyle& style) {
  std::string name = EntrantName(entrant);
  if (!Known(entrant)) return Painted(style.pending, name, style);
  // In a played round the name is coloured by whether its side won: southWon == south holds for
  // the winner on either side.
  if (round.state == RoundState::kPlayed)
    return Painted(round.southWon == south ? style.winner : style.loser, name, style);
  if (Waits(round, entrant, opponent)) return name + " " + Painted(style.waiting, "(waiting)", style);
  return name;
}

std::string RoundText(const BracketRound& round, const TextStyle& style) {
  std::string south = EntrantText(round, round.south, round.north, true, style);
  std::string north = EntrantText(round, round.north, round.south, false, style);
  std::string text = "Round " + std::to_string(round.number) + ": ";
  // Played and under-way rounds return here with their counts; a round to come falls through to
  // 'vs' and shows no counts.
  switch (round.state) {
    case RoundState::kPlayed:
      return text + south + " " + Tally(round) + " " + north + ", won by " +
             Painted(style.winner, EntrantName(round.southWon ? round.south : round.north), style);
    case RoundState::kFighting:
      return text + south + " " + Painted(style.fighting, Tally(round), style) + " " + north +
             ", " + Painted(style.fighting, "under way", style);
    case RoundState::kToCome:
      break;
  }
  text += south + " vs " + north;
  // ', to come' is added only when both armies are known; otherwise the waiting mark or the round
  // name already tells the state.
  if (Known(round.south) && Known(round.north)) text += ", to come";
  return text;
}

void AppendRoundTree(const Bracket& bracket, int number, const std::string& prefix, bool last,
                     const TextStyle& style, std::string& text) {
  // Walks from a round to the rounds that feed it, depth first and south first, so the final
  // prints at the top and first-queue rounds at the leaves.
  const BracketRound& round = bracket.rounds[number - 1];
  text += Painted(style.lines, prefix + std::string(last ? style.lastBranch : style.branch), style);
  text += RoundText(round, style) + "\n";
  // Nothing more hangs below a last branch at this level, so its children get a blank indent;
  // otherwise a pipe keeps the parent's line going down to the next sibling.
  std::string inner = prefix + std::string(last ? style.gap : style.pipe);
  std::vector<int> feeders = Feeders(round);
  for (std::size_t i = 0; i < feeders.size(); ++i)
    AppendRoundTree(bracket, feeders[i], inner, i + 1 == feeders.size(), style, text);
}

// ---------------------------------------------------------------------------------------------
// Page

std::string Escaped(const std::string& text) {
  // Covers the five characters that are special in HTML text and quoted attributes, so the same
  // output can go in either.
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

constexpr int kMargin = 16;
constexpr int kLabelHeight = 18;
constexpr int kRowHeight = 24;
constexpr int kBoxWidth = 236;
constexpr int kColumnGap = 52;
// A column is one box plus the gap where links bend: 236 + 52 = 288 pixels.
constexpr int kColumnWidth = kBoxWidth + kColumnGap;
// A round is a label over two entrant rows: 18 + 2 * 24 = 66 pixels.
constexpr int kRoundHeight = kLabelHeight + 2 * kRowHeight;
// Rows of first-queue rounds sit 66 + 22 = 88 pixels apart.
constexpr int kRowPitch = kRoundHeight + 22;
constexpr int kReloadSeconds = 5;

// The group's class (played, fighting, tocome or champion) selects the variants of label and box.
constexpr std::string_view kSvgStyle = R"(
.label{font-family:sans-serif;font-size:12px;fill:#555}
.fighting .label{fill:#b35900;font-weight:bold}
.champion .label{fill:#8a6d00;font-weight:bold}
.box{fill:#fff;stroke:#8c8c8c;stroke-width:1}
.tocome .box{fill:#fafafa;stroke-dasharray:5 3}
.fighting .box{stroke:#e67e00;stroke-width:3}
.champion .box{fill:#fff6cc;stroke:#c9a400;stroke-width:3}
.won{fill:#ddf2dd}
.mark{fill:#2e8b2e}
.name{font-family:monospace;font-size:14px;fill:#222}
.winner{font-weight:bold}
.loser{fill:#8c8c8c}
.pending{fill:#9a9a9a;font-style:italic}
.wins{font-family:monospace;font-size:14px;font-weight:bold;fill:#222;text-anchor:end}
.waiting{font-family:sans-serif;font-size:12px;font-style:italic;fill:#1f6fb2;text-anchor:end}
.link{fill:none;stroke:#a6a6a6;stroke-width:1.5}
)";

// Where a round is drawn: its column from the left and its top in pixels, both before the margin
// is added.
struct Spot {
  int column = 0;
  int top = 0;
};

// Rounds whose armies both come from the first queue get rows of their own, in the order the
// tree is walked; every later round sits between the rounds it is fed by, one column right.
struct Layout {
  std::vector<Spot> spots;  // by round number - 1
  // The number of first-queue rounds placed so far, which is also the next free row.
  int rows = 0;
  // One more than the rightmost column used so far.
  int columns = 0;
};

void PlaceRound(const Bracket& bracket, int number, Layout& layout) {
  std::vector<int> feeders = Feeders(bracket.rounds[number - 1]);
  Spot& spot = layout.spots[number - 1];
  // A round with no feeders takes the next free row in column 0; since feeders are placed first,
  // rows are handed out in the order the tree is walked.
  if (feeders.empty()) {
    spot = {0, layout.rows++ * kRowPitch};
  } else {
    int column = 0, top = 0;
    // A fed round goes one column right of its farthest feeder and halfway between their tops:
    // feeders at tops 0 and 88 put it at 44, and a single feeder leaves it level with that feeder.
    for (int feeder : feeders) {
      PlaceRound(bracket, feeder, layout);
      column = std::max(column, layout.spots[feeder - 1].column + 1);
      top += layout.spots[feeder - 1].top;
    }
    spot = {column, top / static_cast<int>(feeders.size())};
  }
  layout.columns = std::max(layout.columns, spot.column + 1);
}

int Left(const Spot& spot) { return kMargin + spot.column * kColumnWidth; }
int Top(const Spot& spot) { return kMargin + spot.top; }

std::string Attribute(std::string_view name, int value) {
  return " " + std::string(name) + "=\"" + std::to_string(value) + "\"";
}

std::string TextElement(std::string_view cssClass, int x, int y, const std::string& text) {
  return "<text class=\"" + std::string(cssClass) + "\"" + Attribute("x", x) + Attribute("y", y) +
         ">" + Escaped(text) + "</text>";
}

// The box starts below the label and is rows entrant rows high: 2 for a round, 1 for the champion.
std::string BoxFrame(int left, int top, int rows) {
  return "<rect class=\"box\"" + Attribute("x", left) + Attribute("y", top + kLabelHeight) +
         Attribute("width", kBoxWidth) + Attribute("height", rows * kRowHeight) +
         " rx=\"4\"/>";
}

std::string EntrantRow(const BracketRound& round, const Entrant& entrant, const Entrant& opponent,
                       bool south, int left, int rowTop) {
  std::string row;
  bool won = round.state == RoundState::kPlayed && round.southWon == south;
  // The winner's row gets a green fill inset one pixel from the frame and a 5-pixel bar at its
  // left edge.
  if (won) {
    row += "<rect class=\"won\"" + Attribute("x", left + 1) + Attribute("y", rowTop + 1) +
           Attribute("width", kBoxWidth - 2) + Attribute("height", kRowHeight - 2) + "/>";
    row += "<rect class=\"mark\"" + Attribute("x", left + 1) + Attribute("y", rowTop + 1) +
           Attribute("width", 5) + Attribute("height", kRowHeight - 2) + "/>";
  }
  std::string nameClass = "name";
  if (!Known(entrant)) nameClass += " pending";
  else if (round.state == RoundState::kPlayed) nameClass += won ? " winner" : " loser";
  // 7 pixels above the row's bottom edge, so the text sits inside the 24-pixel row.
  int baseline = rowTop + kRowHeight - 7;
  row += TextElement(nameClass, left + 12, baseline, EntrantName(entrant));
  // Played and under-way rounds show counts; a round to come shows a waiting note for a known army
  // with an unknown opponent, or nothing.
  if (round.state != RoundState::kToCome)
    row += TextElement("wins", left + kBoxWidth - 10, baseline,
                       std::to_string(south ? round.southWins : round.northWins));
  else if (Waits(round, entrant, opponent))
    row += TextElement("waiting", left + kBoxWidth - 10, baseline, "waiting");
  return row;
}

std::string RoundGroup(const BracketRound& round, const Spot& spot) {
  // Indexed by the value of round.state, so this list must follow RoundState's values in order:
  // played, fighting, to come.
  static constexpr std::string_view kStateClass[] = {"played", "fighting", "tocome"};
  int left = Left(spot), top = Top(spot);
  std::string label = "Round " + std::to_string(round.number);
  if (round.state == RoundState::kFighting) label += " \u2013 under way";
  // The title repeats the round as plain text, which browsers show when the pointer rests on the
  // group.
  std::string group = "<g class=\"round " +
                      std::string(kStateClass[static_cast<int>(round.state)]) + "\" id=\"round-" +
                      std::to_string(round.number) + "\"><title>" +
                      Escaped(RoundText(round, kPlainStyle)) + "</title>";
  group += TextElement("label", left + 2, top + kLabelHeight - 5, label);
  group += BoxFrame(left, top, 2);
  group += EntrantRow(round, round.south, round.north, true, left, top + kLabelHeight);
  group += EntrantRow(round, round.north, round.south, false, left, top + kLabelHeight + kRowHeight);
  // A line across the box between the two entrant rows.
  group += "<line class=\"link\"" + Attribute("x1", left) +
           Attribute("y1", top + kLabelHeight + kRowHeight) + Attribute("x2", left + kBoxWidth) +
           Attribute("y2", top + kLabelHeight + kRowHeight) + "/>";
  return group + "</g>\n";
}

// From the right edge of a round to the row of its winner in the next round.
std::string Link(const Spot& from, int fromRows, const Spot& to, int toRow) {
  // Starts at the middle of the source box and ends at the middle of row toRow of the target; from
  // column 0 top 0 to row 0 of column 1 top 44 this gives M252 58 H278 V90 H304.
  int x1 = Left(from) + kBoxWidth, y1 = Top(from) + kLabelHeight + fromRows * kRowHeight / 2;
  int x2 = Left(to), y2 = Top(to) + kLabelHeight + toRow * kRowHeight + kRowHeight / 2;
  int bend = x2 - kColumnGap / 2;
  return "<path class=\"link\" d=\"M" + std::to_string(x1) + " " + std::to_string(y1) + " H" +
         std::to_string(bend) + " V" + std::to_string(y2) + " H" + std::to_string(x2) + "\"/>\n";
}

// A one-row box after the final, with the name styled as winner once the tournament is over and as
// pending before.
std::string ChampionGroup(const Bracket& bracket, const Spot& spot) {
  int left = Left(spot), top = Top(spot);
  std::string group = "<g class=\"champion\" id=\"champion\"><title>Champion: " +
                      Escaped(ChampionName(bracket)) + "</title>";
  group += TextElement("label", left + 2, top + kLabelHeight - 5, "Champion");
  group += BoxFrame(left, top, 1);
  group += TextElement(bracket.over ? "name winner" : "name pending", left + 12,
                       top + kLabelHeight + kRowHeight - 7, ChampionName(bracket));
  return group + "</g>\n";
}

std::string BracketSvg(const Bracket& bracket) {
  Layout layout;
  layout.spots.resize(bracket.rounds.size());
  std::string body;
  Spot champion;
  if (!bracket.rounds.empty()) {
    int final = static_cast<int>(bracket.rounds.size());
    // Placing starts at the final, the last round, and reaches the rounds that feed it,
    // recursively.
    PlaceRound(bracket, final, layout);
    for (const BracketRound& round : bracket.rounds) {
      const Spot& spot = layout.spots[round.number - 1];
      body += RoundGroup(round, spot);
      // Each feeding round links to the row its winner fills: row 0 for south, 1 for north.
      if (round.south.fromRound > 0) body += Link(layout.spots[round.south.fromRound - 1], 2, spot, 0);
      if (round.north.fromRound > 0) body += Link(layout.spots[round.north.fromRound - 1], 2, spot, 1);
    }
    // One column right of the final and 12 pixels lower, so the champion's single row is level
    // with the middle of the final's two rows.
    champion = {layout.columns, layout.spots[final - 1].top + kRowHeight / 2};
    body += Link(layout.spots[final - 1], 2, champion, 0);
  }
  // A single army gets only the champion box, at the default spot in column 0 and row 0.
  if (!bracket.armies.empty()) {
    body += ChampionGroup(bracket, champion);
    layout.columns += 1;
    layout.rows = std::max(layout.rows, 1);
  }
  // For 4 armies, with rounds in columns 0 and 1 and the champion in 2, the width is 2 * 16 + 3 *
  // 288 - 52 = 844 and, with two rows, the height is 32 + 88 + 66 = 186; the gap after the last
  // column is not drawn.
  int width = 2 * kMargin + std::max(layout.columns, 1) * kColumnWidth - kColumnGap;
  int height = 2 * kMargin + (std::max(layout.rows, 1) - 1) * kRowPitch + kRoundHeight;
  return "<svg xmlns=\"http://www.w3.org/2000/svg\"" + Attribute("width", width) +
         Attribute("height", height) + " viewBox=\"0 0 " + std::to_string(width) + " " +
         std::to_string(height) + "\" role=\"img\" aria-label=\"" + Escaped(Summary(bracket)) +
         "\">\n<style>" + std::string(kSvgStyle) + "</style>\n" + body + "</svg>\n";
}

// ---------------------------------------------------------------------------------------------
// The files of a directory

bool SameBytes(const TournamentBytes& a, const TournamentBytes& b) {
  // Compares the optional contents, so a file missing from both reads counts as the same.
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
  // A file error while reading is not caught here and reaches the caller.
  TournamentBytes files = ReadTournamentFiles(dir);
  // Up to six reads about 50 ms apart; it gives up early when a reread matches the bytes that just
  // failed, since parsing them again cannot succeed.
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

// ---------------------------------------------------------------------------------------------

Bracket ReadBracket(const TournamentBytes& files) {
  if (!files.report) Unreadable(kReportFile + " is missing: no tournament was started here");
  if (!files.queue) Unreadable(kQueueFile + " is missing");
  Report report = ParseReport(*files.report);
  std::vector<std::string> queue = ParseQueue(*files.queue);

  // Each round takes two armies off the front of the queue and puts its winner at the back, so the
  // queue shrinks by one per round and the tournament began with played + queue armies; one round
  // line and the queue C D A make 4.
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
  // The first `armies` entries are the starting queue; the rest are winners of played rounds, in
  // round order.
  bracket.armies.assign(order.begin(), order.begin() + static_cast<long>(armies));
  bracket.played = static_cast<int>(played);
  bracket.over = queue.size() <= 1;
  // The champion keeps the queue line's filling; the check against the named winner below compares
  // it trimmed.
  if (queue.size() == 1) bracket.champion = queue.front();

  // An entrant reaches the front at `position`: the first queue, then the winners by round.
  auto entrant = [&](std::size_t position) {
    Entrant e;
    // Position armies + r - 1 holds the winner of round r; beyond the known order the army stays
    // empty and only its round is known.
    if (position >= armies) e.fromRound = static_cast<int>(position - armies + 1);
    if (position < order.size()) e.army = order[position];
    return e;
  };
  // n armies play n - 1 rounds, and round k meets the entrants at positions 2k - 2 and 2k - 1;
  // with A B C D and the queue C D A after round 1, round 3 meets A, the winner of round 1, and
  // the unknown winner of round 2.
  for (std::size_t number = 1; number < armies; ++number) {
    BracketRound round;
    round.number = static_cast<int>(number);
    round.south = entrant(2 * number - 2);
    round.north = entrant(2 * number - 1);
    if (number <= played) {
      const RoundLine& line = report.rounds[number - 1];
      // The army that reached the front as this round's winner must be one of the two named on its
      // line.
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
      // Only whole, unequal counts can contradict the queue; a tie, or a count that may have been
      // cut, is not checked.
      if (line.countsWhole && line.southWins != line.northWins && southAhead != round.southWon)
        Unreadable(LineOf(kReportFile, line.index) + " does not fit " + kQueueFile + ": " +
                   Shown(southAhead ? line.south : line.north) + " won more battles, but " +
                   Shown(winner) + " went on");
    } else if (number == played + 1) {
      // The round after the played ones is under way and takes its counts from the tally file;
      // once the tournament is over no such round exists, so the tally is needed only while it
      // runs.
      round.state = RoundState::kFighting;
      std::tie(round.southWins, round.northWins) = ParseTally(files.tally);
    }
    bracket.rounds.push_back(round);
  }

  // End lines are allowed only once the queue is down to one army, and they must name that army.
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
  // The three files are read one after another, so a running tournament can change them in
  // between; SettledBracket rereads for that.
  return {ReadWholeFile(dir + "/" + kReportFile), ReadWholeFile(dir + "/" + kQueueFile),
          ReadWholeFile(dir + "/" + kTallyFile)};
}

std::string BracketText(const Bracket& bracket, bool terminal) {
  const TextStyle& style = terminal ? kTerminalStyle : kPlainStyle;
  std::string text = Summary(bracket) + "\n";
  if (bracket.armies.empty()) return text;
  text += "\nChampion: " +
          Painted(bracket.over ? style.champion : style.pending, ChampionName(bracket), style) + "\n";
  // The tree starts at the final, the last round.
  if (!bracket.rounds.empty())
    AppendRoundTree(bracket, static_cast<int>(bracket.rounds.size()), "", true, style, text);
  return text;
}

std::string BracketPage(const Bracket& bracket) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // The tab follows a running tournament; a finished one has nothing more to show.
  if (!bracket.over)
    page += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(kReloadSeconds) + "\">\n";
  page += "<title>ZELKA bracket</title>\n<style>\n"
          "body{font-family:sans-serif;margin:16px;background:#f2f2f2;color:#222}\n"
          "h1{font-size:20px;margin:0 0 6px}\n"
          "p{margin:0 0 6px}\n"
          ".champion-line{font-size:18px;font-weight:bold}\n"
          ".legend{font-size:13px;color:#555}\n"
          "svg{display:block;background:#fff;border:1px solid #ccc}\n"
          "</style>\n</head>\n<body>\n<h1>ZELKA bracket</h1>\n";
  // Shown already turned control bytes into '?' but left HTML's special characters, so names are
  // escaped here.
  page += "<p class=\"summary\">" + Escaped(Summary(bracket)) + "</p>\n";
  if (!bracket.armies.empty())
    page += "<p class=\"champion-line\">Champion: " + Escaped(ChampionName(bracket)) + "</p>\n";
  if (bracket.rounds.size() > 0)
    page += "<p class=\"legend\">Each box is a round with the battles each army won; the "
            "winner is green, the round under way orange, rounds to come dashed.</p>\n";
  page += BracketSvg(bracket);
  return page + "</body>\n</html>\n";
}

int ShowBracket(const std::string& dir, std::ostream& out, std::ostream& err, bool terminal) {
  std::string problem;
  try {
    // Success writes the text and flushes; a bracket error, or a file error thrown while reading,
    // ends in one line on err and status 1.
    if (std::optional<Bracket> bracket = SettledBracket(dir, problem)) {
      out << BracketText(*bracket, terminal);
      out.flush();
      return 0;
    }
  } catch (const FileError& error) {
    problem = error.what();
  }
  err << Printable("runzelka: cannot show " + dir + " as a bracket: " + problem) << "\n";
  return 1;
}

bool WriteBracketPage(const std::string& dir) {
  // The driver draws the page between programs, when nothing else moves the files.
  std::optional<Bracket> bracket;
  try {
    // One read without retries; only bracket errors give false, and errors of other kinds are not
    // caught here.
    bracket = ReadBracket(ReadTournamentFiles(dir));
  } catch (const BracketError&) {
    return false;
  }
  ReplaceFile(dir + "/" + kPageFile, BracketPage(*bracket));
  return true;
}

}  // namespace runzelka
