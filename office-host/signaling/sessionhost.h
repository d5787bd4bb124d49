#pragma once
// What the host and a viewer's session know of each other: the session as the host drives it, the
// send function the host gives it, and the factory the agent plugs in. Kept apart from host.h so that
// the session sees nothing else of the host.

#include <functional>
#include <memory>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "gateway/answers.h"  // IceServer

namespace qva {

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

}  // namespace qva
