// The development build's stand-in for the question box: the files of its contract.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "signaling/consent.h"
#include "testing/tempdir.h"

namespace qva {
namespace {

using namespace std::chrono_literals;

// Points QUELMAR_DEV_DIR at a fresh folder for one test.
class ConsentStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string before setenv runs, which may make the pointer from getenv
    // invalid.
    if (const char* old = std::getenv("QUELMAR_DEV_DIR")) saved_ = old;
    ::setenv("QUELMAR_DEV_DIR", dir_.path().c_str(), 1);
  }
  // No variable and an empty one are kept apart: saved_ stays nullopt when there was none, and the
  // variable is then removed rather than set to "".
  void TearDown() override {
    if (saved_)
      ::setenv("QUELMAR_DEV_DIR", saved_->c_str(), 1);
    else
      ::unsetenv("QUELMAR_DEV_DIR");
  }
  std::string file(const char* name) const { return dir_.file(name); }

  // Asks on a thread of its own; the test answers through the files.
  std::future<ConsentAnswer> ask(std::string prompt, std::stop_token withdraw, std::chrono::milliseconds limit = 10s) {
    // Captures by copy, since the thread outlives this call's parameters. The future's destructor
    // waits for the thread, so a test that fails early still lasts until its question ends.
    return std::async(std::launch::async, [=] { return askConsentOnScreen(prompt, withdraw, limit); });
  }

  // The question is up once its line is in the log.
  bool waitLogged(std::size_t lines) {
    // 1000 tries 10 ms apart: gives up after about ten seconds.
    for (int i = 0; i < 1000; ++i) {
      auto text = fs::readFile(file("consent-log"));
      // Line feeds inside a prompt are logged as \n in two characters, so real line feeds count
      // questions.
      if (text && static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) >= lines) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  testing::TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(ConsentStandIn, AnswersFromTheAnswerFileAndTakesIt) {
  const struct {
    const char* written;
    ConsentAnswer answer;
  } cases[] = {
      {"ok", ConsentAnswer::allowed},
      {"cancel", ConsentAnswer::denied},
      {"  OK\n", ConsentAnswer::allowed},
      {"\tCancel \r\n", ConsentAnswer::denied},
  };
  // The log is appended to across the cases, so the count to wait for grows from 1 to 4.
  std::size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    std::stop_source never;
    auto answer = ask("Quelmar Tech Ann is asking", never.get_token());
    ASSERT_TRUE(waitLogged(++asked));
    ASSERT_TRUE(fs::writeFile(file("consent-answer"), c.written));
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.answer);
    EXPECT_FALSE(fs::exists(file("consent-answer"))) << "taken, so it cannot answer the next question";
  }
}

TEST_F(ConsentStandIn, LogsEachPromptOnOneLine) {
  // The answer can lie ready beforehand because the file is read once before the first sleep; the
  // call then returns without needing a second thread.
  ASSERT_TRUE(fs::writeFile(file("consent-answer"), "cancel"));
  std::stop_source never;
  EXPECT_EQ(askConsentOnScreen(consentPrompt("Bo\\b"), never.get_token(), 10s), ConsentAnswer::denied);
  ASSERT_TRUE(fs::writeFile(file("consent-answer"), "cancel"));
  EXPECT_EQ(askConsentOnScreen("two\r\nlines", never.get_token(), 10s), ConsentAnswer::denied);
  // The name holds one backslash, the log two, and this literal four.
  EXPECT_EQ(fs::readFile(file("consent-log")).value_or("?"),
            "Quelmar Tech Bo\\\\b is asking to connect to this computer.\\n\\n"
            "Click OK to let them see and use it, or Cancel to refuse.\\n\\n"
            "If nobody answers within 60 seconds, the request is refused.\n"
            "two\\r\\nlines\n");
}

TEST_F(ConsentStandIn, WithoutAnAnswerTheLimitEndsIt) {
  ASSERT_TRUE(fs::writeFile(file("consent-answer"), "maybe"));  // not an answer: left alone
  std::stop_source never;
  // The last sleep is cut to the deadline: the file is read at about 0, 200 and 300 ms, then the
  // limit ends the question.
  EXPECT_EQ(askConsentOnScreen("p", never.get_token(), 300ms), ConsentAnswer::timedOut);
  EXPECT_EQ(fs::readFile(file("consent-answer")).value_or("?"), "maybe");
}

TEST_F(ConsentStandIn, AWithdrawalEndsItAtOnce) {
  std::stop_source withdraw;
  // The limit is longer than the 10 s wait below, so a time-out cannot pass for the withdrawal.
  auto answer = ask("p", withdraw.get_token(), 60s);
  ASSERT_TRUE(waitLogged(1));
  withdraw.request_stop();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "well before the minute";
  EXPECT_EQ(answer.get(), ConsentAnswer::withdrawn);

  // Withdrawn before it is asked: not asked at all, and an answer lying there is not taken.
  ASSERT_TRUE(fs::writeFile(file("consent-answer"), "ok"));
  // A stop source stays stopped once asked, so this call returns before it touches the folder.
  EXPECT_EQ(askConsentOnScreen("p", withdraw.get_token(), 10s), ConsentAnswer::withdrawn);
  EXPECT_TRUE(fs::exists(file("consent-answer")));
}

TEST_F(ConsentStandIn, WithoutItsFolderNobodyCanBeAsked) {
  ::setenv("QUELMAR_DEV_DIR", "/proc/qva-no-such-folder/x", 1);
  std::stop_source never;
  // Nothing can be created under /proc, so the answer is denied before any polling, not a time-out
  // after 10 s.
  EXPECT_EQ(askConsentOnScreen("p", never.get_token(), 10s), ConsentAnswer::denied);
}

}  // namespace
}  // namespace qva
