// The driver's record from any bytes, as a crash or a full disk can leave it: it is read or
// refused, and what is read is what writing it again and reading that back gives. A record
// read but written back differently would resume another tournament after the next save.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_files.h"
#include "outside/runzelka/record.h"

namespace {

using fuzzing::Require;

bool Same(const runzelka::Tournament& a, const runzelka::Tournament& b) {
  const runzelka::Settings &one = a.settings, &other = b.settings;
  return a.phase == b.phase && a.step == b.step && a.total == b.total && a.armies == b.armies &&
         a.battlesPerRound == b.battlesPerRound && a.backedUp == b.backedUp &&
         one.zelka == other.zelka && one.battle == other.battle &&
         one.battleTimeout == other.battleTimeout && one.fast == other.fast &&
         one.jobs == other.jobs && one.launcher == other.launcher && one.flush == other.flush &&
         one.retries == other.retries && one.guesses == other.guesses;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::optional<runzelka::Tournament> read = runzelka::ParseRecord(bytes);
  if (!read) return 0;
  Require(read->settings.jobs >= 1 && read->settings.battleTimeout > 0);
  for (const std::string& name : read->backedUp)
    Require(std::find(runzelka::kTournamentFiles.begin(), runzelka::kTournamentFiles.end(),
                      name) != runzelka::kTournamentFiles.end());
  const std::string written = runzelka::RecordText(*read);
  std::optional<runzelka::Tournament> again = runzelka::ParseRecord(written);
  Require(again.has_value() && Same(*read, *again));
  Require(runzelka::RecordText(*again) == written);
  return 0;
}
