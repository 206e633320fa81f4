/*
 * Keeps battles by child, and a map from each key to the one child wanted for it. Add makes the
 * newest battle wanted for its key. Remove unwants before erasing, so every child in the map is
 * found in `battles_`.
 */
#include "outside/runzelka/ahead.h"

#include <algorithm>

namespace runzelka {

void AheadBook::Add(AheadBattle battle) {
  // A later battle on the same key takes the key over; the earlier one stays kept but no longer
  // wanted.
  wantedByKey_[battle.plan.key] = battle.child;
  battles_.insert_or_assign(battle.child, std::move(battle));
}

bool AheadBook::Wanted(const AheadBattle& battle) const {
  auto found = wantedByKey_.find(battle.plan.key);
  // Checking the child keeps an older battle on a taken-over key from counting as wanted.
  return found != wantedByKey_.end() && found->second == battle.child;
}

void AheadBook::Unwant(const AheadBattle& battle) {
  if (Wanted(battle)) wantedByKey_.erase(battle.plan.key);
}

AheadBattle* AheadBook::WantedFor(const std::string& key) {
  auto found = wantedByKey_.find(key);
  return found == wantedByKey_.end() ? nullptr : &battles_.at(found->second);
}

const AheadBattle* AheadBook::WantedFor(const std::string& key) const {
  // Shares the lookup; the non-const call changes nothing.
  return const_cast<AheadBook*>(this)->WantedFor(key);
}

AheadBattle* AheadBook::Find(int child) {
  auto found = battles_.find(child);
  return found == battles_.end() ? nullptr : &found->second;
}

void AheadBook::Remove(int child) {
  auto found = battles_.find(child);
  if (found == battles_.end()) return;
  Unwant(found->second);
  battles_.erase(found);
}

bool AheadBook::AnyToTakeIn() const {
  return std::any_of(wantedByKey_.begin(), wantedByKey_.end(),
                     [this](const auto& entry) { return !battles_.at(entry.second).takenIn; });
}

}  // namespace runzelka
