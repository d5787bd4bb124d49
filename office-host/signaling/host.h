#pragma once
// The signaling host: the registry of viewer sessions by peer id, between the gateway link
// (gatewaylink.h: the WebSocket, kept open with back-off) and the admission desk (admission.h: the
// permission question and the grants). Gateway messages are handled one at a time on the link's task
// that runs run(); sessions talk back to their viewer through a send function that the host wraps in
// a "signal" envelope.
//
// Locks, in the order they may be taken: the host lock (the registry and the pending marks), then the
// admission lock, then the link lock, held across each WebSocket write. A session's lock may be taken
// under the host lock (stop() closes sessions under it), never the other way round; the host lock is
// never held across a read, a write, a question, or a session call other than close().

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/json.h"
#include "config/config.h"
#include "gateway/ticket.h"
#include "net/websocket.h"
#include "signaling/admission.h"
#include "signaling/consent.h"
#include "signaling/gatewaylink.h"
#include "signaling/gatewaymessages.h"
#include "signaling/sessionhost.h"

namespace qva {

// Viewers admitted at once. A practice's technicians never come near it; the bound keeps a gateway
// (or whoever holds its side) from making this computer hold peer connections and capture tasks
// without end.
inline constexpr std::size_t maxSessions = 16;
static_assert(maxQuestions == maxSessions, "no more permission questions open at once than sessions");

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
  // Runs first on each permission question's task (see AdmissionDeps).
  std::function<void(const std::string& peerId)> onQuestionTaskForTesting;
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  // Use newHost().
  Host(Config config, HostDeps deps);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The gateway link's reconnecting loop; returns only once the host is stopped. Run it on one task
  // of its own, holding a reference to the host.
  void run() { link_.run(); }

  // Sends one message on the gateway link, or errNotConnected.
  Result<void> write(const json::Value& message) { return link_.write(message); }

  // One gateway message, as the link hands it over; what it cannot read it ignores.
  void handleMessage(std::string_view text);
  void routeSignal(const std::string& from, const json::Value& payload);
  // Marks the peer as being admitted and hands the join to the admission desk, which admits the
  // viewer at once or asks first.
  void handleJoin(const std::string& peerId, const JoinInfo& join);
  void handleLeft(const std::string& peerId);

  // Marks, creates, registers and starts the session of an admitted peer.
  void startSession(const std::string& peerId, const std::string& viewer);

  // Ends the link's loop and drops the connection, ending a blocked read or write; closes every
  // session; withdraws every open question and joins the question and grant tasks. Returns without
  // waiting for run(). Harmless to call again. Not to be called from a task the host started.
  void stop();

  // An admitted peer carries this viewer identity (recorded while askPermission is on).
  bool hasViewer(const std::string& viewer) const { return admission_.hasViewer(viewer); }

  // A session is registered. Never waits for the host lock.
  bool viewing() const { return sessionCount_ > 0; }
  // A signaling connection is held, from the open WebSocket until it has failed. Never waits
  // for a lock.
  bool connected() const { return link_.connected(); }

 private:
  bool stopped() const { return stopped_; }
  // There is room for peerId: it has a session already, or fewer than maxSessions are registered.
  bool hasRoomLocked(const std::string& peerId) const;
  void logNoRoom(const std::string& peerId);
  SessionSend sendTo(const std::string& peerId);
  // Marks peerId as being admitted and returns the mark; a session is registered only while its
  // mark is still the peer's. A leave, a later join and stop() take the mark away.
  std::uint64_t markPending(const std::string& peerId);
  void unmark(const std::string& peerId, std::uint64_t mark);
  void admit(const std::string& peerId, const std::string& viewer, std::uint64_t mark);

  const HostDeps deps_;

  mutable std::mutex mu_;  // the host lock
  std::map<std::string, std::shared_ptr<HostSession>> sessions_;
  std::map<std::string, std::uint64_t> pending_;  // peers being admitted, and the mark
  std::uint64_t marks_ = 0;

  std::atomic<bool> stopped_{false};  // set once, by stop(), before it takes the host lock
  std::atomic<std::size_t> sessionCount_{0};  // mirrors sessions_.size()

  GatewayLink link_;
  // Last: its tasks call into the host, so they are joined before anything else goes.
  Admission admission_;
};

// A host with the real gateway client and clock wherever deps leaves a member empty. It starts
// nothing.
std::shared_ptr<Host> newHost(const Config& config, HostDeps deps = {});

}  // namespace qva
