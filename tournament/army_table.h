#pragma once
// The queue of armies while a run holds it: 500 slots of 12-byte names, numbered from 1.

#include <array>
#include <string>

namespace zelka {

constexpr std::size_t kArmyNameWidth = 12;
constexpr int kArmySlots = 500;

using ArmyName = std::string;  // always kArmyNameWidth bytes

struct ArmyTable {
  std::array<ArmyName, kArmySlots> slots;

  ArmyTable() { Clear(); }
  void Clear() { slots.fill(ArmyName(kArmyNameWidth, '\0')); }
  ArmyName& operator[](int slot) { return slots.at(slot - 1); }
  const ArmyName& operator[](int slot) const { return slots.at(slot - 1); }
};

// The slot a counter names: the counter is a real that only holds whole numbers.
inline int Slot(float slotIndex) { return static_cast<int>(slotIndex + 0.5f); }

// An army text holds a "." somewhere in its 12 bytes.
inline bool IsArmyText(const std::string& text) { return text.find('.') != std::string::npos; }

}  // namespace zelka
