#pragma once
// The seam for the time the driver spaces its checkpoints by: the steady clock in real runs, and
// in tests a clock that moves on by a fixed tick at every reading, so that the same run makes
// its checkpoints at the same steps (RUNZELKA_TEST_CLOCK=SECONDS asks for one).

#include <chrono>

namespace runzelka {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since a fixed moment; never less than the reading before.
  virtual double Seconds() = 0;
};

class SteadyClock : public Clock {
 public:
  double Seconds() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

class TickingClock : public Clock {
 public:
  explicit TickingClock(double tick) : tick_(tick) {}
  double Seconds() override { return now_ += tick_; }

 private:
  double tick_;
  double now_ = 0;
};

}  // namespace runzelka
