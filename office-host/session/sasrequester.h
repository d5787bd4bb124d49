#pragma once
// The session's Ctrl+Alt+Delete requests, relayed to the service through the state folder.

#include <memory>
#include <string>

#include "session/channelhandler.h"

namespace qva {

class Clock;

// Requesters over the state folder `stateDir`: one SasRelay per session, answering on its `control`.
SasFactory stateFolderSas(std::string stateDir, Clock& clock);

}  // namespace qva
