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
  return a.phase == b.phase && a.step == b.step && a.total == b.total && a.armies == b.armies &&
         a.battlesPerRound == b.battlesPerRound && a.backedUp == b.backedUp &&
         a.zelka == b.zelka && a.battle == b.battle && a.battleTimeout == b.battleTimeout &&
         a.fast == b.fast && a.jobs == b.jobs && a.launcher == b.launcher;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::optional<runzelka::Tournament> read = runzelka::ParseRecord(bytes);
  if (!read) return 0;
  Require(read->jobs >= 1 && read->battleTimeout > 0);
  for (const std::string& name : read->backedUp)
    Require(std::find(runzelka::kTournamentFiles.begin(), runzelka::kTournamentFiles.end(),
                      name) != runzelka::kTournamentFiles.end());
  const std::string written = runzelka::RecordText(*read);
  std::optional<runzelka::Tournament> again = runzelka::ParseRecord(written);
  Require(again.has_value() && Same(*read, *again));
  Require(runzelka::RecordText(*again) == written);
  return 0;
}
