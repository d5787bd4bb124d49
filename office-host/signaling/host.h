#pragma once
// The signaling host: the agent's one WebSocket to the gateway, kept open with back-off, and the
// registry of viewer sessions by peer id. Gateway messages are handled one at a time on the task
// that runs run(); sessions talk back to their viewer through a send function that the host wraps
// in a "signal" envelope.
//
// Viewers that need permission are asked on a task of their own (askFirst); an approval is kept in
// the grant file and kept fresh by one task per admitted viewer identity (keepGrant). The host owns
// these tasks: stop() withdraws every open question and joins them.
//
// Locks: the host lock guards the connection, the session registry, the ICE list, the open
// questions, the peers being admitted and the viewer map, and is held across each WebSocket write
// (and the grant refresh of a leaving viewer), never across a read, a question or a session call
// other than close() in stop(). stop() closes sessions under it, so a
// session's lock may be taken under the host lock but never the other way round, and a session's
// close() must neither take the host lock nor wait for a task blocked in its send function.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/json.h"
#include "config/config.h"
#include "gateway/ticket.h"
#include "net/websocket.h"
#include "signaling/consent.h"
#include "signaling/gatewaymessages.h"

namespace qva {

// Reconnect waits: 1, 2, 4, 8, 16, 16, ... seconds; a connection that lived backoffSettled or
// longer starts the series again.
inline constexpr std::chrono::seconds backoffMin{1};
inline constexpr std::chrono::seconds backoffMax{16};
inline constexpr std::chrono::seconds backoffSettled{30};

// Bound on one incoming signaling message. The largest ones carry an SDP text of a few KiB; a
// message over this ends the connection like any other read error.
inline constexpr std::size_t maxSignalingMessage = 1 << 20;

// Viewers admitted at once. A practice's technicians never come near it; the bound keeps a gateway
// (or whoever holds its side) from making this computer hold peer connections and capture tasks
// without end.
inline constexpr std::size_t maxSessions = 16;

// "not connected": what write() returns while there is no signaling connection.
const Error& errNotConnected();

struct BackoffStep {
  std::chrono::nanoseconds wait;  // how long to wait before the next attempt
  std::chrono::nanoseconds next;  // the delay to hand to the following step
};

// The wait after a connection that lived `lived`, given the current delay, and the delay after it.
BackoffStep nextBackoff(std::chrono::nanoseconds delay, std::chrono::nanoseconds lived);

// One admitted viewer's session as the host sees it.
class HostSession {
 public:
  virtual ~HostSession() = default;
  // Makes and sends the offer. Called once, right after creation and registration.
  virtual Result<void> start() = 0;
  // A signal payload from this session's peer, as the gateway delivered it (null when absent).
  virtual void handleSignal(const json::Value& payload) = 0;
  // Ends the session's work. May be called with the host lock held: it must not take that lock
  // nor wait for a task that may be blocked in the send function. A session is never destroyed
  // under the host lock.
  virtual void close() = 0;
};

// Sends one payload to the session's peer; errors are dropped. Safe from any thread, and after
// the host is gone (the payload is then lost).
using SessionSend = std::function<void(json::Value payload)>;

using SessionFactory =
    std::function<Result<std::shared_ptr<HostSession>>(std::vector<IceServer> ice, SessionSend send)>;

// askPermission is on and the viewer is staff or of unknown kind.
bool needsConsent(const Config& config, const JoinInfo& join);

// What the host reaches the outside world through. Empty members get the real thing.
struct HostDeps {
  // A ticket with its ICE servers: before each connection, and for each new session's fresh
  // relay credentials. Default: getTicket over the shared HTTPS client.
  std::function<Result<TicketResult>()> ticket;
  // Opens the signaling WebSocket. Default: dialSignal over the shim's dialer.
  std::function<Result<std::unique_ptr<net::WebSocketConnection>>()> dial;
  // Creates a viewer's session. Default: none, and joining viewers get no session.
  SessionFactory newSession;
  // How long connections live, and the back-off wait; the host's stop ends a wait at once.
  // Also paces the grant keepers. Default: the steady clock. Must outlive the host.
  Clock* clock = nullptr;
  // Asks the person at the computer whether a viewer may come in. Default: askConsentOnScreen.
  ConsentAsker askConsent;
  // The consent-grant file. Empty: approvals are not remembered.
  std::string grantFile;
  // The wall-clock time that grants are written and read in. Default: the system clock.
  std::function<std::chrono::system_clock::time_point()> wallNow;
};

// Threads owned by one object: started on request, each joined by stopAndJoin() or the destructor,
// never detached. Finished ones are joined as new ones start, so a long life does not pile them up.
class TaskSet {
 public:
  ~TaskSet() { stopAndJoin(); }
  // Runs fn on a thread of its own; false (and nothing runs) once stopAndJoin() has begun.
  bool start(std::function<void()> fn);
  // Joins every task and starts no more. A task that calls it is not waited for by itself.
  void stopAndJoin();

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
  bool closed_ = false;
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  // Use newHost().
  Host(Config config, HostDeps deps);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The reconnecting loop; returns only once the host is stopped. Run it on one task of its own,
  // holding a reference to the host.
  void run();

