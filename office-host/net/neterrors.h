#pragma once
// Sentinels that the net layer's errors answer to with is(), whatever their full text says.

#include "base/errors.h"

namespace qva::net {

// A call's own time-out ran out (a request, a handshake).
const Error& errTimeout();

// A response or message was over the caller's limit.
const Error& errTooLarge();

// The connection was closed on this side (close() was called, or a too-large message ended it).
const Error& errClosed();

}  // namespace qva::net
