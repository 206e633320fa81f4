#pragma once
// What the person sees while battles are fought at once: on a terminal a live status, drawn
// anew in place below the lines that stay; elsewhere a plain line per event.

#include <chrono>
#include <string>
#include <vector>

namespace runzelka {

class LiveStatus {
 public:
  explicit LiveStatus(bool terminal) : terminal_(terminal) {}
  bool OnTerminal() const { return terminal_; }
  // The progress bar of `done` battles of `total`, with the time left, and a line for each
  // battle running, up to a screenful.
  void Draw(int done, int total, const std::vector<std::string>& running);
  void Clear();
  // An event of the plain account, which a terminal does not get.
  void Note(const std::string& line) const;

 private:
  bool terminal_;
  int lines_ = 0;  // drawn below the last line that stays
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
  int doneAtStart_ = -1;
};

}  // namespace runzelka
