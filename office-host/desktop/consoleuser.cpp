/*
 * Builds Windows command lines that the C runtime splits back into the same strings, and holds the
 * one shared error for an empty console.
 */
#include "desktop/consoleuser.h"

namespace qva {

const Error& errNobodySignedIn() {
  static const Error err("nobody is signed in at the office computer");
  return err;
}

std::string quoteWindowsArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Doubling keeps the backslashes literal and the extra one escapes the quote: one backslash
      // before a quote becomes three.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      // Before other characters backslashes are already literal.
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Before the closing quote, every backslash is doubled so that none escapes it.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = quoteWindowsArgument(program);
  for (const auto& a : args) line += " " + quoteWindowsArgument(a);
  return line;
}

}  // namespace qva
