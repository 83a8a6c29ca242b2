// The public-address lookup against a stub HTTP server on 127.0.0.1 that
// serves the six page formats, one that never answers, and the rules that
// take the address out of a page.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "tests/common/logcapture.h"
#include "ui/remote/wanip.h"

using namespace vantrel;
using vantrel::testing::LogCapture;

namespace {

// Answers GET <path> with the page of that path; "/never" is taken and never answered.
class StubServer {
 public:
  // The address is zeroed, so the port is 0 and the system picks a free one; tests running side by
  // side can't collide on a fixed port.
  explicit StubServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // Reads back the port the system chose. Before bind there is none to read, and address() would
    // hand out port 0.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because run() uses the listening socket at once. A client that connects before
    // the thread first polls waits in the listen queue.
    thread_ = std::thread([this] { run(); });
  }
  // The join must come before the closes: run() adds to held_ without a lock and polls fd_, so
  // both may be touched here only once the thread has ended.
  ~StubServer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string address(const std::string& path) const { return "127.0.0.1:" + std::to_string(port_) + path; }
  // Counts accepted connections, including those answered with 404 or held open. It is atomic
  // because the test reads it while the server thread runs.
  int requests() const { return requests_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop look at stop_ again when no client comes; an endless poll
      // would leave the destructor waiting in join.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++requests_;
      std::string request;
      char buf[4096];
      // A request may arrive in pieces, so reading goes on to the blank line that ends the
      // headers, or until the client closes or an error occurs.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const size_t sp = request.find(' ');
      // For "GET /p0 HTTP/1.0" the blanks are at 3 and 7, so this takes 7 - 3 - 1 = 3 characters
      // from position 4: "/p0".
      const std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
      if (path == "/never") {
        // The connection stays open on purpose. Closing it would tell the client that the answer
        // is over, and the lookup would move on before its timeout.
        held_.push_back(c);
        continue;
      }
      const auto it = pages_.find(path);
      const std::string body = it == pages_.end() ? "not here" : it->second;
      // No Content-Length is sent; the close after the send marks the end of the body.
      const std::string answer = std::string(it == pages_.end() ? "HTTP/1.0 404 Not Found" : "HTTP/1.0 200 OK") +
                                 "\r\nContent-Type: text/html\r\n\r\n" + body;
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::map<std::string, std::string> pages_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// The six page formats, each reporting its own address.
std::map<std::string, std::string> sixPages() {
  // The digit in /p0 to /p5 is the entry whose markers fit that page, and the tests build the
  // paths from it. The last two pages are spoiled variants of 0 and 4 for the failure cases.
  return {
      {"/p0", "203.0.113.10"},
      {"/p1", "<html><body>Your Current Internet (WAN) IP:<br><b><font size=6 color=#0000FF> 203.0.113.11</font></b>"},
      {"/p2", "<div>x</div><div id=\"content1\"><h2>Meine IP: 203.0.113.12</h2><div>more</div>"},
      {"/p3", "<span style=\"font-family:Arial, Helvetica, sans-serif; font-size:36px; color:#694404\"><b> "
              "203.0.113.13</b>"},
      {"/p4", "<p>Your IP Address is : <b>203.0.113.14</b></p>"},
      // Line breaks inside the page are cleaned away before the markers are searched.
      {"/p5", "<h1 align=\"center\" class=\"style2\" >My IP is\r\n 203.0.113.15</h1>"},
      {"/p0nl", "203.0.113.10\n"},
      {"/p4open", "<p>Your IP Address is : <b>203.0.113.14"},
  };
}

TEST(WanIP, EachPageFormatGivesItsAddress) {
  StubServer server(sixPages());
  // Entry 5's marker ends before the blank that the page puts in front of the address.
  const char* expected[] = {"203.0.113.10", "203.0.113.11", "203.0.113.12", "203.0.113.13", "203.0.113.14",
                            " 203.0.113.15"};
  for (int entry = 0; entry < kWanIPProviderCount; ++entry) {
    SCOPED_TRACE(entry);
    // A new lookup for each round, with a single page filled in, so the address can only have come
    // from the entry under test.
    TWanIPLookup lookup;
    lookup.pages[static_cast<size_t>(entry)] = server.address("/p" + std::to_string(entry));
    lookup.timeoutMs = 2000;
    EXPECT_EQ(GetWANIP(lookup), expected[entry]);
  }
}

TEST(WanIP, TheInjectedStartEntryIsAskedFirstAndFailuresGoOnToTheNext) {
  StubServer server(sixPages());
  TWanIPLookup lookup;
  for (int i = 0; i < kWanIPProviderCount; ++i) lookup.pages[static_cast<size_t>(i)] = server.address("/p" + std::to_string(i));
  lookup.timeoutMs = 2000;
  for (int start : {0, 3, 5}) {
    LogCapture log;
    lookup.startEntry = [start] { return start; };
    const std::string got = GetWANIP(lookup);
    // The last two digits name the page that answered: start 3 must give "13". Comparing only the
    // end also leaves out the leading blank of entry 5.
    EXPECT_EQ(got.substr(got.size() - 2), "1" + std::to_string(start)) << got;
    EXPECT_TRUE(log.contains("GetWANIP: WAN IP provider " + std::to_string(start) + ";"));
  }
  // Entry 0 with a line break is no address, and an open marker gives nothing: entry 1 answers.
  lookup.pages[0] = server.address("/p0nl");
  lookup.pages[4] = server.address("/p4open");
  // Entry 4 finds no closing marker, so entry 5 is asked next and its address comes back with the
  // blank in front.
  lookup.startEntry = [] { return 4; };
  EXPECT_EQ(GetWANIP(lookup), " 203.0.113.15");
  lookup.startEntry = [] { return 0; };
  EXPECT_EQ(GetWANIP(lookup), "203.0.113.11");
}

TEST(WanIP, ANeverAnsweringServerIsBoundedByTheTimeoutAndACancelEndsTheLookup) {
  StubServer server({});
  TWanIPLookup lookup;
  for (auto& p : lookup.pages) p = server.address("/never");
  lookup.timeoutMs = 300;
  // Starting at 2 means the lookup must wrap past entry 5 to reach 0 and 1; without the wrap only
  // four requests would be counted.
  lookup.startEntry = [] { return 2; };
  LogCapture log;
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(GetWANIP(lookup), "");
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_EQ(server.requests(), 6) << "each entry once";
  // Six timeouts of 300 ms make 1800 ms. The lower bound allows 50 ms for timers that end a little
  // early, the upper one 1500 ms for a busy machine.
  EXPECT_GE(took, 6 * 300 - 50);
  EXPECT_LT(took, 6 * 300 + 1500);
  EXPECT_TRUE(log.contains("GetWANIP: WAN IP provider 2; WAN IP="));

  // A cancel after 100 ms ends the whole lookup at once.
  lookup.timeoutMs = 5000;
  begin = std::chrono::steady_clock::now();
  // begin is copied into the lambda, so it has to be set anew before this line; with the old value
  // the lookup would count as cancelled from the start.
  lookup.cancelled = [begin] { return std::chrono::steady_clock::now() - begin > std::chrono::milliseconds(100); };
  EXPECT_EQ(GetWANIP(lookup), "");
  took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_LT(took, 1000);
  // Six from the first lookup and one from this: the cancel breaks off the wait on the first entry
  // and no other is asked.
  EXPECT_EQ(server.requests(), 7);
}

TEST(WanIP, NoPagesConfiguredMeansNoRequest) {
  TWanIPLookup lookup;
  EXPECT_EQ(GetWANIP(lookup), "");
  EXPECT_EQ(ReadWanIPLookupFromConfig().pages, std::vector<std::string>(kWanIPProviderCount))
      << "no address page is built in";
  // Not plain HTTP: refused without a request.
  EXPECT_EQ(GetHTMLPage("https://example.invalid/ip", 200), "");
  EXPECT_EQ(GetHTMLPage("127.0.0.1:1/a b", 200), "");
}

TEST(WanIP, AddressRulesMarkersAndControlCharacters) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Blanks around the numbers are accepted, which lets entry 5's result through, while a line
  // break is not, which makes /p0nl fail. "1.2.3.0004" is refused although its last part is only
  // 4.
  for (const Case& c : {Case{"203.0.113.5", true}, Case{"1 . 2 . 3 . 4", true}, Case{" 10.0.0.1", true},
                        Case{"0.0.0.0", true}, Case{"256.1.1.1", false}, Case{"1.2.3", false},
                        Case{"1.2.3.4.5", false}, Case{"1.2.3.x", false}, Case{"1..2.3", false},
                        Case{"203.0.113.5\n", false}, Case{"", false}, Case{"1.2.3.0004", false}})
    EXPECT_EQ(isValidIPAddress(c.text), c.valid) << "\"" << c.text << "\"";
  EXPECT_EQ(getHTMLCodeBetween("a[b]c", "[", "]"), "b");
  EXPECT_EQ(getHTMLCodeBetween("a[]c", "[", "]"), "");
  // A missing end marker gives the same empty text as an empty stretch between markers, so a
  // caller can't tell the two apart.
  EXPECT_EQ(getHTMLCodeBetween("a[bc", "[", "]"), "");
  EXPECT_EQ(getHTMLCodeBetween("", "[", "]"), "");
  // The blank after \x1f also ends the escape; without it the d would be read as a further hex
  // digit.
  EXPECT_EQ(RemoveControlChars("a\r\nb\tc\x1f d"), "abc d");
  EXPECT_FALSE(GetLANIP().empty());
}

}  // namespace
