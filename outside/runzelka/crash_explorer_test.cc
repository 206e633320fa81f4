// The crash explorer: every file operation of a whole tournament played by runzelka is recorded
// with strace, replayed into a model of the file system, and every disk state a power cut could
// leave under that model is put into a fresh directory and resumed. Each must end with the files
// of the run that was never cut off.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "outside/runzelka/record.h"
#include "outside/runzelka/text.h"
#include "tests/driver_testing.h"
#include "tests/program_run.h"

namespace zelka::testing {
namespace {

namespace fs = std::filesystem;

const char kStrace[] = "/usr/bin/strace";

// ---------------------------------------------------------------------------------------------
// The operations, as the file system gets them: paths relative to the tournament's folder.

struct Op {
  enum Kind { kCreate, kWrite, kTruncate, kRename, kLink, kUnlink, kMkdir, kRmdir,
              kFlushFile, kFlushDir, kFlushAll } kind;
  std::string path, target;  // names; target for rename and link
  int inode = 0;             // data operations and file flushes
  std::uint64_t offset = 0;  // write: where; truncate: the new size
  std::string bytes;
  std::string what;  // the line of the trace, for a failing state's account

  bool IsData() const { return kind == kWrite || kind == kTruncate; }
  bool IsName() const { return kind == kCreate || (kind >= kRename && kind <= kRmdir); }
};

// A directory tree in memory: names to inodes, inodes to bytes.
struct Tree {
  std::map<std::string, int> names;
  std::set<std::string> dirs;
  std::map<int, std::string> data;
};

// How a data operation lands in a crash state.
enum class Landing { kWhole, kNot, kCutAtSector, kCutAtPage, kZeros };

void Apply(Tree& tree, const Op& op, Landing landing = Landing::kWhole) {
  switch (op.kind) {
    case Op::kCreate:
      tree.names[op.path] = op.inode;
      tree.data.try_emplace(op.inode);
      break;
    case Op::kWrite: {
      if (landing == Landing::kNot) break;
      std::string bytes = op.bytes;
      if (landing == Landing::kCutAtSector) bytes.resize(std::min<std::size_t>(bytes.size(), 512));
      if (landing == Landing::kCutAtPage) bytes.resize(std::min<std::size_t>(bytes.size(), 4096));
      if (landing == Landing::kZeros) bytes.assign(bytes.size(), '\0');
      std::string& file = tree.data[op.inode];
      if (file.size() < op.offset + bytes.size()) file.resize(op.offset + bytes.size(), '\0');
      file.replace(op.offset, bytes.size(), bytes);
      break;
    }
    case Op::kTruncate:
      if (landing != Landing::kNot) tree.data[op.inode].resize(op.offset, '\0');
      break;
    case Op::kRename: {
      auto found = tree.names.find(op.path);
      if (found == tree.names.end()) break;
      int inode = found->second;
      tree.names.erase(found);
      tree.names[op.target] = inode;
      break;
    }
    case Op::kLink:
      if (tree.names.contains(op.path)) tree.names[op.target] = tree.names[op.path];
      break;
    case Op::kUnlink:
      tree.names.erase(op.path);
      break;
    case Op::kMkdir:
      tree.dirs.insert(op.path);
      break;
    case Op::kRmdir:
      tree.dirs.erase(op.path);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// The model of the file system, in one place: JournaledNamesLooseData.
//
// What it allows: names (create, rename, link, unlink, mkdir, rmdir) reach the disk in the order
// they were made, as a journal keeps them, and only a flush of a folder (fsync of a directory,
// or syncfs) makes them all certain; a flush of a file does not. Data (writes and truncations)
// reaches the disk at any moment after it was made, in any order, until a flush of its file
// makes it certain; a write lands where it was made (its offset, the end for O_APPEND, the
// place lseek left), whole, not at all, cut at a sector (512 bytes) or a page (4 KiB), or with
// the file's new size but zeros for its bytes. This is weaker than ext4 in its ordered mode
// (which writes a renamed file's data first) and about as strong as XFS.
//
// The states drawn from it, at every point before a name operation or a flush (and at the end):
// everything made so far landed; all loose data lost; each loose write or truncation missing or
// torn alone, and every pair of them together; a seeded draw of larger sets of them, each its
// own way; and, before each flush, for every place the loose names may stop at, those names
// with all loose data, with none of it, and with each loose write lost in turn.

// One crash state, kept as how it arises rather than as its bytes, which are put together only
// when it is checked: a run has hundreds of thousands of them.
struct CrashState {
  std::size_t at = 0;         // the operations before this one were made
  std::size_t namesUpTo = 0;  // of those, the name operations before this one landed
  std::map<std::size_t, Landing> landings;  // loose data operations that did not land whole
  std::string account;
};

Tree Materialize(const Tree& initial, const std::vector<Op>& ops, const CrashState& state) {
  Tree names = initial, data = initial;
  for (std::size_t i = 0; i < state.at; ++i) {
    if (ops[i].IsName() && i < state.namesUpTo) Apply(names, ops[i]);
    auto way = state.landings.find(i);
    Apply(data, ops[i], way == state.landings.end() ? Landing::kWhole : way->second);
  }
  Tree tree;
  tree.names = names.names;
  tree.dirs = names.dirs;
  for (const auto& [name, inode] : tree.names) tree.data[inode] = data.data[inode];
  return tree;
}

const char* WayText(Landing way) {
  static const char* const kWays[] = {"whole", "lost", "cut at 512", "cut at 4096", "zeros"};
  return kWays[static_cast<int>(way)];
}

// The ways a data operation may land other than whole: a truncation lands or not, a write is
// cut only where it is longer than the cut.
std::vector<Landing> OtherWays(const Op& op) {
  std::vector<Landing> ways = {Landing::kNot};
  if (op.kind == Op::kTruncate) return ways;
  if (op.bytes.size() > 512) ways.push_back(Landing::kCutAtSector);
  if (op.bytes.size() > 4096) ways.push_back(Landing::kCutAtPage);
  ways.push_back(Landing::kZeros);
  return ways;
}

// Calls `visit` once for every distinct state (by its names and bytes) with a fingerprint of it;
// `seed` draws the larger sets of lost writes.
// Files no resume reads: the work folders it removes first and the logs, which only a person
// reads. Their data is taken as landed, which leaves out only states that end alike.
std::set<int> ScratchFiles(const Tree& initial, const std::vector<Op>& ops) {
  auto scratch = [](const std::string& name) {
    return name.starts_with("runzelka.work/") || name.starts_with("runzelka.log/");
  };
  std::set<int> only, elsewhere;
  auto note = [&](const Tree& tree, const std::string& name) {
    auto found = tree.names.find(name);
    if (found != tree.names.end()) (scratch(name) ? only : elsewhere).insert(found->second);
  };
  Tree tree = initial;
  for (const auto& [name, inode] : initial.names) note(tree, name);
  for (const Op& op : ops) {
    Apply(tree, op);
    if (!op.IsName()) continue;
    note(tree, op.path);
    note(tree, op.target);
  }
  std::set<int> files;
  std::set_difference(only.begin(), only.end(), elsewhere.begin(), elsewhere.end(),
                      std::inserter(files, files.begin()));
  return files;
}

void ForEachCrashState(const Tree& initial, const std::vector<Op>& ops, std::uint64_t seed,
                       const std::function<void(CrashState&&)>& visit,
                       std::size_t* made = nullptr) {
  const std::set<int> scratch = ScratchFiles(initial, ops);
  constexpr int kDrawsPerPoint = 8;
  std::mt19937_64 random(seed);
  // Names and data commute: a state is the names of some prefix of the name operations, and
  // for every file the data operations made on it, each landed its own way.
  Tree logical = initial;  // everything made so far, landed
  std::map<int, std::size_t> dataHash;  // of each file's bytes in `logical`
  auto rehash = [&](int inode) { dataHash[inode] = std::hash<std::string>{}(logical.data[inode]); };
  for (const auto& [inode, bytes] : initial.data) rehash(inode);
  std::size_t certainNames = 0;
  std::vector<std::size_t> looseData;
  std::map<int, std::vector<std::size_t>> dataOps;  // by inode, in order
  std::set<std::size_t> seen;
  // A state's fingerprint is a sum over its names and folders, so that one varying a few files
  // from `logical` is found from logical's sum, without going over every name again.
  auto entry = [](const std::string& name, std::size_t hash) {
    return std::hash<std::string>{}(name) ^ (hash * 0x9E3779B97F4A7C15ull);
  };
  std::size_t logicalSum = 0;
  std::map<int, std::vector<std::string>> logicalNames;  // of every inode in `logical`
  auto sumOf = [&](const Tree& names) {
    std::size_t sum = 0;
    for (const auto& folder : names.dirs) sum += std::hash<std::string>{}("d " + folder);
    for (const auto& [name, inode] : names.names) sum += entry(name, dataHash[inode]);
    return sum;
  };
  auto fingerprint = [&](const Tree& names, const std::map<std::size_t, Landing>& landings) {
    std::set<int> varied;
    for (const auto& [i, way] : landings) varied.insert(ops[i].inode);
    bool fromLogical = &names == &logical;
    std::size_t sum = fromLogical ? logicalSum : sumOf(names);
    for (int inode : varied) {
      Tree one;
      auto found = initial.data.find(inode);
      one.data[inode] = found == initial.data.end() ? "" : found->second;
      for (std::size_t i : dataOps[inode]) {
        auto way = landings.find(i);
        Apply(one, ops[i], way == landings.end() ? Landing::kWhole : way->second);
      }
      std::size_t hash = std::hash<std::string>{}(one.data[inode]);
      std::vector<std::string> held;
      if (fromLogical) {
        held = logicalNames[inode];
      } else {
        for (const auto& [name, at] : names.names)
          if (at == inode) held.push_back(name);
      }
      for (const auto& name : held) sum += entry(name, hash) - entry(name, dataHash[inode]);
    }
    return sum;
  };
  auto offer = [&](std::size_t at, const Tree& names, std::size_t namesUpTo,
                   std::map<std::size_t, Landing> landings,
                   const std::function<std::string()>& describe) {
    if (made) ++*made;
    if (!seen.insert(fingerprint(names, landings)).second) return;
    visit(CrashState{at, namesUpTo, std::move(landings),
                     describe() + " at operation " + std::to_string(at)});
  };
  auto lost = [&](const std::vector<std::size_t>& which) {
    std::map<std::size_t, Landing> landings;
    for (std::size_t i : which) landings[i] = Landing::kNot;
    return landings;
  };
  auto named = [&](std::size_t i, Landing way) {
    return "operation " + std::to_string(i) + " " + WayText(way) + " (" + ops[i].what + ")";
  };
  for (std::size_t at = 0; at <= ops.size(); ++at) {
    bool end = at == ops.size();
    if (end || !ops[at].IsData()) {
      logicalSum = sumOf(logical);
      logicalNames.clear();
      for (const auto& [name, inode] : logical.names) logicalNames[inode].push_back(name);
      offer(at, logical, at, {}, [] { return std::string("everything landed"); });
      offer(at, logical, at, lost(looseData), [] { return std::string("no loose data landed"); });
      for (std::size_t a = 0; a < looseData.size(); ++a) {
        std::size_t i = looseData[a];
        for (Landing way : OtherWays(ops[i])) {
          offer(at, logical, at, {{i, way}}, [&] { return named(i, way); });
          for (std::size_t b = a + 1; b < looseData.size(); ++b) {
            std::size_t j = looseData[b];
            for (Landing other : OtherWays(ops[j]))
              offer(at, logical, at, {{i, way}, {j, other}},
                    [&] { return named(i, way) + ", " + named(j, other); });
          }
        }
      }
      if (looseData.size() > 2) {
        for (int draw = 0; draw < kDrawsPerPoint; ++draw) {
          std::map<std::size_t, Landing> landings;
          for (std::size_t i : looseData) {
            if (random() % 2 == 0) continue;
            std::vector<Landing> ways = OtherWays(ops[i]);
            landings[i] = ways[random() % ways.size()];
          }
          offer(at, logical, at, landings, [&] {
            std::string text = "drawn:";
            for (const auto& [i, way] : landings) text += " " + named(i, way) + ";";
            return text;
          });
        }
      }
      // Before a flush: the loose names stopped anywhere, with all loose data, none, and each
      // loose write lost in turn.
      bool flush = end || ops[at].kind == Op::kFlushDir || ops[at].kind == Op::kFlushAll ||
                   ops[at].kind == Op::kFlushFile;
      if (flush) {
        Tree names = initial;
        for (std::size_t m = 0; m < at; ++m) {
          if (!ops[m].IsName()) continue;
          if (m >= certainNames) {
            auto cut = [&] {
              return "names before operation " + std::to_string(m) + " (" + ops[m].what + ")";
            };
            offer(at, names, m, {}, [&] { return cut() + ", all data"; });
            offer(at, names, m, lost(looseData), [&] { return cut() + ", no loose data"; });
            for (std::size_t i : looseData)
              offer(at, names, m, {{i, Landing::kNot}},
                    [&] { return cut() + ", " + named(i, Landing::kNot); });
          }
          Apply(names, ops[m]);
        }
      }
    }
    if (end) break;
    const Op& op = ops[at];
    Apply(logical, op);
    if (op.kind == Op::kCreate || op.IsData()) rehash(op.inode);
    if (op.IsData()) {
      if (!scratch.contains(op.inode)) looseData.push_back(at);
      dataOps[op.inode].push_back(at);
    }
    if (op.kind == Op::kFlushFile)
      std::erase_if(looseData, [&](std::size_t i) { return ops[i].inode == op.inode; });
    if (op.kind == Op::kFlushDir || op.kind == Op::kFlushAll) certainNames = at;
    if (op.kind == Op::kFlushAll) looseData.clear();
  }
}

// ---------------------------------------------------------------------------------------------
// Reading strace's account (-f -y -xx) into operations.

std::string Unescape(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() + 1 && text[i + 1] == 'x') {
      bytes += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

// Where the arguments end: the parenthesis before " = ", which strace may pad with blanks.
// Strings and paths are all in \x form, so no parenthesis or blank stands in them.
std::size_t ArgumentsEnd(const std::string& call) {
  for (std::size_t at = call.find(") "); at != std::string::npos; at = call.find(") ", at + 1)) {
    std::size_t equals = call.find_first_not_of(' ', at + 1);
    if (equals != std::string::npos && call.compare(equals, 2, "= ") == 0) return at;
  }
  return std::string::npos;
}

// The arguments between the outer parentheses, split at the top-level commas.
std::vector<std::string> Arguments(const std::string& call) {
  std::vector<std::string> args;
  std::size_t open = call.find('('), close = ArgumentsEnd(call);
  if (open == std::string::npos || close == std::string::npos) return args;
  int depth = 0;
  std::string current;
  for (std::size_t i = open + 1; i < close; ++i) {
    char c = call[i];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (c == ',' && depth == 0) {
      args.push_back(current);
      current.clear();
      if (i + 1 < close && call[i + 1] == ' ') ++i;
      continue;
    }
    current += c;
  }
  args.push_back(current);
  return args;
}

// "\x61" -> a; 3<\x2f...> -> the path in the brackets.
std::string StringArg(const std::string& arg) {
  if (arg.size() >= 2 && arg.front() == '"') return Unescape(arg.substr(1, arg.rfind('"') - 1));
  return "";
}

std::string FdPath(const std::string& arg) {
  auto open = arg.find('<'), close = arg.rfind('>');
  if (open == std::string::npos || close == std::string::npos) return "";
  return Unescape(arg.substr(open + 1, close - open - 1));
}

class TraceReader {
 public:
  TraceReader(const fs::path& dir, const Tree& initial) : dir_(dir.string()), logical_(initial) {}

  std::vector<Op> Read(const std::string& trace) {
    std::istringstream lines(trace);
    std::map<std::string, std::string> unfinished;
    for (std::string line; std::getline(lines, line);) {
      auto blank = line.find(' ');
      if (blank == std::string::npos) continue;
      std::string pid = line.substr(0, blank), call = line.substr(line.find_first_not_of(' ', blank));
      if (call.ends_with(" <unfinished ...>")) {
        unfinished[pid] = call.substr(0, call.size() - 17);
        continue;
      }
      if (call.starts_with("<... ")) {
        auto resumed = call.find(" resumed>");
        if (resumed == std::string::npos) continue;
        call = unfinished[pid] + call.substr(resumed + 9);
      }
      Take(pid, call);
    }
    return ops_;
  }

  // Every file as the operations read leave it, for a check against the folder the traced run
  // left: a write put at another place than the one it was made at would show there.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const auto& [name, inode] : logical_.names) files[name] = logical_.data.at(inode);
    return files;
  }

 private:
  // Where the next write through a descriptor lands. Threads share their descriptors; a child
  // process starts with copies.
  struct Descriptor {
    std::string path;
    std::uint64_t offset = 0;
    bool append = false;
  };
  using Descriptors = std::map<long, Descriptor>;

  Descriptors& DescriptorsOf(const std::string& pid) {
    auto found = tables_.find(pid);
    if (found == tables_.end()) found = tables_.emplace(pid, std::make_shared<Descriptors>()).first;
    return *found->second;
  }

  // The descriptor's entry when it still names this file; nothing for one opened unseen.
  Descriptor* Known(const std::string& pid, const std::string& arg, const std::string& path) {
    auto& table = DescriptorsOf(pid);
    auto found = table.find(std::stol(arg));
    return found == table.end() || found->second.path != path ? nullptr : &found->second;
  }

  void Write(const std::string& pid, const std::string& call, const std::string& fd,
             const std::string& path, std::string bytes, std::optional<std::uint64_t> at) {
    Op op{};
    op.kind = Op::kWrite;
    op.path = path;
    op.inode = logical_.names[path];
    op.bytes = std::move(bytes);
    std::uint64_t size = logical_.data[op.inode].size();
    Descriptor* known = Known(pid, fd, path);
    if (at) {
      op.offset = *at;
    } else {
      op.offset = !known || known->append ? size : known->offset;
      if (known) known->offset = op.offset + op.bytes.size();
    }
    Add(op, call);
  }
  // Relative to the tournament's folder; nothing for paths outside it or in its logs.
  std::optional<std::string> Inside(const std::string& pid, std::string path) {
    if (path.empty()) return std::nullopt;
    if (path[0] != '/') path = Cwd(pid) + "/" + path;
    std::string normal = fs::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    if (normal == dir_) return std::string(".");
    if (!normal.starts_with(dir_ + "/")) return std::nullopt;
    std::string relative = normal.substr(dir_.size() + 1);
    if (relative.starts_with("runzelka.log")) return std::nullopt;
    return relative;
  }

  std::string Cwd(const std::string& pid) {
    auto found = cwd_.find(pid);
    return found == cwd_.end() ? dir_ : found->second;
  }

  void Add(Op op, const std::string& call) {
    op.what = call.substr(0, call.find('('));
    if (!op.path.empty()) op.what += " " + op.path;
    if (!op.target.empty()) op.what += " -> " + op.target;
    Apply(logical_, op);
    ops_.push_back(std::move(op));
  }

  void Take(const std::string& pid, const std::string& call) {
    std::string name = call.substr(0, call.find('('));
    auto close = ArgumentsEnd(call);
    if (close == std::string::npos) return;
    std::string result = call.substr(call.find("= ", close) + 2);
    if (result.starts_with("-1") || result.starts_with("?")) return;
    std::vector<std::string> args = Arguments(call);
    if (name == "clone" || name == "clone3" || name == "vfork" || name == "fork") {
      std::string child = std::to_string(std::stol(result));
      cwd_[child] = Cwd(pid);
      DescriptorsOf(pid);
      tables_[child] = call.find("CLONE_FILES") != std::string::npos
                           ? tables_[pid]
                           : std::make_shared<Descriptors>(*tables_[pid]);
      return;
    }
    if (name == "lseek") {
      auto path = Inside(pid, FdPath(args.at(0)));
      if (!path) return;
      if (Descriptor* known = Known(pid, args[0], *path)) known->offset = std::stoull(result);
      return;
    }
    if (!args.empty() && args[0].starts_with("AT_FDCWD<")) cwd_[pid] = FdPath(args[0]);
    if (name == "chdir") {
      std::string path = StringArg(args.at(0));
      cwd_[pid] = fs::path(path[0] == '/' ? path : Cwd(pid) + "/" + path).lexically_normal().string();
      while (cwd_[pid].size() > 1 && cwd_[pid].back() == '/') cwd_[pid].pop_back();
      return;
    }
    Op op{};
    if (name == "openat" || name == "open" || name == "creat") {
      std::string flags = args.size() > (name == "openat" ? 2u : 1u) ? args[name == "openat" ? 2 : 1] : "";
      auto path = Inside(pid, FdPath(result));
      if (!path || logical_.dirs.contains(*path) || *path == ".") return;
      DescriptorsOf(pid)[std::stol(result)] =
          Descriptor{*path, 0, flags.find("O_APPEND") != std::string::npos};
      bool exists = logical_.names.contains(*path);
      if (!exists && (flags.find("O_CREAT") != std::string::npos || name == "creat")) {
        op.kind = Op::kCreate;
        op.path = *path;
        op.inode = ++inodes_;
        Add(op, call);
      } else if (exists && flags.find("O_TRUNC") != std::string::npos &&
                 !logical_.data[logical_.names[*path]].empty()) {
        op.kind = Op::kTruncate;
        op.inode = logical_.names[*path];
        op.offset = 0;
        op.path = *path;
        Add(op, call);
      }
      return;
    }
    if (name == "write" || name == "pwrite64" || name == "writev" || name == "pwritev") {
      auto path = Inside(pid, FdPath(args.at(0)));
      if (!path || !logical_.names.contains(*path)) return;
      std::string bytes;
      if (name.ends_with("v")) {
        // [{iov_base="...", iov_len=N}, ...]: the strings hold no quotes, being in \x form.
        const std::string key = "iov_base=\"";
        for (std::size_t at = args.at(1).find(key); at != std::string::npos;
             at = args[1].find(key, at + 1)) {
          std::size_t from = at + key.size();
          bytes += Unescape(args[1].substr(from, args[1].find('"', from) - from));
        }
      } else {
        bytes = StringArg(args.at(1));
      }
      bytes.resize(std::stoul(result));
      std::optional<std::uint64_t> offset;
      if (name.starts_with("p")) offset = std::stoull(args.at(3));
      Write(pid, call, args[0], *path, std::move(bytes), offset);
      return;
    }
    if (name == "ftruncate") {
      auto path = Inside(pid, FdPath(args.at(0)));
      if (!path || !logical_.names.contains(*path)) return;
      op.kind = Op::kTruncate;
      op.path = *path;
      op.inode = logical_.names[*path];
      op.offset = std::stoull(args.at(1));
      Add(op, call);
      return;
    }
    if (name == "fsync" || name == "fdatasync") {
      auto path = Inside(pid, FdPath(args.at(0)));
      if (!path) return;
      op.path = *path;
      if (*path == "." || logical_.dirs.contains(*path)) {
        op.kind = Op::kFlushDir;
      } else if (logical_.names.contains(*path)) {
        op.kind = Op::kFlushFile;
        op.inode = logical_.names[*path];
      } else {
        return;
      }
      Add(op, call);
      return;
    }
    if (name == "syncfs" || name == "sync") {
      op.kind = Op::kFlushAll;
      Add(op, call);
      return;
    }
    // Name operations: the at-forms carry their folder, the others go by the working folder.
    std::vector<std::string> paths;
    for (const auto& arg : args)
      if (arg.starts_with("\"")) paths.push_back(StringArg(arg));
    std::vector<std::string> folders;
    for (const auto& arg : args)
      if (arg.starts_with("AT_FDCWD<") || (!arg.empty() && std::isdigit(arg[0]) && arg.find('<') != std::string::npos))
        folders.push_back(FdPath(arg));
    auto resolve = [&](std::size_t i) -> std::optional<std::string> {
      std::string path = paths.at(i);
      if (path[0] != '/' && i < folders.size()) path = folders[i] + "/" + path;
      return Inside(pid, path);
    };
    if (name == "rename" || name == "renameat" || name == "renameat2" || name == "link" ||
        name == "linkat") {
      auto from = resolve(0), to = resolve(1);
      if (!from || !to) return;
      if (logical_.dirs.contains(*from)) return;  // only the logs' folders are ever renamed
      op.kind = name.starts_with("link") ? Op::kLink : Op::kRename;
      op.path = *from;
      op.target = *to;
      Add(op, call);
      return;
    }
    bool removeDir = name == "rmdir" || (name == "unlinkat" && call.find("AT_REMOVEDIR") != std::string::npos);
    if (name == "unlink" || name == "unlinkat" || name == "rmdir") {
      auto path = resolve(0);
      if (!path) return;
      op.kind = removeDir ? Op::kRmdir : Op::kUnlink;
      op.path = *path;
      Add(op, call);
      return;
    }
    if (name == "mkdir" || name == "mkdirat") {
      auto path = resolve(0);
      if (!path) return;
      op.kind = Op::kMkdir;
      op.path = *path;
      Add(op, call);
    }
  }

  std::string dir_;
  std::map<std::string, std::string> cwd_;
  std::map<std::string, std::shared_ptr<Descriptors>> tables_;  // by process
  Tree logical_;
  int inodes_ = 0;
  std::vector<Op> ops_;
};

// ---------------------------------------------------------------------------------------------
// Recording and checking.

// The top-level files a tournament leaves, its record aside.
std::map<std::string, std::string> Outcome(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name == "runzelka.dat") continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    files[name] = bytes.str();
  }
  return files;
}

void PutTree(const Tree& tree, const fs::path& dir) {
  std::vector<std::string> dirs(tree.dirs.begin(), tree.dirs.end());
  std::sort(dirs.begin(), dirs.end());
  for (const auto& folder : dirs) fs::create_directories(dir / folder);
  for (const auto& [name, inode] : tree.names) {
    fs::path path = dir / name;
    // A file whose folder never reached the disk is lost with it.
    if (!fs::is_directory(path.parent_path())) continue;
    std::ofstream(path, std::ios::binary) << tree.data.at(inode);
  }
}

struct Exploration {
  std::size_t operations = 0, made = 0, distinct = 0, checked = 0;
  double seconds = 0;  // resuming and checking
  std::vector<std::string> failures;
};

// The driver's clock moves on a second at every reading: with its default delay of five
// seconds, every fifth zelka run is a checkpoint, in the traced run and in every replay alike.
const char* const kTickingClock = "RUNZELKA_TEST_CLOCK=1";

// A folder in memory where there is one: the resumed runs flush at every step, and only what
// they decide is checked here, not the disk.
struct StateDir {
  StateDir() {
    std::string pattern = (fs::is_directory("/dev/shm") ? std::string("/dev/shm")
                                                        : fs::temp_directory_path().string()) +
                          "/zelka-crash-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~StateDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// What a crash state holds of a tournament; nothing means a new start may begin. A tournament
// is there once runzelka.dat holds a whole record (a torn or zeroed one is not), or once
// anything of the tournament's own making reached the disk: a file zelka or the battle writes
// (tround.dat, warlist.dat, tstats.dat, trun.bat, final.dat, results.dat), tconf.dat or
// batstat.dat otherwise than laid out, or a file in the backup. The armies and the files laid
// out before the driver started, its leftovers and its empty folders are no tournament.
std::vector<std::string> OfATournament(const Tree& tree, const Tree& laidOut) {
  std::vector<std::string> found;
  for (const auto& [name, inode] : tree.names) {
    const std::string& bytes = tree.data.at(inode);
    if (name == "runzelka.dat") {
      if (runzelka::ParseRecord(bytes)) found.push_back("a whole record in runzelka.dat");
    } else if (name.starts_with("runzelka.bak/")) {
      found.push_back(name);
    } else if (name == "tconf.dat" || name == "batstat.dat") {
      auto before = laidOut.names.find(name);
      if (before == laidOut.names.end() || laidOut.data.at(before->second) != bytes)
        found.push_back(name + " otherwise than laid out");
    } else if (std::find(runzelka::kTournamentFiles.begin(), runzelka::kTournamentFiles.end(),
                         name) != runzelka::kTournamentFiles.end()) {
      found.push_back(name);
    }
  }
  return found;
}

// Resumes one crash state and tells what went wrong, or nothing.
std::optional<std::string> Check(const Tree& tree, const Tree& laidOut,
                                 const std::string& runzelka,
                                 const std::vector<std::string>& startArgs,
                                 const std::map<std::string, std::string>& expected,
                                 const std::vector<std::string>& fault) {
  StateDir dir;
  PutTree(tree, dir.path);
  // ZELKA_EXPLORER_KEEP=FOLDER keeps a copy of every failing state there, as the crash left it.
  const char* keep = std::getenv("ZELKA_EXPLORER_KEEP");
  fs::path kept = keep ? fs::path(keep) / dir.path.filename() : fs::path();
  if (keep) fs::copy(dir.path, kept, fs::copy_options::recursive);
  ProgramOptions options;
  options.environment = {kSeed, kTickingClock};
  options.environment.insert(options.environment.end(), fault.begin(), fault.end());
  std::vector<std::string> args = {"--fast", "--resume"};
  ProgramResult result = RunProgram(runzelka, args, dir.path, options);
  if (result.status != 0 && result.err.find("no tournament to resume") != std::string::npos) {
    // Nothing of the tournament reached the disk: it starts anew. Anywhere else, that would
    // throw away what the power cut left.
    std::vector<std::string> left = OfATournament(tree, laidOut);
    if (!left.empty())
      return "no tournament to resume, though the disk holds " + runzelka::Join(left, ", ");
    args = {"--fast"};
    args.insert(args.end(), startArgs.begin(), startArgs.end());
    result = RunProgram(runzelka, args, dir.path, options);
  }
  std::optional<std::string> failure;
  std::map<std::string, std::string> files = Outcome(dir.path);
  if (result.status != 0) failure = "status " + std::to_string(result.status) + ": " + result.err;
  for (const auto& [name, bytes] : expected)
    if (!failure && files[name] != bytes) failure = name + " differs from the uninterrupted run's";
  for (const auto& [name, bytes] : files)
    if (!failure && !expected.contains(name)) failure = "left behind: " + name;
  if (keep && !failure) fs::remove_all(kept);
  if (keep && failure) *failure += " (kept in " + kept.string() + ")";
  return failure;
}

// How many crash states a run checks, drawn from all it finds: ZELKA_EXPLORER_STATES, a number
// or "all"; 2000 unless set.
std::size_t MostStates() {
  const char* most = std::getenv("ZELKA_EXPLORER_STATES");
  if (most == nullptr) return 2000;
  if (std::string(most) == "all") return SIZE_MAX;
  return std::stoull(most);
}

// A new draw every run, so that runs together cover more states than one; ZELKA_EXPLORER_SEED
// replays one. The trace of a run with battles at once changes with the timing of its
// children, so a replay of that one may draw other states.
std::uint64_t Seed() {
  const char* given = std::getenv("ZELKA_EXPLORER_SEED");
  std::uint64_t seed = given ? std::stoull(given) : std::random_device{}() ^
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::cout << "crash states drawn with ZELKA_EXPLORER_SEED=" << seed << "\n";
  return seed;
}

// Plays a tournament under strace, then checks up to `most` of its distinct crash states, drawn
// at random with `seed` when there are more.
Exploration Explore(const std::string& runzelka, int armies,
                    const std::vector<std::string>& startArgs, std::size_t most,
                    std::uint64_t seed, std::size_t enoughFailures = SIZE_MAX,
                    const std::vector<std::string>& fault = {}) {
  Exploration exploration;
  ScratchDir reference, traced, capture;
  LayOut(reference, armies);
  ProgramOptions options;
  options.environment = {kSeed, kTickingClock};
  options.environment.insert(options.environment.end(), fault.begin(), fault.end());
  std::vector<std::string> args = {"--fast"};
  args.insert(args.end(), startArgs.begin(), startArgs.end());
  ProgramResult plain = RunProgram(runzelka, args, reference.path(), options);
  if (plain.status != 0) {
    exploration.failures.push_back("the uninterrupted run failed: " + plain.err);
    return exploration;
  }
  std::map<std::string, std::string> expected = Outcome(reference.path());

  LayOut(traced, armies);
  std::map<std::string, std::string> laidOut = Outcome(traced.path());
  std::string trace = (capture.path() / "trace").string();
  std::vector<std::string> straceArgs = {
      "-f", "-qq", "-y", "-xx", "-s", "1000000", "-o", trace,
      "-e", "trace=openat,open,creat,write,pwrite64,writev,pwritev,lseek,ftruncate,rename,"
            "renameat,renameat2,link,linkat,unlink,unlinkat,mkdir,mkdirat,rmdir,fsync,fdatasync,"
            "syncfs,sync,chdir,clone,clone3,vfork,fork",
      runzelka};
  straceArgs.insert(straceArgs.end(), args.begin(), args.end());
  options.timeoutSeconds = 300;
  // The leak checker stops the program's threads through ptrace, which strace holds already.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  options.environment.push_back("ASAN_OPTIONS=" + std::string(sanitizer ? sanitizer : "") +
                                ":detect_leaks=0");
  ProgramResult recorded = RunProgram(kStrace, straceArgs, traced.path(), options);
  if (recorded.status != 0) {
    exploration.failures.push_back("the traced run failed: " + recorded.err);
    return exploration;
  }
  if (Outcome(traced.path()) != expected)
    exploration.failures.push_back("the traced run ended otherwise than the one before it");

  // The armies and the two files laid out before the driver started were on the disk already.
  Tree initial;
  int inode = 0;
  for (const auto& [name, bytes] : laidOut) {
    initial.names[name] = --inode;
    initial.data[inode] = bytes;
  }
  TraceReader reader(traced.path(), initial);
  std::vector<Op> ops = reader.Read(capture.Read("trace"));
  exploration.operations = ops.size();
  // The model must end where the traced run did, or it misplaced or missed a write.
  std::map<std::string, std::string> modelled = reader.Files();
  for (const auto& entry : fs::recursive_directory_iterator(traced.path())) {
    std::string name = fs::relative(entry.path(), traced.path()).string();
    if (!entry.is_regular_file() || name.starts_with("runzelka.log")) continue;
    auto found = modelled.find(name);
    if (found == modelled.end() || found->second != ReadAll(entry.path()))
      exploration.failures.push_back("the trace read does not end with " + name + " as it is");
    if (found != modelled.end()) modelled.erase(found);
  }
  for (const auto& [name, bytes] : modelled)
    exploration.failures.push_back("the trace read ends with " + name + ", which is not there");
  if (!exploration.failures.empty()) return exploration;

  // A seeded sample of `most` of the distinct states, drawn as they come, so that only those
  // are kept.
  std::vector<CrashState> chosen;
  std::mt19937_64 random(seed);
  ForEachCrashState(
      initial, ops, seed,
      [&](CrashState&& state) {
        std::size_t count = ++exploration.distinct;
        if (chosen.size() < most) {
          chosen.push_back(std::move(state));
        } else if (std::size_t place = random() % count; place < most) {
          chosen[place] = std::move(state);
        }
      },
      &exploration.made);

  std::mutex lock;
  std::atomic<std::size_t> next{0};
  auto work = [&]() {
    for (std::size_t i; (i = next++) < chosen.size();) {
      {
        std::lock_guard<std::mutex> guard(lock);
        if (exploration.failures.size() >= enoughFailures) return;
      }
      const CrashState& state = chosen[i];
      auto failed = Check(Materialize(initial, ops, state), initial, runzelka, startArgs,
                          expected, fault);
      std::lock_guard<std::mutex> guard(lock);
      ++exploration.checked;
      if (failed) exploration.failures.push_back(state.account + ": " + *failed);
    }
  };
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  unsigned count = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) workers.emplace_back(work);
  for (auto& worker : workers) worker.join();
  exploration.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return exploration;
}

void Report(const char* what, const Exploration& exploration) {
  std::cout << what << ": " << exploration.operations << " file operations; "
            << exploration.made << " crash states made, " << exploration.distinct
            << " distinct, " << exploration.checked << " resumed and checked in "
            << exploration.seconds << " s, "
            << exploration.failures.size() << " ended otherwise\n";
  for (std::size_t i = 0; i < exploration.failures.size() && i < 20; ++i)
    std::cout << "  " << exploration.failures[i] << "\n";
}

bool Traceable() { return access(kStrace, X_OK) == 0; }

// Under the sanitizers each resumed run is several times slower and the suite would overrun;
// the kill tests and the real ext4 test still resume there.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "too slow under the sanitizers; the plain build explores"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

TEST(CrashExplorer, EveryCrashStateOfATournamentEndsAsTheUninterruptedRun) {
  SKIP_UNDER_SANITIZER();
  if (!Traceable()) GTEST_SKIP() << "strace is missing; scripts/setup installs it";
  Exploration exploration = Explore(ProgramPath("runzelka"), 5, {}, MostStates(), Seed());
  Report("one battle at a time, 5 armies", exploration);
  EXPECT_EQ(exploration.checked, std::min(MostStates(), exploration.distinct));
  EXPECT_TRUE(exploration.failures.empty());
}

TEST(CrashExplorer, EveryCrashStateOfATournamentWithBattlesAtOnceEndsAsTheUninterruptedRun) {
  SKIP_UNDER_SANITIZER();
  if (!Traceable()) GTEST_SKIP() << "strace is missing; scripts/setup installs it";
  Exploration exploration =
      Explore(ProgramPath("runzelka"), 5, {"--jobs", "4"}, MostStates(), Seed());
  Report("--jobs 4, 5 armies", exploration);
  EXPECT_EQ(exploration.checked, std::min(MostStates(), exploration.distinct));
  EXPECT_TRUE(exploration.failures.empty());
}

// The driver with a fault put in at run time through its disk seam. Each must be caught: the
// explorer must find states that end otherwise, and shows them.
TEST(CrashExplorer, CatchesEveryFaultPutIntoTheDriver) {
  SKIP_UNDER_SANITIZER();
  if (!Traceable()) GTEST_SKIP() << "strace is missing; scripts/setup installs it";
  const char* kFaults[] = {
      // the report's copy in the backup never flushed
      "unflushed:runzelka.bak/odd/tstats.dat,runzelka.bak/even/tstats.dat",
      "flush-after-record",    // no flush before the record names a checkpoint
      "record-before-backup",  // the record saved before the backup it names
      "one-backup-folder",     // the checkpoint's backup written over before the next one
      "one-record-slot",       // a single record slot
      "syncfs-returns",        // a flush of the file system that flushes nothing
  };
  std::uint64_t seed = Seed();
  for (const char* fault : kFaults) {
    Exploration exploration = Explore(ProgramPath("runzelka"), 5, {}, MostStates(), seed, 1,
                                      {std::string("RUNZELKA_TEST_FAULT=") + fault});
    Report(fault, exploration);
    EXPECT_FALSE(exploration.failures.empty()) << fault << " was not caught";
  }
}

}  // namespace
}  // namespace zelka::testing
