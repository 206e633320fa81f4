// The bracket page in a real browser: headless Chromium loads the page of a tournament played
// with the real programs, and its picture is parsed as XML by xmllint.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "outside/runzelka/bracket/page.h"
#include "tests/driver_testing.h"
#include "tests/hand_play.h"
#include "tests/program_run.h"

namespace zelka::testing {
namespace {

namespace fs = std::filesystem;

const std::string kChromium = "/usr/bin/chromium";
const std::string kXmllint = "/usr/bin/xmllint";

// Chromium as a test runs it: no window, nothing fetched but the page, a profile of its own.
// With a time budget it runs the page's timers in virtual time, so a reload comes at once.
ProgramResult Browse(const std::string& url, int virtualMilliseconds = 0) {
  // The scratch directory serves both as Chromium's profile and as the working directory of the
  // run, so each call starts from an empty profile.
  ScratchDir profile;
  std::vector<std::string> args = {"--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.path().string()};
  // A budget of 0 leaves the flag out, so the page is loaded once and its timers never run before
  // the DOM is printed.
  if (virtualMilliseconds > 0)
    args.push_back("--virtual-time-budget=" + std::to_string(virtualMilliseconds));
  // The serialized DOM goes to standard output, which the tests read as the result's `out`, and
  // the URL comes last, after every flag.
  args.push_back("--dump-dom");
  args.push_back(url);
  ProgramOptions options;
  options.timeoutSeconds = 90;
  return RunProgram(kChromium, args, profile.path(), options);
}

// A web server on the loopback that hands out bracket.html: `first` to the first request, then
// `later`. It counts the requests of the page.
class PageServer {
 public:
  PageServer(std::string first, std::string later)
      : first_(std::move(first)), later_(std::move(later)) {
    // SOCK_CLOEXEC keeps the listening socket from being inherited by the Chromium child that
    // RunProgram starts.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at 0, so bind takes a free port and getsockname reads back which one.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on the loopback");
    port_ = ntohs(address.sin_port);
    // The thread starts only after listener_ and port_ are set, because Serve polls listener_ at
    // once.
    thread_ = std::thread([this] { Serve(); });
  }
  ~PageServer() {
    // Serve sees the flag at the latest after one 50 ms poll timeout, so join waits about that
    // long; the listener is closed only after the join, so Serve never polls a closed descriptor.
    stop_ = true;
    thread_.join();
    close(listener_);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/bracket.html"; }
  int PageRequests() const { return pageRequests_; }

 private:
  void Serve() {
    std::map<int, std::string> clients;  // open connections and what they sent so far
    while (!stop_) {
      // The listener is always entry 0, so client sockets are entries 1 and up.
      std::vector<pollfd> watched = {{listener_, POLLIN, 0}};
      for (const auto& [fd, received] : clients) watched.push_back({fd, POLLIN, 0});
      // A timeout or a poll error just goes round again, so stop_ is checked at least every 50 ms.
      if (poll(watched.data(), watched.size(), 50) <= 0) continue;
      if (watched[0].revents & POLLIN) {
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) clients[client] = "";
      }
      // The loop walks `watched`, not `clients`, so erasing a client inside it leaves the
      // iteration intact.
      for (std::size_t i = 1; i < watched.size(); ++i) {
        // Hangups and errors also set revents; read then returns 0 or -1, and the connection is
        // closed without an answer.
        if (!watched[i].revents) continue;
        int fd = watched[i].fd;
        char buffer[4096];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) clients[fd].append(buffer, static_cast<std::size_t>(got));
        // A request counts as complete at its blank line; anything after the headers is ignored,
        // and each connection gets one answer and is closed.
        if (got > 0 && clients[fd].find("\r\n\r\n") == std::string::npos) continue;
        if (got > 0) Answer(fd, clients[fd]);
        close(fd);
        clients.erase(fd);
      }
    }
    for (const auto& [fd, received] : clients) close(fd);
  }

  void Answer(int fd, const std::string& request) {
    std::string status = "404 Not Found", body;
    // The trailing space makes the match exact, so a request such as the browser's favicon gets
    // 404 and is not counted.
    if (request.starts_with("GET /bracket.html ")) {
      status = "200 OK";
      // The first page request gets `first_` and every later one `later_`; e.g. the third request
      // still gets `later_`.
      body = pageRequests_++ == 0 ? first_ : later_;
    }
    std::string response = "HTTP/1.1 " + status +
                           "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (std::size_t done = 0; done < response.size();) {
      ssize_t sent = write(fd, response.data() + done, response.size() - done);
      // When a write fails the rest of the answer is dropped, and Serve closes the socket.
      if (sent <= 0) return;
      done += static_cast<std::size_t>(sent);
    }
  }

