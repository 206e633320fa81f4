// The crash explorer: every file operation of a whole tournament played by runzelka is recorded
// with strace, replayed into a model of the file system, and every disk state a power cut could
// leave under that model is put into a fresh directory and resumed. Each must end with the files
// of the run that was never cut off.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
// makes it certain; a write may land whole, not at all, cut at a sector (512 bytes) or a page
// (4 KiB), or with the file's new size but zeros for its bytes. This is weaker than ext4 in its
// ordered mode (which writes a renamed file's data first) and about as strong as XFS.
//
// The states drawn from it, at every point before a name operation or a flush (and at the end):
// everything made so far landed; each loose write or truncation missing alone, or torn alone in
// each way above; all loose data lost; and, before each flush, for every place the loose names
// may stop at, those names with all loose data and with none of it.
void ForEachCrashState(const Tree& initial, const std::vector<Op>& ops,
                       const std::function<void(const Tree&, const std::string&)>& visit) {
  // Names and data commute: a state is the names of some prefix of the name operations, and
  // for every file the data operations made on it, each landed its own way.
  Tree logical = initial;       // everything made so far, landed
  Tree certain = initial;       // names as of the last flush of a folder (data not used)
  std::size_t certainNames = 0;
  std::vector<std::size_t> looseData;
  std::map<int, std::vector<std::size_t>> dataOps;  // by inode, in order
  auto dataOf = [&](int inode, const std::function<Landing(std::size_t)>& land) {
    bool differs = false;
    for (std::size_t i : looseData)
      if (ops[i].inode == inode && land(i) != Landing::kWhole) differs = true;
    if (!differs) return logical.data[inode];
    Tree one;
    auto found = initial.data.find(inode);
    one.data[inode] = found == initial.data.end() ? "" : found->second;
    for (std::size_t i : dataOps[inode]) {
      bool loose = std::find(looseData.begin(), looseData.end(), i) != looseData.end();
      Apply(one, ops[i], loose ? land(i) : Landing::kWhole);
    }
    return one.data[inode];
  };
  auto make = [&](const Tree& names, const std::function<Landing(std::size_t)>& land,
                  const std::string& account) {
    Tree state;
    state.names = names.names;
    state.dirs = names.dirs;
    for (const auto& [name, inode] : state.names)
      if (!state.data.contains(inode)) state.data[inode] = dataOf(inode, land);
    visit(state, account);
  };
  auto all = [](std::size_t) { return Landing::kWhole; };
  auto none = [](std::size_t) { return Landing::kNot; };
  for (std::size_t at = 0; at <= ops.size(); ++at) {
    bool end = at == ops.size();
    if (end || !ops[at].IsData()) {
      std::string where = " at operation " + std::to_string(at);
      make(logical, all, "everything landed" + where);
      make(logical, none, "no loose data landed" + where);
      for (std::size_t lost : looseData) {
        for (Landing way : {Landing::kNot, Landing::kCutAtSector, Landing::kCutAtPage,
                            Landing::kZeros}) {
          if (ops[lost].kind == Op::kTruncate && way != Landing::kNot) continue;
          if (way == Landing::kCutAtSector && ops[lost].bytes.size() <= 512) continue;
          if (way == Landing::kCutAtPage && ops[lost].bytes.size() <= 4096) continue;
          static const char* const kWays[] = {"", "lost", "cut at 512", "cut at 4096", "zeros"};
          make(logical, [&](std::size_t i) { return i == lost ? way : Landing::kWhole; },
               "operation " + std::to_string(lost) + " " + kWays[static_cast<int>(way)] + " (" +
                   ops[lost].what + ")" + where);
        }
      }
      // Before a flush: the loose names stopped anywhere, with all loose data and with none.
      bool flush = end || ops[at].kind == Op::kFlushDir || ops[at].kind == Op::kFlushAll ||
                   ops[at].kind == Op::kFlushFile;
      if (flush) {
        Tree names = certain;
        for (std::size_t m = certainNames; m < at; ++m) {
          if (!ops[m].IsName()) continue;
          std::string cut = "names before operation " + std::to_string(m) + " (" + ops[m].what + ")";
          make(names, all, cut + ", all data" + where);
          make(names, none, cut + ", no loose data" + where);
          Apply(names, ops[m]);
        }
      }
    }
    if (end) break;
    const Op& op = ops[at];
    Apply(logical, op);
    if (op.IsData()) {
      looseData.push_back(at);
      dataOps[op.inode].push_back(at);
    }
    if (op.kind == Op::kFlushFile)
      std::erase_if(looseData, [&](std::size_t i) { return ops[i].inode == op.inode; });
    if (op.kind == Op::kFlushDir || op.kind == Op::kFlushAll) {
      certain.names = logical.names;
      certain.dirs = logical.dirs;
      certainNames = at;
    }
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

 private:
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
      cwd_[std::to_string(std::stol(result))] = Cwd(pid);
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
    if (name == "write" || name == "pwrite64") {
      auto path = Inside(pid, FdPath(args.at(0)));
      if (!path || !logical_.names.contains(*path)) return;
      op.kind = Op::kWrite;
      op.path = *path;
      op.inode = logical_.names[*path];
      std::size_t written = std::stoul(result);
      op.bytes = StringArg(args.at(1)).substr(0, written);
      op.offset = name == "pwrite64" ? std::stoull(args.at(3)) : logical_.data[op.inode].size();
      Add(op, call);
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

std::size_t Fingerprint(const Tree& tree) {
  std::string all;
  for (const auto& folder : tree.dirs) all += "d " + folder + '\n';
  for (const auto& [name, inode] : tree.names) {
    const std::string& bytes = tree.data.at(inode);
    all += "f " + name + " " + std::to_string(bytes.size()) + '\n' + bytes;
  }
  return std::hash<std::string>{}(all);
}

struct Exploration {
  std::size_t operations = 0, made = 0, distinct = 0, checked = 0;
  std::vector<std::string> failures;
};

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

// Resumes one crash state and tells what went wrong, or nothing.
std::optional<std::string> Check(const Tree& tree, const std::string& runzelka,
                                 const std::vector<std::string>& startArgs,
                                 const std::map<std::string, std::string>& expected,
                                 const std::vector<std::string>& fault) {
  StateDir dir;
  PutTree(tree, dir.path);
  ProgramOptions options;
  options.environment = {kSeed};
  options.environment.insert(options.environment.end(), fault.begin(), fault.end());
  std::vector<std::string> args = {"--fast", "--resume"};
  ProgramResult result = RunProgram(runzelka, args, dir.path, options);
  if (result.status != 0 && result.err.find("no tournament to resume") != std::string::npos) {
    // Nothing of the tournament reached the disk: it starts anew.
    args = {"--fast"};
    args.insert(args.end(), startArgs.begin(), startArgs.end());
    result = RunProgram(runzelka, args, dir.path, options);
  }
  if (result.status != 0)
    return "status " + std::to_string(result.status) + ": " + result.err;
  std::map<std::string, std::string> files = Outcome(dir.path);
  for (const auto& [name, bytes] : expected)
    if (files[name] != bytes) return name + " differs from the uninterrupted run's";
  for (const auto& [name, bytes] : files)
    if (!expected.contains(name)) return "left behind: " + name;
  return std::nullopt;
}

// Plays a tournament under strace, then checks every crash state of it, up to `most` of them
// (spread evenly over the whole run when there are more).
Exploration Explore(const std::string& runzelka, int armies,
                    const std::vector<std::string>& startArgs, std::size_t most,
                    std::size_t enoughFailures = SIZE_MAX,
                    const std::vector<std::string>& fault = {}) {
  Exploration exploration;
  ScratchDir reference, traced, capture;
  LayOut(reference, armies);
  ProgramOptions options;
  options.environment = {kSeed};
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
      "-e", "trace=openat,open,creat,write,pwrite64,ftruncate,rename,renameat,renameat2,link,"
            "linkat,unlink,unlinkat,mkdir,mkdirat,rmdir,fsync,fdatasync,syncfs,sync,chdir,"
            "clone,clone3,vfork,fork",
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
  std::vector<Op> ops = TraceReader(traced.path(), initial).Read(capture.Read("trace"));
  exploration.operations = ops.size();
  std::vector<std::pair<Tree, std::string>> states;
  std::set<std::size_t> seen;
  ForEachCrashState(initial, ops, [&](const Tree& tree, const std::string& account) {
    ++exploration.made;
    if (seen.insert(Fingerprint(tree)).second) states.emplace_back(tree, account);
  });
  exploration.distinct = states.size();
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < states.size(); ++i)
    if (states.size() <= most || i * most / states.size() != (i + 1) * most / states.size())
      chosen.push_back(i);

  std::mutex lock;
  std::atomic<std::size_t> next{0};
  auto work = [&]() {
    for (std::size_t i; (i = next++) < chosen.size();) {
      {
        std::lock_guard<std::mutex> guard(lock);
        if (exploration.failures.size() >= enoughFailures) return;
      }
      const auto& [tree, account] = states[chosen[i]];
      auto failed = Check(tree, runzelka, startArgs, expected, fault);
      std::lock_guard<std::mutex> guard(lock);
      ++exploration.checked;
      if (failed) exploration.failures.push_back(account + ": " + *failed);
    }
  };
  std::vector<std::thread> workers;
  unsigned count = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) workers.emplace_back(work);
  for (auto& worker : workers) worker.join();
  return exploration;
}

void Report(const char* what, const Exploration& exploration) {
  std::cout << what << ": " << exploration.operations << " file operations; "
            << exploration.made << " crash states made, " << exploration.distinct
            << " distinct, " << exploration.checked << " resumed and checked, "
            << exploration.failures.size() << " ended otherwise\n";
  for (std::size_t i = 0; i < exploration.failures.size() && i < 20; ++i)
    std::cout << "  " << exploration.failures[i] << "\n";
}

bool Traceable() { return access(kStrace, X_OK) == 0; }

std::size_t MostStates() { return 1000; }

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
  Exploration exploration = Explore(ProgramPath("runzelka"), 5, {}, MostStates());
  Report("one battle at a time, 5 armies", exploration);
  EXPECT_GE(exploration.checked, MostStates());
  EXPECT_TRUE(exploration.failures.empty());
}

