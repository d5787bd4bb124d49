// The raw end of the files throughput measurement (dev/measure/files-throughput.mjs): the program's own
// WebRTC layer with nothing behind it. It offers one `files` channel to a browser page and plays the
// office's side of that channel's transfer messages without touching a disk: an `offer` is accepted
// and its bytes are counted, and on request it offers a file of its own, sent from memory in the
// office sender's chunks under the same brake. The page's side is the viewer's own files code, so the
// agent's figures and these differ only by what the agent does beyond the channel.
//
// Signaling and commands are JSON lines: on standard input {"kind":"answer"|"candidate",...} and
// {"cmd":"offer","bytes":N} or {"cmd":"quit"}; on standard output {"kind":"offer"|"candidate",...}
// and {"event":...} lines.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/webrtc.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The office sender's figures: 16 KiB messages, paused while more than 4 MiB is queued, looked at
// every 25 ms.
constexpr std::size_t kChunk = 16384;
constexpr std::size_t kBrake = 4 * 1024 * 1024;
constexpr auto kBrakeWait = 25ms;

std::mutex outMu;
void emit(const json& j) {
  std::lock_guard lock(outMu);
  std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
}

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t num(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : -1;
}

// What the channel's handler and the sending thread share.
struct Files {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<qva::net::DataChannel> channel;
  // Incoming (the page uploads).
  std::string inId;
  std::int64_t inSize = 0;
  std::int64_t inGot = 0;
  // Outgoing (offered by command).
  std::string outId;
  std::int64_t outSize = 0;
  bool accepted = false;
  bool quit = false;
};

void sendText(Files& f, const json& j) {
  if (f.channel) (void)f.channel->sendText(j.dump());
}

void onText(Files& f, std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return;
  std::string t = str(j, "t");
  std::lock_guard lock(f.mu);
  if (t == "offer") {
    f.inId = str(j, "id");
    f.inSize = num(j, "size");
    f.inGot = 0;
    sendText(f, {{"t", "accept"}, {"id", f.inId}, {"name", str(j, "name")}});
    if (f.inSize == 0) sendText(f, {{"t", "done"}, {"id", f.inId}, {"name", str(j, "name")}});
  } else if (t == "in-accept" && str(j, "id") == f.outId) {
    f.accepted = true;
    f.cv.notify_all();
  } else if (t == "in-received" && str(j, "id") == f.outId) {
    emit({{"event", "confirmed"}, {"bytes", f.outSize}});
  }
}

void onBinary(Files& f, std::size_t n) {
  std::lock_guard lock(f.mu);
  if (f.inId.empty()) return;
  f.inGot += static_cast<std::int64_t>(n);
  if (f.inGot >= f.inSize) {
    sendText(f, {{"t", "done"}, {"id", f.inId}, {"name", "raw.bin"}});
    emit({{"event", "received"}, {"bytes", f.inGot}});
    f.inId.clear();
  }
}

// Sends the offered file once the page accepts it, as the office's sender does.
void sendLoop(Files& f, std::stop_token stop) {
  const std::string block(kChunk, '\x5a');
  for (;;) {
    std::int64_t size = 0;
    std::string id;
    {
      std::unique_lock lock(f.mu);
      f.cv.wait(lock, [&] { return f.accepted || f.quit || stop.stop_requested(); });
      if (f.quit || stop.stop_requested()) return;
      f.accepted = false;
      size = f.outSize;
      id = f.outId;
    }
    std::int64_t sent = 0;
    while (sent < size && !stop.stop_requested()) {
      while (f.channel->bufferedAmount() > kBrake && !stop.stop_requested()) std::this_thread::sleep_for(kBrakeWait);
      auto n = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, size - sent));
      if (!f.channel->sendBinary(std::string_view(block).substr(0, n))) return;
      sent += static_cast<std::int64_t>(n);
    }
    std::lock_guard lock(f.mu);
    sendText(f, {{"t", "in-done"}, {"id", id}, {"name", "raw.bin"}});
    emit({{"event", "sent"}, {"bytes", sent}});
  }
}

}  // namespace

int main() {
  Files files;
  qva::net::PeerHandlers handlers;
  handlers.onCandidate = [](const qva::net::IceCandidate& c) {
    json cand = {{"candidate", c.candidate}, {"usernameFragment", nullptr}};
    cand["sdpMid"] = c.sdpMid ? json(*c.sdpMid) : json(nullptr);
    cand["sdpMLineIndex"] = c.sdpMLineIndex ? json(*c.sdpMLineIndex) : json(nullptr);
    emit({{"kind", "candidate"}, {"candidate", cand}});
  };
  handlers.onState = [](qva::net::PeerState s) { emit({{"event", "state"}, {"state", qva::net::peerStateName(s)}}); };
  auto pc = qva::net::shimPeerConnectionFactory().create({}, std::move(handlers));
  if (!pc) {
    std::cerr << "raw-peer: " << pc.error().message() << '\n';
    return 1;
  }
  qva::net::ChannelHandlers ch;
  ch.onOpen = [] { emit({{"event", "open"}}); };
  ch.onMessage = [&files](const qva::net::ChannelMessage& m) {
    if (m.binary) onBinary(files, m.data.size());
    else onText(files, m.data);
  };
  auto channel = (*pc)->createDataChannel("files", std::move(ch));
  if (!channel) {
    std::cerr << "raw-peer: " << channel.error().message() << '\n';
    return 1;
  }
  {
    std::lock_guard lock(files.mu);
    files.channel = *channel;
  }
  auto offer = (*pc)->createOffer();
  if (!offer || !(*pc)->setLocalDescription(qva::net::SdpType::Offer, *offer)) {
    std::cerr << "raw-peer: cannot make an offer\n";
    return 1;
  }
  emit({{"kind", "offer"}, {"sdp", *offer}});

  std::jthread sender([&files](std::stop_token stop) { sendLoop(files, stop); });
  std::string line;
  int offers = 0;
  while (std::getline(std::cin, line)) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    std::string kind = str(j, "kind");
    std::string cmd = str(j, "cmd");
    if (kind == "answer") {
      if (auto r = (*pc)->setRemoteDescription(qva::net::SdpType::Answer, str(j, "sdp")); !r) {
        std::cerr << "raw-peer: answer: " << r.error().message() << '\n';
      }
    } else if (kind == "candidate" && j.contains("candidate") && j["candidate"].is_object()) {
      const json& c = j["candidate"];
      qva::net::IceCandidate cand{str(c, "candidate"), std::nullopt, std::nullopt, std::nullopt};
      if (c.contains("sdpMid") && c["sdpMid"].is_string()) cand.sdpMid = c["sdpMid"].get<std::string>();
      if (num(c, "sdpMLineIndex") >= 0) cand.sdpMLineIndex = static_cast<std::uint16_t>(num(c, "sdpMLineIndex"));
      (void)(*pc)->addIceCandidate(cand);
    } else if (cmd == "offer") {
      std::lock_guard lock(files.mu);
      files.outId = fmt::format("r{}", ++offers);
      files.outSize = num(j, "bytes");
      sendText(files, {{"t", "in-offer"}, {"id", files.outId}, {"name", "raw.bin"}, {"size", files.outSize}});
    } else if (cmd == "quit") {
      break;
    }
  }
  {
    std::lock_guard lock(files.mu);
    files.quit = true;
    files.cv.notify_all();
  }
  sender.request_stop();
  sender.join();
  (*pc)->close();
  return 0;
}
