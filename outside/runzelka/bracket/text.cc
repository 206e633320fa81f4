/*
 * Renders a read bracket as an indented tree of rounds, from the last round down to the first ones
 * that fed it. A TextStyle supplies either ASCII connectors with no colour or box-drawing
 * connectors with ANSI colour codes, and Painted wraps text only when a colour is set. BracketText
 * writes the summary and champion lines, then AppendRoundTree recurses through each round's
 * feeders, using RoundText and EntrantText for each line. ShowBracket passes BracketText to
 * PrintBracket, which reads the directory and reports any failure.
 */
#include "outside/runzelka/bracket/text.h"

#include <string_view>

namespace runzelka {
namespace {

// The four connectors are each three columns wide, so the rows of a level line up. The other
// fields are colour prefixes that `reset` closes.
struct TextStyle {
  std::string_view branch, lastBranch, pipe, gap;
  std::string_view winner, loser, fighting, waiting, pending, champion, lines, reset;
};

// Every colour is empty, so Painted returns its text unchanged and the output holds no escape
// byte.
constexpr TextStyle kPlainStyle = {"|- ", "`- ", "|  ", "   ", "", "", "", "", "", "", "", ""};
// The box-drawing forms of the plain connectors, the same width in columns, with ANSI SGR colour
// codes.
constexpr TextStyle kTerminalStyle = {"\u251c\u2500 ", "\u2514\u2500 ", "\u2502  ", "   ",
                                      "\x1b[1;32m", "\x1b[2m", "\x1b[1;33m", "\x1b[36m",
                                      "\x1b[2;3m", "\x1b[1;33m", "\x1b[2m", "\x1b[0m"};

// With no colour no reset is added either, so plain text stays plain.
std::string Painted(std::string_view colour, const std::string& text, const TextStyle& style) {
  if (colour.empty()) return text;
  return std::string(colour) + text + std::string(style.reset);
}

// An entrant not yet known, such as the winner of a round still to come, is shown in pending
// style. In a played round, southWon equal to `south` marks this side as the winner. Otherwise
// "(waiting)" is added when Waits says so.
std::string EntrantText(const BracketRound& round, const Entrant& entrant, const Entrant& opponent,
                        bool south, const TextStyle& style) {
  std::string name = EntrantName(entrant);
  if (!Known(entrant)) return Painted(style.pending, name, style);
  if (round.state == RoundState::kPlayed)
    return Painted(round.southWon == south ? style.winner : style.loser, name, style);
  if (Waits(round, entrant, opponent)) return name + " " + Painted(style.waiting, "(waiting)", style);
  return name;
}

std::string RoundText(const BracketRound& round, const TextStyle& style) {
  std::string south = EntrantText(round, round.south, round.north, true, style);
  std::string north = EntrantText(round, round.north, round.south, false, style);
  std::string text = "Round " + std::to_string(round.number) + ": ";
  // A played round ends with "won by", and a fighting round shows its tally and "under way" in the
  // fighting colour. A round to come falls through to "vs".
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
  // The suffix is added only when both sides are known, so "winner of round 7 vs winner of round
  // 8" has none.
  if (Known(round.south) && Known(round.north)) text += ", to come";
  return text;
}

void AppendRoundTree(const Bracket& bracket, int number, const std::string& prefix, bool last,
                     const TextStyle& style, std::string& text) {
  // Rounds are numbered from 1 but stored from index 0.
  const BracketRound& round = bracket.rounds[number - 1];
  text += Painted(style.lines, prefix + std::string(last ? style.lastBranch : style.branch), style);
  text += RoundText(round, style) + "\n";
  // Below the last child the column stays blank; otherwise a pipe continues the line down to the
  // siblings that follow.
  std::string inner = prefix + std::string(last ? style.gap : style.pipe);
  std::vector<int> feeders = Feeders(round);
  for (std::size_t i = 0; i < feeders.size(); ++i)
    AppendRoundTree(bracket, feeders[i], inner, i + 1 == feeders.size(), style, text);
}

}  // namespace

std::string RoundSentence(const BracketRound& round) { return RoundText(round, kPlainStyle); }

std::string BracketText(const Bracket& bracket, bool terminal) {
  const TextStyle& style = terminal ? kTerminalStyle : kPlainStyle;
  std::string text = Summary(bracket) + "\n";
  // Without armies only the summary line is printed.
  if (bracket.armies.empty()) return text;
  text += "\nChampion: " +
          Painted(bracket.over ? style.champion : style.pending, ChampionName(bracket), style) + "\n";
  if (!bracket.rounds.empty())
    AppendRoundTree(bracket, static_cast<int>(bracket.rounds.size()), "", true, style, text);
  return text;
}

int ShowBracket(const std::string& dir, std::ostream& out, std::ostream& err, bool terminal) {
  // PrintBracket reads the directory. The lambda keeps its own copy of `terminal` to pick the
  // style.
  return PrintBracket(dir, out, err,
                      [terminal](const Bracket& bracket) { return BracketText(bracket, terminal); });
}

}  // namespace runzelka
