/*
 * Draws the bracket as an HTML page with an inline SVG tree. PlaceRound walks from the final back
 * through the rounds that feed it to give every round a column and a vertical offset. BracketSvg
 * then emits one group per round in round order, with a path from each feeding round to its row,
 * and a champion box to the right of the final. BracketPage wraps the SVG with a summary, a
 * champion line and a legend. WriteBracketPage reads the files, builds the page and replaces
 * bracket.html.
 */
#include "outside/runzelka/bracket/page.h"

#include <algorithm>
#include <string_view>

#include "outside/runzelka/bracket/text.h"
#include "outside/runzelka/files.h"

namespace runzelka {

const std::string kPageFile = "bracket.html";

namespace {

// Quotes are escaped along with &, < and >, because the same function fills attribute values such
// as aria-label as well as element text.
std::string Escaped(const std::string& text) {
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
constexpr int kColumnWidth = kBoxWidth + kColumnGap;
// One round is a label line over a two-row box: 18 + 2*24 = 66 pixels. Rounds of the first column
// are 66 + 22 = 88 apart, and columns are 236 + 52 = 288 apart.
constexpr int kRoundHeight = kLabelHeight + 2 * kRowHeight;
constexpr int kRowPitch = kRoundHeight + 22;
constexpr int kReloadSeconds = 5;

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

struct Spot {
  int column = 0;
  int top = 0;
};

// Rounds whose armies both come from the first queue get rows of their own, in the order the
// tree is walked; every later round sits between the rounds it is fed by, one column right.
struct Layout {
  std::vector<Spot> spots;  // by round number - 1
  int rows = 0;
  int columns = 0;
};

// Fills spots[number - 1], placing its feeders first. A round fed by none takes the next free row:
// the third such round walked gets top 2*88 = 176. A fed round goes one column right of its
// rightmost feeder, at the truncated mean of their tops; feeders at 0 and 88 give 44. A round with
// one feeder sits level with it.
void PlaceRound(const Bracket& bracket, int number, Layout& layout) {
  std::vector<int> feeders = Feeders(bracket.rounds[number - 1]);
  Spot& spot = layout.spots[number - 1];
  if (feeders.empty()) {
    spot = {0, layout.rows++ * kRowPitch};
  } else {
    int column = 0, top = 0;
    for (int feeder : feeders) {
      PlaceRound(bracket, feeder, layout);
      column = std::max(column, layout.spots[feeder - 1].column + 1);
      top += layout.spots[feeder - 1].top;
    }
    spot = {column, top / static_cast<int>(feeders.size())};
  }
  // columns ends as one more than the largest column used, which BracketSvg uses to place the
  // champion.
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

std::string BoxFrame(int left, int top, int rows) {
  return "<rect class=\"box\"" + Attribute("x", left) + Attribute("y", top + kLabelHeight) +
         Attribute("width", kBoxWidth) + Attribute("height", rows * kRowHeight) +
         " rx=\"4\"/>";
}

std::string EntrantRow(const BracketRound& round, const Entrant& entrant, const Entrant& opponent,
                       bool south, int left, int rowTop) {
  std::string row;
  // In a played round the south row has won when southWon is true, and the north row when it is
  // false.
  bool won = round.state == RoundState::kPlayed && round.southWon == south;
  if (won) {
    row += "<rect class=\"won\"" + Attribute("x", left + 1) + Attribute("y", rowTop + 1) +
           Attribute("width", kBoxWidth - 2) + Attribute("height", kRowHeight - 2) + "/>";
    row += "<rect class=\"mark\"" + Attribute("x", left + 1) + Attribute("y", rowTop + 1) +
           Attribute("width", 5) + Attribute("height", kRowHeight - 2) + "/>";
  }
  std::string nameClass = "name";
  if (!Known(entrant)) nameClass += " pending";
  else if (round.state == RoundState::kPlayed) nameClass += won ? " winner" : " loser";
  // Text baselines sit 7 pixels above the bottom of their 24-pixel row.
  int baseline = rowTop + kRowHeight - 7;
  row += TextElement(nameClass, left + 12, baseline, EntrantName(entrant));
  // Played and fighting rounds show their battles won; a round to come shows at most the waiting
  // note.
  if (round.state != RoundState::kToCome)
    row += TextElement("wins", left + kBoxWidth - 10, baseline,
                       std::to_string(south ? round.southWins : round.northWins));
  else if (Waits(round, entrant, opponent))
    row += TextElement("waiting", left + kBoxWidth - 10, baseline, "waiting");
  return row;
}

std::string RoundGroup(const BracketRound& round, const Spot& spot) {
  // Indexed by the RoundState value, so this order must match the order of the enum's members.
  static constexpr std::string_view kStateClass[] = {"played", "fighting", "tocome"};
  int left = Left(spot), top = Top(spot);
  std::string label = "Round " + std::to_string(round.number);
  if (round.state == RoundState::kFighting) label += " \u2013 under way";
  std::string group = "<g class=\"round " +
                      std::string(kStateClass[static_cast<int>(round.state)]) + "\" id=\"round-" +
                      std::to_string(round.number) + "\"><title>" +
                      Escaped(RoundSentence(round)) + "</title>";
  group += TextElement("label", left + 2, top + kLabelHeight - 5, label);
  group += BoxFrame(left, top, 2);
  group += EntrantRow(round, round.south, round.north, true, left, top + kLabelHeight);
  group += EntrantRow(round, round.north, round.south, false, left, top + kLabelHeight + kRowHeight);
  // The line across the middle of the box separates the south row from the north row.
  group += "<line class=\"link\"" + Attribute("x1", left) +
           Attribute("y1", top + kLabelHeight + kRowHeight) + Attribute("x2", left + kBoxWidth) +
           Attribute("y2", top + kLabelHeight + kRowHeight) + "/>";
  return group + "</g>\n";
}

// From the right edge of a round to the row of its winner in the next round.
std::string Link(const Spot& from, int fromRows, const Spot& to, int toRow) {
  // y1 is the middle of the source box; with fromRows 2 that is its dividing line, Top + 18 + 24.
  // y2 is the middle of row toRow of the target. The path runs right, turns halfway across the
  // column gap, runs vertically, then runs right again.
  int x1 = Left(from) + kBoxWidth, y1 = Top(from) + kLabelHeight + fromRows * kRowHeight / 2;
  int x2 = Left(to), y2 = Top(to) + kLabelHeight + toRow * kRowHeight + kRowHeight / 2;
  int bend = x2 - kColumnGap / 2;
  return "<path class=\"link\" d=\"M" + std::to_string(x1) + " " + std::to_string(y1) + " H" +
         std::to_string(bend) + " V" + std::to_string(y2) + " H" + std::to_string(x2) + "\"/>\n";
}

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
  // Spots are indexed by number - 1, so this assumes rounds[i].number is i + 1, as ReadBracket
  // numbers them.
  if (!bracket.rounds.empty()) {
    int final = static_cast<int>(bracket.rounds.size());
    PlaceRound(bracket, final, layout);
    for (const BracketRound& round : bracket.rounds) {
      const Spot& spot = layout.spots[round.number - 1];
      body += RoundGroup(round, spot);
      if (round.south.fromRound > 0) body += Link(layout.spots[round.south.fromRound - 1], 2, spot, 0);
      if (round.north.fromRound > 0) body += Link(layout.spots[round.north.fromRound - 1], 2, spot, 1);
    }
    // The champion box is one column past the rightmost round and 12 pixels lower than the final.
    // Its single row's middle, Top + 18 + 12, then meets the final's dividing line at Top + 18 +
    // 24, so the last link is a straight line.
    champion = {layout.columns, layout.spots[final - 1].top + kRowHeight / 2};
    body += Link(layout.spots[final - 1], 2, champion, 0);
  }
  // With one army and no rounds, the champion box alone sits at spot {0, 0}.
  if (!bracket.armies.empty()) {
    body += ChampionGroup(bracket, champion);
    layout.columns += 1;
    layout.rows = std::max(layout.rows, 1);
  }
  // The last column needs no gap after it. One column gives 32 + 288 - 52 = 268; with no armies at
  // all, the size still counts one row and one column.
  int width = 2 * kMargin + std::max(layout.columns, 1) * kColumnWidth - kColumnGap;
  int height = 2 * kMargin + (std::max(layout.rows, 1) - 1) * kRowPitch + kRoundHeight;
  return "<svg xmlns=\"http://www.w3.org/2000/svg\"" + Attribute("width", width) +
         Attribute("height", height) + " viewBox=\"0 0 " + std::to_string(width) + " " +
         std::to_string(height) + "\" role=\"img\" aria-label=\"" + Escaped(Summary(bracket)) +
         "\">\n<style>" + std::string(kSvgStyle) + "</style>\n" + body + "</svg>\n";
}

}  // namespace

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
  page += "<p class=\"summary\">" + Escaped(Summary(bracket)) + "</p>\n";
  if (!bracket.armies.empty())
    page += "<p class=\"champion-line\">Champion: " + Escaped(ChampionName(bracket)) + "</p>\n";
  // The legend appears only when there is at least one round to explain.
  if (bracket.rounds.size() > 0)
    page += "<p class=\"legend\">Each box is a round with the battles each army won; the "
            "winner is green, the round under way orange, rounds to come dashed.</p>\n";
  page += BracketSvg(bracket);
  return page + "</body>\n</html>\n";
}

bool WriteBracketPage(const std::string& dir) {
  // The driver draws the page between programs, when nothing else moves the files.
  std::optional<Bracket> bracket;
  try {
    bracket = ReadBracket(ReadTournamentFiles(dir));
  } catch (const BracketError&) {
    return false;
  }
  ReplaceFile(dir + "/" + kPageFile, BracketPage(*bracket));
  return true;
}

}  // namespace runzelka
