#pragma once
// The handlers of every connection and channel the shim may still report on. Internal to the net
// layer; its own header so that its rules are tested without a network.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "net/webrtc.h"

namespace qva::net::detail {

// A connection's entries go when the shim reports it released, after which it reports nothing more
// about it; an event for an unknown handle is dropped. Handlers are called, and dropped, with the
// lock released, so that they may call back in or own objects whose destructors do.
class Registry {
 public:
  void addPeer(std::int64_t pc, PeerHandlers handlers);

  // False, with the handlers dropped, when the owner has been released already: a channel created
  // just before its connection finished closing leaves no entry behind.
  bool addChannel(std::int64_t dc, std::int64_t owner, ChannelHandlers handlers);

  std::shared_ptr<const PeerHandlers> peer(std::int64_t pc);
  std::shared_ptr<const ChannelHandlers> channel(std::int64_t dc);

  // Forgets the connection and every channel it owns.
  void release(std::int64_t pc);

  std::size_t sizeForTesting();

 private:
  struct ChannelEntry {
    std::int64_t owner = 0;
    std::shared_ptr<const ChannelHandlers> handlers;
  };
  std::mutex mu_;
  std::unordered_map<std::int64_t, std::shared_ptr<const PeerHandlers>> peers_;
  std::unordered_map<std::int64_t, ChannelEntry> channels_;
};

// The process's registry. Never destroyed: the shim's threads may report events while the process exits.
Registry& registry();

}  // namespace qva::net::detail
