#include "signaling/admission.h"

#include <algorithm>
#include <utility>

#include "base/logger.h"

namespace qva {
namespace {

// A consent state for the viewer, the payload of a signal message.
struct ConsentState {
  std::string Kind = "consent";
  std::string State;
  template <class V>
  void fields(V& v) {
    v("kind", Kind);
    v("state", State);
  }
};

}  // namespace

bool needsConsent(const Config& config, const JoinInfo& join) {
  return config.AskPermission && join.staff.value_or(true);
}

Admission::Admission(const Config& config, AdmissionDeps deps)
    : cfg_(config), deps_(std::move(deps)) {}

void Admission::writeGrantFromNow(const std::string& viewer) {
  (void)writeGrant(deps_.grantFile, viewer,
                   deps_.wallNow() + std::chrono::duration_cast<std::chrono::system_clock::duration>(consentGrace));
}

void Admission::join(const std::string& peerId, const JoinInfo& join, Decided decided) {
  // A question still open for this peer belongs to its earlier join: withdrawn, or its answer would
  // admit the peer on the strength of a join that is no longer current, and a second question would
  // find the first one's entry in its place.
  std::shared_ptr<Question> earlier;
  {
    std::lock_guard lock(mu_);
    if (auto it = asking_.find(peerId); it != asking_.end()) {
      earlier = std::move(it->second);
      asking_.erase(it);
      earlier->superseded = true;
      earlier->withdraw.request_stop();
    }
  }
  if (earlier) log::printf("host: client {} joined again; the open question is withdrawn", peerId);

  if (!needsConsent(cfg_, join)) return decided(Decision::admit);

  const auto now = deps_.wallNow();
  const ConsentGrant grant = readGrant(deps_.grantFile);
  // A grant that reaches too far ahead is trusted only to now + consentGrace, and written back
  // so, or the bound would move on with every read.
  if (grant.beyondGrace(now)) (void)writeGrant(deps_.grantFile, grant.viewer, grant.trustedUntil(now));
  if (grant.covers(join.viewer, now)) {
    log::printf("host: {} was allowed in a moment ago; not asking again", nameOr(join.who));
    return decided(Decision::admit);
  }

  auto question = std::make_shared<Question>();
  bool full = false;
  {
    std::lock_guard lock(mu_);
    // stop() withdraws what is recorded; after it nothing more is asked.
    if (stopped_) return decided(Decision::turnAway);
    if (asking_.size() >= maxQuestions) {
      full = true;
    } else {
      asking_[peerId] = question;
    }
  }
  if (full) {
    log::printf("host: {} permission questions already open; {} not asked", maxQuestions, peerId);
    return decided(Decision::turnAway);
  }
  if (!tasks_.start([this, peerId, join, question, decided] { askFirst(peerId, join, question, decided); })) {
    {
      std::lock_guard lock(mu_);
      if (auto it = asking_.find(peerId); it != asking_.end() && it->second == question) asking_.erase(it);
    }
    decided(Decision::turnAway);
  }
}

void Admission::askFirst(const std::string& peerId, const JoinInfo& join, std::shared_ptr<Question> question,
                         const Decided& decided) {
  if (deps_.onQuestionTaskForTesting) deps_.onQuestionTaskForTesting(peerId);
  const std::string name = nameOr(join.who);
  bool open = false;
  {
    std::lock_guard lock(mu_);
    // A viewer who has left (or joined again) since gets no state: "asking" goes out only while the
    // question is still the peer's, and under the lock that its leave takes.
    if (auto it = asking_.find(peerId); it != asking_.end() && it->second == question) {
      open = true;
      sendConsent(peerId, "asking");
    }
  }
  if (!open) {
    if (!question->superseded) log::printf("host: {} left before anybody answered", name);
    return decided(Decision::turnAway);
  }
  log::printf("host: asking permission for {} ({})", name, peerId);
  // Blocks until an answer, the time-out or the withdrawal; no lock is held.
  const ConsentAnswer answer = deps_.askConsent(consentPrompt(join.who), question->withdraw.get_token());

  open = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = asking_.find(peerId); it != asking_.end() && it->second == question) {
      asking_.erase(it);
      open = true;
    }
  }
  if (!open) {
    if (!question->superseded) log::printf("host: {} left before anybody answered", name);
    return decided(Decision::turnAway);
  }
  switch (answer) {
    case ConsentAnswer::allowed:
      log::printf("host: permission GIVEN for {}", name);
      writeGrantFromNow(join.viewer);
      return decided(Decision::admit);
    case ConsentAnswer::timedOut:
      log::printf("host: permission request for {} timed out; refused", name);
      sendConsent(peerId, "timeout");
      break;
    default:
      log::printf("host: permission REFUSED for {}", name);
      sendConsent(peerId, "denied");
      break;
  }
  decided(Decision::turnAway);
}

void Admission::sendConsent(const std::string& peerId, const char* state) {
  deps_.send(peerId, json::toValue(ConsentState{.State = state}));
}

void Admission::keepGrant(const std::string& viewer) {
  while (deps_.clock->sleepFor(consentRefresh, stop_.get_token())) {
    {
      std::lock_guard lock(mu_);
      // Ends in the same step as it stops being the viewer's keeper, so that a later admission of
      // the viewer starts a new one rather than relying on this one.
      if (stopped_ || !hasViewerLocked(viewer)) {
        keepers_.erase(viewer);
        return;
      }
    }
    writeGrantFromNow(viewer);
  }
  std::lock_guard lock(mu_);
  keepers_.erase(viewer);
}

void Admission::admitted(const std::string& peerId, const std::string& viewer) {
  bool keeper = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    viewerOf_.erase(peerId);
    if (!viewer.empty() && cfg_.AskPermission) {
      // One keeper per viewer identity: a viewer who comes and goes while its keeper sleeps keeps
      // that one.
      keeper = keepers_.insert(viewer).second;
      viewerOf_[peerId] = viewer;
    }
  }
  if (keeper && !tasks_.start([this, viewer] { keepGrant(viewer); })) {
    std::lock_guard lock(mu_);
    keepers_.erase(viewer);
  }
}

void Admission::left(const std::string& peerId) {
  std::lock_guard lock(mu_);
  if (auto it = asking_.find(peerId); it != asking_.end()) {
    it->second->withdraw.request_stop();
    asking_.erase(it);
  }
  if (auto it = viewerOf_.find(peerId); it != viewerOf_.end()) {
    const std::string viewer = std::move(it->second);
    viewerOf_.erase(it);
    // The viewer may come back within consentGrace of leaving without being asked.
    if (readGrant(deps_.grantFile).viewer == viewer) writeGrantFromNow(viewer);
  }
}

bool Admission::hasViewer(const std::string& viewer) const {
  std::lock_guard lock(mu_);
  return hasViewerLocked(viewer);
}

bool Admission::hasViewerLocked(const std::string& viewer) const {
  return std::ranges::any_of(viewerOf_, [&](const auto& entry) { return entry.second == viewer; });
}

void Admission::stop() {
  stop_.request_stop();
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [peerId, question] : asking_) question->withdraw.request_stop();
    asking_.clear();
    viewerOf_.clear();
  }
  // Outside the lock: the tasks take it on their way out.
  tasks_.stopAndJoin();
}

}  // namespace qva