TEST(CrashExplorer, EveryCrashStateOfATournamentWithBattlesAtOnceEndsAsTheUninterruptedRun) {
  SKIP_UNDER_SANITIZER();
  if (!Traceable()) GTEST_SKIP() << "strace is missing; scripts/setup installs it";
  // Each of these states costs about twice as much to resume, with its battles fought ahead.
  std::size_t most = MostStates() * 3 / 5;
  Exploration exploration = Explore(ProgramPath("runzelka"), 5, {"--jobs", "4"}, most);
  Report("--jobs 4, 5 armies", exploration);
  EXPECT_GE(exploration.checked, most);
  EXPECT_TRUE(exploration.failures.empty());
}

// The driver with a fault put in at run time: it never flushes the report's copy in the backup.
// The explorer must find the states where the rollback puts back a report that never reached
// the disk.
TEST(CrashExplorer, CatchesADriverThatLeavesTheReportsBackupUnflushed) {
  SKIP_UNDER_SANITIZER();
  if (!Traceable()) GTEST_SKIP() << "strace is missing; scripts/setup installs it";
  Exploration exploration =
      Explore(ProgramPath("runzelka"), 5, {}, MostStates(), 10,
              {"RUNZELKA_TEST_FAULT=unflushed:runzelka.bak/odd/tstats.dat,"
               "runzelka.bak/even/tstats.dat"});
  Report("the driver without the report's flush, 5 armies", exploration);
  EXPECT_FALSE(exploration.failures.empty());
}

}  // namespace
}  // namespace zelka::testing