  // One connection's life, from the ticket to the failed read. Always ends with an error.
  Error connectOnce();

  // Sends one message as a compact JSON text frame ending in a line feed, or errNotConnected.
  Result<void> write(const json::Value& message);

  // Creates, registers and starts the session of an admitted peer.
  void startSession(const std::string& peerId, const std::string& viewer);

  // Fresh relay credentials for a new session, falling back to the last known list.
  std::vector<IceServer> sessionICE();

  // One gateway message, as the reader hands it over; what it cannot read it ignores.
  void handleMessage(std::string_view text);
  void routeSignal(const std::string& from, const json::Value& payload);
  // Admits the viewer at once, or asks first on a task of its own.
  void handleJoin(const std::string& peerId, const JoinInfo& join);
  void handleLeft(const std::string& peerId);

  // Ends the loop, closes every session, withdraws every open question and drops the connection,
  // ending a blocked read or write; then joins the question and grant tasks. Returns without
  // waiting for run(). Harmless to call again. Not to be called from a task the host started.
  void stop();

  // An admitted peer carries this viewer identity (recorded while askPermission is on).
  bool hasViewer(const std::string& viewer) const;

  // A session is registered. Never waits for the host lock.
  bool viewing() const;
  // A signaling connection is held, from the open WebSocket until it has failed. Never waits
  // for the host lock.
  bool connected() const;

 private:
  void setConnection(std::shared_ptr<net::WebSocketConnection> conn);
  bool stopped() const { return stop_.stop_requested(); }
  // There is room for peerId: it has a session already, or fewer than maxSessions are registered.
  bool hasRoomLocked(const std::string& peerId) const;
  void logNoRoom(const std::string& peerId);
  SessionSend sendTo(const std::string& peerId);
  bool hasViewerLocked(const std::string& viewer) const;

  // One open permission question.
  struct Question {
    std::stop_source withdraw;
    std::atomic<bool> superseded{false};  // withdrawn by a second join of its peer, not a leave
  };
  void askFirst(const std::string& peerId, const JoinInfo& join, std::shared_ptr<Question> question);
  void keepGrant(const std::string& viewer);
  // Marks peerId as being admitted and returns the mark; a session is registered only while its
  // mark is still the peer's.
  std::uint64_t markPendingLocked(const std::string& peerId);
  void admit(const std::string& peerId, const std::string& viewer, std::uint64_t mark);
  void sendConsent(const std::string& peerId, const char* state);
  std::chrono::system_clock::time_point wallNow() const { return deps_.wallNow(); }

  const Config cfg_;
  const HostDeps deps_;

  mutable std::mutex mu_;  // the host lock
  std::shared_ptr<net::WebSocketConnection> conn_;
  std::map<std::string, std::shared_ptr<HostSession>> sessions_;
  std::vector<IceServer> ice_;
  std::map<std::string, std::shared_ptr<Question>> asking_;  // open questions by peer id
  std::map<std::string, std::uint64_t> pending_;  // peers whose session is being made, and the mark
  std::uint64_t marks_ = 0;
  std::map<std::string, std::string> viewerOf_;  // admitted peers' viewer identities
  std::set<std::string> keepers_;  // viewer identities whose grant keeper runs

  // The current connection again, under a lock that is only ever taken last and never held
  // across a call that can block, so that stop() can end a write that holds the host lock.
  std::mutex closeMu_;
  std::shared_ptr<net::WebSocketConnection> closeConn_;

  // Requested once, by stop(): ends the loop and its back-off wait.
  std::stop_source stop_;
  std::atomic<bool> connected_{false};    // mirrors conn_ != nullptr
  std::atomic<std::size_t> sessionCount_{0};  // mirrors sessions_.size()

  // The question and grant-keeper tasks. Last, so that they are joined before any member goes.
  TaskSet tasks_;
};

// A host with the real gateway client and clock wherever deps leaves a member empty. It starts
// nothing.
std::shared_ptr<Host> newHost(const Config& config, HostDeps deps = {});

}  // namespace qva
