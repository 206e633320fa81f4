/*
 * Draws, on a terminal only, a progress bar with the battles running below it, redrawing it in
 * place: lines_ counts the lines drawn last, so the next Draw or Clear moves the cursor back over
 * them first.
 */
#include "outside/runzelka/status.h"

#include <iostream>

#include "outside/runzelka/text.h"

namespace runzelka {
namespace {

constexpr int kBarWidth = 30;
constexpr std::size_t kBattlesShown = 16;

}  // namespace

void LiveStatus::Draw(int done, int total, const std::vector<std::string>& running) {
  if (!terminal_) return;
  // The count at the first Draw is kept, so the time left uses only this run's battles: 10 done
  // then, 14 of 40 after 60 s gives 26*60/4 = 390 s, shown as 6:30.
  if (doneAtStart_ < 0) doneAtStart_ = done;
  int filled = total > 0 ? done * kBarWidth / total : 0;
  std::string text = "Battles done: " + std::to_string(done) + " of " + std::to_string(total) +
                     " [" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "]";
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - since_).count();
  if (done > doneAtStart_ && elapsed > 0)
    text += "  about " + Duration((total - done) * elapsed / (done - doneAtStart_)) + " left";
  text += "\x1b[K\n";
  int lines = 1;
  for (std::size_t i = 0; i < running.size() && i < kBattlesShown; ++i, ++lines)
    text += "  " + running[i] + "\x1b[K\n";
  if (running.size() > kBattlesShown) {
    text += "  and " + std::to_string(running.size() - kBattlesShown) + " more\x1b[K\n";
    ++lines;
  }
  // Back to the first line drawn last, so the new text overwrites it and \x1b[J erases any old
  // lines left below.
  if (lines_ > 0) std::cout << "\x1b[" << lines_ << "F";
  std::cout << text << "\x1b[J" << std::flush;
  lines_ = lines;
}

void LiveStatus::Clear() {
  if (!terminal_ || lines_ == 0) return;
  std::cout << "\x1b[" << lines_ << "F\x1b[J" << std::flush;
  lines_ = 0;
}

void LiveStatus::Note(const std::string& line) const {
  if (!terminal_) std::cout << line << std::endl;
}

}  // namespace runzelka
