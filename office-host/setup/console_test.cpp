/*
 * Drives the line prompt, the masked secret prompt, the closing pause and the ASCII case helpers
 * with a scripted console. A Script holds the text for line input, a fake key console and the
 * output written so far, and its io() passes them to the prompt under test. The two inputs are
 * separate: askSecret takes its keys from console.keys, while the Script's text feeds askLine and
 * also askSecret when no console is present.
 */
#include "setup/console.h"

#include <gtest/gtest.h>

#include "setup/testconsole.h"

namespace qva::setup {
namespace {

using testing::Script;

TEST(AskLine, PromptsShareOneReaderSoTypedAheadLinesAreKept) {
  // Read in pieces of every size, the lines reach the prompts whole and in order, trimmed.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    // The text has a CRLF ending, an empty line and a leading tab. In pieces of 1, the \r and the
    // \n come in separate reads; in pieces of 4096, everything comes with the first read, and the
    // later lines have to wait in the reader for their prompts.
    Script s("  first \r\nsecond\n\n\tthird", piece);
    auto io = s.io();
    EXPECT_EQ(askLine(io, "A: ").value(), "first");
    EXPECT_EQ(askLine(io, "B: ").value(), "second");
    EXPECT_EQ(askLine(io, "C: ").value(), "");
    EXPECT_EQ(askLine(io, "D: ").value(), "third");  // the input ends without a line end: still an answer
    auto closed = askLine(io, "E: ");
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().is(errNoConsole()));
    EXPECT_EQ(closed.error().message(), "setup needs a console to type in (no input available)");
    // A prompt is written before its read, so "E: " appears although no answer follows.
    EXPECT_EQ(s.out, "A: B: C: D: E: ");
  }
}

TEST(AskLine, AFailedReadIsNoConsoleOnlyWhenNothingWasRead) {
  Script partial("half", 4096, Error("broken pipe"));
  // The read error after "half" is dropped because there is text to return. The next prompt has
  // none, and reports errNoConsole instead of "broken pipe".
  EXPECT_EQ(askLine(partial.io(), "? ").value(), "half");
  auto nothing = askLine(partial.io(), "? ");
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().is(errNoConsole()));
}

TEST(InputReader, LinesLongerThanTheBufferComeWhole) {
  // More than three buffers long, so no single fill can hold the line.
  const std::string longLine(3 * InputReader::bufferSize + 17, 'x');
  Script s(longLine + "\nnext\n");
  auto first = s.reader.readLine();
  ASSERT_TRUE(first);
  // readLine keeps the line end; the trimming seen above belongs to askLine.
  EXPECT_EQ(first->text, longLine + "\n");
  EXPECT_FALSE(first->ended);
  EXPECT_EQ(s.reader.readLine()->text, "next\n");
}

struct SecretCase {
  std::string name;
  std::u16string keys;
  std::string want;    // the secret, when no error
  std::string error;   // the error's text, when one
  std::string shown;   // everything written after the prompt
};

TEST(AskSecret, KeySequences) {
  // A star is written for each UTF-16 unit, and "\b \b" steps back, blanks one star and steps back
  // again. U+1F511 takes two units, so it shows two stars, and one Backspace writes the erasing
  // sequence twice.
  const SecretCase cases[] = {
      {"typed and Enter", u"abc\r", "abc", "", "***\n"},
      {"line feed ends it too", u"abc\n", "abc", "", "***\n"},
      {"Backspace takes one back", u"ab\bc\r", "ac", "", "**\b \b*\n"},
      {"DEL is Backspace too", u"ab\x7f\x7f" u"c\r", "c", "", "**\b \b\b \b*\n"},
      {"Backspace on nothing is ignored", u"\b\x7f" u"a\r", "a", "", "*\n"},
      {"Esc cancels", u"ab\x1b" u"c\r", "", "cancelled", "**\n"},
      {"Ctrl+C cancels", u"ab\x03", "", "cancelled", "**\n"},
      {"other control keys are ignored", u"a\x01\t\x1f" u"b\r", "ab", "", "**\n"},
      {"an empty secret", u"\r", "", "", "\n"},
      {"blanks are kept", u" a b \r", " a b ", "", "*****\n"},
      {"beyond ASCII", u"\u00e9\u20ac\r", "\u00e9\u20ac", "", "**\n"},
      {"a pair of units is one character, and goes whole", u"x\U0001F511\b\r", "x", "", "***\b \b\b \b\n"},
      {"the input ends after typing", u"ab", "ab", "", "**\n"},
      {"the input ends before anything", u"", "", "setup needs a console to type in (no input available)", "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s("");
    s.console.keys = c.keys;
    auto r = askSecret(s.io(), "  Password : ");
    // Success is told by the empty error and not by want, since an empty secret is a valid answer.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(s.out, "  Password : " + c.shown);
    // The mode is back however the prompt ended.
    EXPECT_EQ(s.console.entered, 1);
    EXPECT_EQ(s.console.restored, 1);
    EXPECT_FALSE(s.console.masked);
  }
}

TEST(AskSecret, AReadErrorIsReturnedAndTheModeRestored) {
  Script s("");
  s.console.keys = u"ab";
  // The failure comes after both keys were read, and "ab" is not returned: a secret cut short by
  // an error is no answer, unlike askLine's "half".
  s.console.failAtEnd = Error("console read failed");
  auto r = askSecret(s.io(), "P: ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "console read failed");
  EXPECT_EQ(s.console.restored, 1);
}

TEST(AskSecret, CancelledLeavesTheRestUnread) {
  Script s("");
  s.console.keys = u"a\x1b" u"bc\r";
  ASSERT_FALSE(askSecret(s.io(), "P: "));
  // The "a" and Esc were taken from the five units, leaving b, c and Enter.
  EXPECT_EQ(s.console.unread(), 3u);
}

TEST(AskSecret, WithoutAConsoleItReadsAPlainLine) {
  Script s("  from a pipe \nnext\n");
  s.console.present = false;
  // This path trims like a line prompt, whereas blanks typed as keys are kept.
  EXPECT_EQ(askSecret(s.io(), "P: ").value(), "from a pipe");
  EXPECT_EQ(s.out, "P: \n");
  // The masked mode was never entered, so there is nothing to put back.
  EXPECT_EQ(s.console.restored, 0);
  EXPECT_EQ(askLine(s.io(), "Q: ").value(), "next");

  Script closed("");
  closed.console.present = false;
  auto r = askSecret(closed.io(), "P: ");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errNoConsole()));
  EXPECT_EQ(closed.out, "P: ");
}

TEST(Pause, WritesItsLineAndTakesOneLine) {
  Script s("whatever\nnext\n");
  pause(s.io());
  EXPECT_EQ(s.out, "\nPress Enter to close...");
  EXPECT_EQ(askLine(s.io(), "").value(), "next");
  pause(s.io());  // at the end of input it simply returns
}

TEST(Case, AsciiOnly) {
  EXPECT_EQ(asciiUpper("kvra-ab1c-\u00e9f"), "KVRA-AB1C-\u00e9F");
  EXPECT_EQ(asciiLower("ON Yes \u00c9"), "on yes \u00c9");
}

}  // namespace
}  // namespace qva::setup