  std::string first_, later_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Both are atomic because the test thread reads them while the server thread writes them.
  std::atomic<bool> stop_ = false;
  std::atomic<int> pageRequests_ = 0;
};

// Takes the first "<svg" through the end of the first "</svg>" (6 bytes), or "" when either is
// missing.
std::string Svg(const std::string& page) {
  std::size_t start = page.find("<svg");
  std::size_t end = page.find("</svg>");
  if (start == std::string::npos || end == std::string::npos) return "";
  return page.substr(start, end + 6 - start);
}

// The part of the page that draws one round.
std::string RoundGroup(const std::string& dom, int number) {
  std::size_t start = dom.find("id=\"round-" + std::to_string(number) + "\"");
  if (start == std::string::npos) return "";
  // Runs from the id attribute to the first "</g>" after it; when none follows, find gives npos
  // and substr keeps the rest of the DOM.
  return dom.substr(start, dom.find("</g>", start) - start);
}

bool HasText(const std::string& part, const std::string& text) {
  // The text must be an element's whole content between ">" and "<", so a name that is only part
  // of a longer text does not count.
  return part.find(">" + text + "<") != std::string::npos;
}

TEST(BracketPage, ChromiumShowsEveryArmyTheChampionAndEveryRoundsWins) {
  ScratchDir dir;
  // 13 armies make 12 rounds, one fewer than the armies.
  std::vector<std::string> armies = LayOut(dir, 13);
  SeenTournament seen = PlayByHandToEnd(dir);
  ASSERT_EQ(seen.rounds.size(), 12u);
  const std::string& champion = seen.rounds.back().winner;
  ASSERT_TRUE(runzelka::WriteBracketPage(dir.path().string()));
  std::string page = dir.Read("bracket.html");
  EXPECT_EQ(page.find("http-equiv=\"refresh\""), std::string::npos) << "the final page reloads";
  // Each of these would make the page fetch or run something from elsewhere.
  for (const char* outside : {"<script", "<link", "src=", "href=", "@import", "url("})
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;

  ProgramResult browsed = Browse("file://" + (dir.path() / "bracket.html").string());
  ASSERT_EQ(browsed.status, 0) << browsed.err;
  const std::string& dom = browsed.out;
  for (const std::string& army : armies) EXPECT_TRUE(HasText(dom, army)) << army;
  EXPECT_NE(dom.find("Champion: " + champion + "</p>"), std::string::npos) << dom;
  std::size_t championBox = dom.find("id=\"champion\"");
  ASSERT_NE(championBox, std::string::npos);
  EXPECT_TRUE(std::regex_search(dom.substr(championBox, dom.find("</g>", championBox) - championBox),
                                std::regex("class=\"name winner\"[^>]*>" + champion + "<")));

  for (std::size_t number = 1; number <= seen.rounds.size(); ++number) {
    SCOPED_TRACE("round " + std::to_string(number));
    const SeenRound& round = seen.rounds[number - 1];
    std::string group = RoundGroup(dom, static_cast<int>(number));
    // The four values must appear in this order within the round's group: south, its wins, north,
    // its wins.
    std::regex rows(">" + round.south + "<.*>" + std::to_string(round.southWins) + "<.*>" +
                    round.north + "<.*>" + std::to_string(round.northWins) + "<");
    EXPECT_TRUE(std::regex_search(group, rows)) << group;
    EXPECT_TRUE(std::regex_search(group, std::regex("class=\"name winner\"[^>]*>" + round.winner + "<")))
        << group;
    EXPECT_TRUE(std::regex_search(group, std::regex("class=\"name loser\"[^>]*>" +
                                                    (round.winner == round.south ? round.north
                                                                                 : round.south) +
                                                    "<")))
        << group;
  }

  // xmllint parses the picture as XML; an empty error stream means it gave no warnings either.
  dir.Write("bracket.svg", Svg(page));
  ProgramResult parsed = RunProgram(kXmllint, {"--noout", "bracket.svg"}, dir.path());
  EXPECT_EQ(parsed.status, 0) << parsed.err;
  EXPECT_EQ(parsed.err, "");
}

// A tab on the page of a running tournament follows it: the page reloads itself and then shows
// what the files say by then. The page of a finished tournament is loaded once and stays.
TEST(BracketPage, ReloadsWhileTheTournamentRunsAndStopsAtTheEnd) {
  ScratchDir dir;
  LayOut(dir, 13);
  StartByHand(dir);
  SeenTournament seen;
  while (seen.rounds.size() < 5 || seen.currentBattles < 1) ASSERT_TRUE(StepByHand(dir, seen));
  ASSERT_TRUE(runzelka::WriteBracketPage(dir.path().string()));
  const std::string running = dir.Read("bracket.html");
  EXPECT_NE(running.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
  EXPECT_NE(running.find("Round 6 \u2013 under way"), std::string::npos);
  while (StepByHand(dir, seen)) {
  }
  ASSERT_TRUE(runzelka::WriteBracketPage(dir.path().string()));
  const std::string finished = dir.Read("bracket.html");
  const std::string champion = "Champion: " + seen.rounds.back().winner + "</p>";

  {
    SCOPED_TRACE("running");
    // The running page's 5-second refresh fires within the 20 s of virtual time; the second
    // request gets the finished page, which has no refresh, so exactly two requests are made and
    // the DOM shows the champion.
    PageServer server(running, finished);
    ProgramResult browsed = Browse(server.Url(), 20000);
    EXPECT_EQ(browsed.status, 0) << browsed.err;
    EXPECT_EQ(server.PageRequests(), 2);
    EXPECT_NE(browsed.out.find(champion), std::string::npos) << browsed.out;
  }
  {
    SCOPED_TRACE("finished");
    // Served first, the finished page has no refresh, so the running page offered for later
    // requests is never fetched.
    PageServer server(finished, running);
    ProgramResult browsed = Browse(server.Url(), 20000);
    EXPECT_EQ(browsed.status, 0) << browsed.err;
    EXPECT_EQ(server.PageRequests(), 1);
    EXPECT_NE(browsed.out.find(champion), std::string::npos) << browsed.out;
  }
}

}  // namespace
}  // namespace zelka::testing
