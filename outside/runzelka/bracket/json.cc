/*
 * Builds the bracket's JSON document by hand from strings. Quoted turns each army name into a JSON
 * string, RoundObject turns each round into an object with its state, its two sides and its
 * winner, and List lays out the armies and rounds arrays one item to a line. ShowBracketJson
 * passes BracketJson to PrintBracket along with the directory and both streams.
 */
#include "outside/runzelka/bracket/json.h"

#include <cstdio>

#include "outside/runzelka/text.h"

namespace runzelka {
namespace {

std::string Quoted(const std::string& name) {
  std::string quoted = "\"";
  for (char c : Trimmed(name)) {
    // Going through unsigned char keeps bytes above 127 at codes 128..255; a negative char would
    // print as far more than four hex digits.
    auto code = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (code >= 32 && code < 127) {
      quoted += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
      quoted += escaped;
    }
  }
  return quoted + "\"";
}

// An empty army means an entrant whose round is not decided yet, or no champion; either reads as
// null.
std::string NameOrNull(const std::string& name) { return name.empty() ? "null" : Quoted(name); }

std::string_view StateWord(RoundState state) {
  switch (state) {
    case RoundState::kPlayed: return "played";
    case RoundState::kFighting: return "under_way";
    case RoundState::kToCome: break;
  }
  // kToCome breaks out to here, so any value that matches no case also reads as to_come.
  return "to_come";
}

// from_round is null for an army of the first queue (fromRound 0); wins is null only for rounds to
// come.
std::string Side(const BracketRound& round, const Entrant& entrant, int wins) {
  std::string side = "{\"army\": " + NameOrNull(entrant.army) + ", \"from_round\": " +
                     (entrant.fromRound > 0 ? std::to_string(entrant.fromRound) : "null") +
                     ", \"wins\": ";
  return side + (round.state == RoundState::kToCome ? "null" : std::to_string(wins)) + "}";
}

std::string RoundObject(const BracketRound& round) {
  std::string winner = "null";
  // Only a played round names its winner, the army of the side that went on.
  if (round.state == RoundState::kPlayed)
    winner = Quoted(round.southWon ? round.south.army : round.north.army);
  return "{\"round\": " + std::to_string(round.number) + ", \"state\": \"" +
         std::string(StateWord(round.state)) + "\", \"south\": " +
         Side(round, round.south, round.southWins) + ", \"north\": " +
         Side(round, round.north, round.northWins) + ", \"winner\": " + winner + "}";
}

// Items one to a line, so the document reads well and diffs well.
std::string List(const std::vector<std::string>& items) {
  // An empty array stays on one line. Otherwise items are indented four spaces, and the closing
  // bracket two, under its field.
  if (items.empty()) return "[]";
  std::string list = "[\n";
  for (std::size_t i = 0; i < items.size(); ++i)
    list += "    " + items[i] + (i + 1 < items.size() ? ",\n" : "\n");
  return list + "  ]";
}

}  // namespace

std::string BracketJson(const Bracket& bracket) {
  std::vector<std::string> armies, rounds;
  for (const std::string& army : bracket.armies) armies.push_back(Quoted(army));
  for (const BracketRound& round : bracket.rounds) rounds.push_back(RoundObject(round));
  // champion is null unless the tournament is over, whatever the champion field holds.
  return "{\n  \"armies\": " + List(armies) + ",\n  \"rounds\": " + List(rounds) +
         ",\n  \"played\": " + std::to_string(bracket.played) +
         ",\n  \"over\": " + (bracket.over ? "true" : "false") +
         ",\n  \"champion\": " + NameOrNull(bracket.over ? bracket.champion : "") + "\n}\n";
}

int ShowBracketJson(const std::string& dir, std::ostream& out, std::ostream& err) {
  return PrintBracket(dir, out, err, BracketJson);
}

}  // namespace runzelka
