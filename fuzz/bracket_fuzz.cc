// The bracket from any tstats.dat, warlist.dat and batstat.dat, as --bracket reads them from a
// tournament a crash may have cut anywhere: the files are read as a bracket or refused with a
// BracketError, and a bracket read is a whole knock-out tree that the text, the page and the
// JSON document draw without a byte that could steer a terminal.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_files.h"
#include "outside/runzelka/bracket/json.h"
#include "outside/runzelka/bracket/page.h"
#include "outside/runzelka/bracket/reader.h"
#include "outside/runzelka/bracket/text.h"

namespace {

using fuzzing::Require;
using runzelka::Bracket;
using runzelka::BracketRound;
using runzelka::Entrant;
using runzelka::RoundState;

std::optional<std::string> Take(std::map<std::string, std::string>& files,
                                const std::string& name) {
  auto found = files.find(name);
  if (found == files.end()) return std::nullopt;
  return found->second;
}

// Every round is fed by the first queue or by earlier rounds, every round but the last feeds
// exactly one later round, and every army of the first queue enters exactly once.
void RequireTree(const Bracket& bracket) {
  const std::size_t armies = bracket.armies.size();
  const std::size_t rounds = bracket.rounds.size();
  Require(rounds == (armies == 0 ? 0 : armies - 1));
  Require(bracket.played >= 0 && static_cast<std::size_t>(bracket.played) <= rounds);
  Require(bracket.over == (static_cast<std::size_t>(bracket.played) == rounds));
  std::vector<int> feeds(rounds + 1, 0);
  std::size_t fromQueue = 0;
  for (std::size_t i = 0; i < rounds; ++i) {
    const BracketRound& round = bracket.rounds[i];
    Require(round.number == static_cast<int>(i + 1));
    for (const Entrant* side : {&round.south, &round.north}) {
      Require(side->fromRound >= 0 && side->fromRound < round.number);
      if (side->fromRound == 0) ++fromQueue;
      else ++feeds[static_cast<std::size_t>(side->fromRound)];
      // An army is known once the round it comes from is played.
      Require(side->army.empty() == (side->fromRound > bracket.played));
    }
    RoundState expected = round.number <= bracket.played       ? RoundState::kPlayed
                          : round.number == bracket.played + 1 ? RoundState::kFighting
                                                               : RoundState::kToCome;
    Require(round.state == expected);
  }
  Require(fromQueue == (rounds == 0 ? 0 : armies));
  for (std::size_t number = 1; number < rounds; ++number) Require(feeds[number] == 1);
  Require(bracket.champion.empty() == !(bracket.over && armies > 0));
}

void RequirePrintable(const std::string& text) {
  for (char c : text) Require(c == '\n' || (c >= 32 && c < 127));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  auto files = fuzzing::TakeFiles(input, {"tstats.dat", "warlist.dat", "batstat.dat"}, 16384);
  Bracket bracket;
  try {
    bracket = runzelka::ReadBracket(
        {Take(files, "tstats.dat"), Take(files, "warlist.dat"), Take(files, "batstat.dat")});
  } catch (const runzelka::BracketError& error) {
    Require(*error.what() != '\0');
    return 0;
  }
  RequireTree(bracket);
  RequirePrintable(runzelka::BracketText(bracket, false));
  RequirePrintable(runzelka::BracketJson(bracket));
  runzelka::BracketText(bracket, true);
  Require(runzelka::BracketPage(bracket).find('\x1b') == std::string::npos);
  return 0;
}
