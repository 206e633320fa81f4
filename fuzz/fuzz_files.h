#pragma once
// Tournament files from a fuzz input. Each file's bytes are read with
// FuzzedDataProvider::ConsumeRandomLengthString (a backslash doubled stands for itself, one
// followed by another byte ends the file), in the order the target names them; the input's last
// byte marks the files that are missing, one bit each, the first file in the lowest bit. So a
// seed made from real files is the files one after the other, each ended by "\ ", and a last
// byte of 0. fuzz/make-seeds writes them so.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace fuzzing {

inline void Require(bool holds) {
  if (!holds) std::abort();
}

// The files present, name to bytes; at most 8 names.
inline std::map<std::string, std::string> TakeFiles(FuzzedDataProvider& input,
                                                    const std::vector<std::string>& names,
                                                    std::size_t longest) {
  const auto missing = input.ConsumeIntegral<std::uint8_t>();
  std::map<std::string, std::string> files;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string bytes = input.ConsumeRandomLengthString(longest);
    if ((missing >> i & 1) == 0) files[names[i]] = bytes;
  }
  return files;
}

}  // namespace fuzzing
