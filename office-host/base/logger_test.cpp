#include "base/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "base/timefmt.h"

namespace qva {
namespace {

class Capture final : public Writer {
 public:
  Result<std::size_t> write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    writes.emplace_back(bytes);
    return bytes.size();
  }
  std::mutex mu;
  std::vector<std::string> writes;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setPrefix(std::string(log::programPrefix));
    first = std::make_shared<Capture>();
    second = std::make_shared<Capture>();
    log::setDestinations({first, second});
  }
  void TearDown() override {
    log::setDestinations({std::shared_ptr<Writer>(&stderrWriter(), [](Writer*) {})});
    log::setClock([] { return std::chrono::system_clock::now(); });
  }
  std::shared_ptr<Capture> first, second;
};

TEST_F(LoggerTest, LineHasLocalTimeThenPrefixThenMessage) {
  const auto when = std::chrono::system_clock::now();
  log::setClock([when] { return when; });
  log::line("host: ready");
  ASSERT_EQ(first->writes.size(), 1u);
  EXPECT_EQ(first->writes[0], formatLogTimestamp(toLocal(when)) + " quelmar-veraduz-azirer: host: ready\n");
  EXPECT_TRUE(std::regex_match(first->writes[0],
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} quelmar-veraduz-azirer: host: ready\n)")));
}

TEST_F(LoggerTest, EveryDestinationGetsTheSameWholeLineInOrder) {
  log::printf("display {}: {}x{} at ({},{})", 1, 1920, 1080, 0, 0);
  log::line("already ends\n");
  log::line("");
  ASSERT_EQ(first->writes.size(), 3u);
  EXPECT_EQ(first->writes, second->writes);
  EXPECT_TRUE(first->writes[0].ends_with("quelmar-veraduz-azirer: display 1: 1920x1080 at (0,0)\n"));
  EXPECT_TRUE(first->writes[1].ends_with("quelmar-veraduz-azirer: already ends\n")) << "no second line feed";
  EXPECT_TRUE(first->writes[2].ends_with("quelmar-veraduz-azirer: \n"));
}

TEST_F(LoggerTest, LinesStayUTF8WhenAMessageQuotesDamagedBytes) {
  log::line("config: bad byte \xff here");
  ASSERT_EQ(first->writes.size(), 1u);
  EXPECT_TRUE(first->writes[0].ends_with("config: bad byte \xef\xbf\xbd here\n"));
}

TEST_F(LoggerTest, ControlCharactersInsideAMessageAreEscapedSoItStaysOneLine) {
  struct Case {
    std::string message, written;
  } cases[] = {
      {"host: client p1\n2026/10/22 17:19:01 quelmar-veraduz-azirer: host: ready joined",
       "host: client p1\\n2026/10/22 17:19:01 quelmar-veraduz-azirer: host: ready joined"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"bell \x07, escape \x1b[2J, del \x7f", "bell \\x07, escape \\x1b[2J, del \\x7f"},
      {std::string("nul \0 inside", 12), "nul \\x00 inside"},
      {"ends with its own line feed\n", "ends with its own line feed"},
      {"two line feeds\n\n", "two line feeds\\n"},
      {"\n", ""},
      {"next line \xc2\x85 and csi \xc2\x9b", "next line \\u0085 and csi \\u009b"},
      {"separators \xe2\x80\xa8 \xe2\x80\xa9", "separators \\u2028 \\u2029"},
      {"letters stay: \xc2\xa0\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \\n", "letters stay: \xc2\xa0\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \\n"},
      {"damaged \xff\n then", "damaged \xef\xbf\xbd\\n then"},
      {"lone lead \xc2", "lone lead \xef\xbf\xbd"},
  };
  const auto when = std::chrono::system_clock::now();
  log::setClock([when] { return when; });
  const std::string head = formatLogTimestamp(toLocal(when)) + " quelmar-veraduz-azirer: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    first->writes.clear();
    log::line(c.message);
    ASSERT_EQ(first->writes.size(), 1u);
    EXPECT_EQ(first->writes[0], head + c.written + "\n");
    EXPECT_EQ(std::count(first->writes[0].begin(), first->writes[0].end(), '\n'), 1);
  }
}

TEST_F(LoggerTest, LinesFromManyTasksNeverInterleave) {
  constexpr int threads = 8, perThread = 200;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([t] {
      for (int i = 0; i < perThread; ++i) log::printf("task {} line {} {}", t, i, std::string(50, 'x'));
    });
  for (auto& w : workers) w.join();
  ASSERT_EQ(first->writes.size(), static_cast<size_t>(threads * perThread));
  std::regex whole(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} quelmar-veraduz-azirer: task \d line \d+ x{50}\n)");
  for (const auto& w : first->writes) ASSERT_TRUE(std::regex_match(w, whole)) << w;
  EXPECT_EQ(first->writes, second->writes) << "destinations see lines in the same order";
}

}  // namespace
}  // namespace qva
