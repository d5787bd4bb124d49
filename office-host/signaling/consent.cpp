/*
 * Words the question put to the person at the computer and keeps a consent grant, a viewer's name
 * with an end time, in a small JSON file. writeGrant stores it, readGrant loads it, and covers
 * decides whether it still applies to a given viewer.
 */
#include "signaling/consent.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace qva {
namespace {

// A grant file is a few dozen bytes; anything larger is not one.
constexpr std::int64_t maxGrantFile = 4096;

// Used for writing; the keys must match those readGrant looks up.
struct GrantRecord {
  std::string Viewer;
  std::string Until;
  template <class V>
  void fields(V& v) {
    v("viewer", Viewer);
    v("until", Until);
  }
};

// Points into the given object, so it is valid only while that object lives. Null stands for both
// a missing member and one that is not a string.
const std::string* stringMemberPtr(const json::Value& object, std::string_view key) {
  const json::Value* v = json::member(object, key);
  if (!v || !v->is_string()) return nullptr;
  return v->get_ptr<const json::Value::string_t*>();
}

}  // namespace

std::string consentPrompt(std::string_view who) {
  std::string text = who.empty() ? std::string("A Quelmar Tech") : fmt::format("Quelmar Tech {}", who);
  text += " is asking to connect to this computer.\n\n";
  text += "Click OK to let them see and use it, or Cancel to refuse.\n\n";
  text += fmt::format("If nobody answers within {} seconds, the request is refused.", consentWait.count());
  return text;
}

std::string nameOr(std::string_view who) { return who.empty() ? std::string("a Quelmar Tech") : std::string(who); }

bool ConsentGrant::covers(std::string_view who, std::chrono::system_clock::time_point now) const {
  // An empty name is refused first, or it would equal the empty viewer of a grant that could not
  // be read.
  return !who.empty() && who == viewer && now < trustedUntil(now);
}

std::chrono::system_clock::time_point ConsentGrant::trustedUntil(std::chrono::system_clock::time_point now) const {
  // The bound moves with now: with a grace of 10 minutes at 12:00, an end of 13:00 gives 12:10,
  // and one of 12:05 stays.
  const auto bound = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(consentGrace);
  return until < bound ? until : bound;
}

ConsentGrant readGrant(const std::string& path) {
  ConsentGrant grant;
  auto text = fs::readFile(path, maxGrantFile);
  if (!text) return grant;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return grant;
  // Field by field: a part that does not read leaves the rest as it was read.
  if (const std::string* viewer = stringMemberPtr(*parsed, "viewer")) grant.viewer = *viewer;
  if (const std::string* until = stringMemberPtr(*parsed, "until"))
    if (auto t = parseRFC3339(*until)) grant.until = *t;
  return grant;
}

Result<void> writeGrant(const std::string& path, std::string_view viewer, std::chrono::system_clock::time_point until) {
  // Counts as success and leaves an existing grant file as it is.
  if (path.empty() || viewer.empty()) return {};
  if (auto made = fs::makeDirs(fs::dirName(path)); !made) return fail(wrap(made.error(), "consent grant"));
  const std::string text =
      json::encode(GrantRecord{.Viewer = std::string(viewer), .Until = formatRFC3339Nano(toLocal(until))});
  if (auto written = fs::replaceFile(path, text); !written) return fail(wrap(written.error(), "consent grant"));
  return {};
}

std::string consentFile(std::string_view stateDir) { return fs::join(stateDir, "consent-grant"); }

}  // namespace qva
