#pragma once
// The admission desk: who may come in, and who is asked first. A viewer that needs permission (the
// configuration asks it, and the viewer is staff or of unknown kind) is let in at once when the grant
// file covers it, otherwise asked on a task of its own; an approval is written to the grant file and
// kept fresh by one keeper task per admitted viewer identity while that viewer stays. The desk owns
// these tasks: stop() withdraws every open question and joins them.
//
// Lock: the admission lock guards the open questions, the admitted viewers and the keepers; it is held
// across the "asking" write and a leaving viewer's grant refresh, never across a question or a
// decision's call. It may be taken under the host lock, never the other way round; the link lock may
// be taken under it.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "base/taskset.h"
#include "config/config.h"
#include "signaling/consent.h"
#include "signaling/gatewaymessages.h"

namespace qva {

// askPermission is on and the viewer is staff or of unknown kind.
bool needsConsent(const Config& config, const JoinInfo& join);

// Open permission questions at once: each is a box on the screen and a task here, so no more of them
// than of sessions (host.h's maxSessions).
inline constexpr std::size_t maxQuestions = 16;

// What the desk works through; every member but the hook is needed.
struct AdmissionDeps {
  // Asks the person at the computer.
  ConsentAsker askConsent;
  // The consent-grant file. Empty: approvals are not remembered.
  std::string grantFile;
  // The wall-clock time that grants are written and read in.
  std::function<std::chrono::system_clock::time_point()> wallNow;
  // Paces the grant keepers; stop() ends their waits. Must outlive the desk.
  Clock* clock = nullptr;
  // Sends a signal payload (a consent state) to a peer; errors are dropped.
  std::function<void(const std::string& peerId, json::Value payload)> send;
  // Runs first on each question's task; tests use it to let a viewer leave before it is told "asking".
  std::function<void(const std::string& peerId)> onQuestionTaskForTesting;
};

class Admission {
 public:
  // admit: let the peer in. turnAway: it is not let in after all (refused, withdrawn, not asked).
  enum class Decision { admit, turnAway };
  using Decided = std::function<void(Decision)>;

  Admission(const Config& config, AdmissionDeps deps);
  ~Admission() { stop(); }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A client-joined: withdraws an open question of the peer's earlier join, then calls decided exactly
  // once, at once (on this thread) or from the question's task, with no admission lock held.
  void join(const std::string& peerId, const JoinInfo& join, Decided decided);
  // A client-left: withdraws the peer's open question, forgets its viewer and refreshes that viewer's
  // grant, so that it may come back within consentGrace without being asked.
  void left(const std::string& peerId);
  // The peer's session is registered for viewer (empty when unknown): the viewer is kept while the
  // peer stays, and its grant kept fresh. Called under the host lock.
  void admitted(const std::string& peerId, const std::string& viewer);
  // An admitted peer carries this viewer identity (recorded while askPermission is on).
  bool hasViewer(const std::string& viewer) const;
  // Withdraws every open question, forgets every viewer and joins every task. Harmless to call again.
  // Not to be called from a task the desk started.
  void stop();

 private:
  // One open permission question.
  struct Question {
    std::stop_source withdraw;
    std::atomic<bool> superseded{false};  // withdrawn by a second join of its peer, not a leave
  };
  void askFirst(const std::string& peerId, const JoinInfo& join, std::shared_ptr<Question> question,
                const Decided& decided);
  void keepGrant(const std::string& viewer);
  void sendConsent(const std::string& peerId, const char* state);
  bool hasViewerLocked(const std::string& viewer) const;
  void writeGrantFromNow(const std::string& viewer);

  const Config cfg_;
  const AdmissionDeps deps_;

  mutable std::mutex mu_;  // the admission lock
  bool stopped_ = false;
  std::map<std::string, std::shared_ptr<Question>> asking_;  // open questions by peer id
  std::map<std::string, std::string> viewerOf_;  // admitted peers' viewer identities
  std::set<std::string> keepers_;  // viewer identities whose grant keeper runs

  std::stop_source stop_;  // requested once, by stop(): ends the keepers' waits
  // The question and grant-keeper tasks. Last, so that they are joined before any member goes.
  TaskSet tasks_;
};

}  // namespace qva
