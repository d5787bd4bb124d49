// The termios console against a real pseudo-terminal: keys typed at the terminal's far end, the mode
// checked before and after.
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "setup/console.h"
#include "setup/testconsole.h"

namespace qva::setup {
namespace {

class Pty : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  void TearDown() override {
    close(master_);
    close(slave_);
  }
  void type(std::string_view keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  // Whatever the terminal itself sent back (its echo), waiting briefly for it.
  std::string echoed() {
    std::string got;
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
      char buf[256];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  tcflag_t lflag() {
    termios t{};
    EXPECT_EQ(tcgetattr(slave_, &t), 0);
    return t.c_lflag;
  }
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(Pty, TypedUnseenAndTheModeIsBackAfterEnterOrCtrlC) {
  struct Case {
    std::string name;
    std::string keys;
    std::string want;   // empty: an error
    std::string error;
  } cases[] = {
      {"Enter", "s3cr\x7f" "et\xc3\xa9\r", "s3cet\u00e9", ""},
      {"Ctrl+C", "abc\x03", "", "cancelled"},
      {"Esc", "abc\x1b", "", "cancelled"},
  };
  const tcflag_t before = lflag();
  ASSERT_TRUE(before & ECHO);
  ASSERT_TRUE(before & ICANON);
  ASSERT_TRUE(before & ISIG);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto console = termiosConsole(slave_);
    testing::Script s("");
    ConsoleIO io{&s.reader, console.get(), [&](std::string_view t) { s.out += t; }};
    std::optional<Result<std::string>> r;
    bool maskedSeen = false;
    {
      std::jthread asker([&] { r = askSecret(io, "P: "); });
      // Type once the prompt has switched the terminal, as a person would after seeing it.
      for (int i = 0; i < 400 && (lflag() & ECHO); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      maskedSeen = !(lflag() & ECHO);
      // Even when it never switched, the typing ends the read, so the asker can be joined.
      type(maskedSeen ? c.keys : c.keys + "\r");
    }
    EXPECT_TRUE(maskedSeen);
    ASSERT_TRUE(r.has_value());
    if (c.error.empty()) {
      ASSERT_TRUE(*r) << r->error().message();
      EXPECT_EQ(**r, c.want);
    } else {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().message(), c.error);
    }
    EXPECT_EQ(lflag(), before);
    // The terminal echoed none of it: the stars are ours, on the output.
    EXPECT_EQ(echoed(), "");
  }
}

TEST(TermiosConsole, APipeIsNoConsoleAndTheSecretIsReadAsALine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto console = termiosConsole(fds[0]);
  EXPECT_FALSE(console->enterMasked());
  testing::Script s("piped\n");
  ConsoleIO io{&s.reader, console.get(), [&](std::string_view t) { s.out += t; }};
  EXPECT_EQ(askSecret(io, "P: ").value(), "piped");
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace qva::setup
