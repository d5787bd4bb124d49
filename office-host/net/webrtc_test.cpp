// Two peer connections in one process, signalling each other directly. CTest runs these in a
// network namespace with only the loopback interface, so ICE finds 127.0.0.1 and ::1 alone.
#include "net/webrtc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "net/neterrors.h"
#include "net/shim.h"
#include "net/webrtcregistry.h"

namespace qva::net {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;  // ICE on loopback takes milliseconds; this only bounds a fault

// The order matters: negotiate() creates the channels in this order, and
// ChannelsArriveInOrderOfCreationAndOpen compares the order of arrival with this list.
const std::vector<std::string> kLabels = {"input", "control", "screen", "files"};

// Read and written under the owning Recorder's mutex. Opens and closes are counts, not flags, so
// that a repeated event fails the tests that ask for exactly 1.
struct ChannelLog {
  int opens = 0;
  int closes = 0;
  bool messageBeforeOpen = false;
  std::vector<std::pair<bool, std::string>> messages;  // binary?, data
};

// What one side's callbacks saw. Handlers hold it weakly, as the interface asks of its users.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<IceCandidate> candidates;
  std::vector<PeerState> states;
  std::vector<std::shared_ptr<DataChannel>> remoteChannels;
  std::map<std::string, ChannelLog> channels;  // by label

  // Runs f with the mutex held, then wakes the waiters once it is released. f must not call note()
  // or waitUntil() on the same recorder: the mutex is not recursive.
  template <class F>
  void note(F&& f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }

  // The predicate runs with the mutex held, so it may read the fields and call sawState() but must
  // not lock again. The result is the predicate's last value, false when the limit passes first.
  // The lock is gone on return, so a caller that goes on to read the fields takes it again.
  template <class Pred>
  bool waitUntil(Pred pred, std::chrono::milliseconds limit = kWait) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }

  // Takes no lock, so the caller must hold the mutex. It searches the whole history: a state that
  // was entered and left again still counts as seen.
  bool sawState(PeerState s) { return std::ranges::find(states, s) != states.end(); }
};

// Each handler tries to lock the weak pointer first, so an event that comes after the recorder is
// gone is dropped. The first event for a label creates its log through operator[].
ChannelHandlers recordChannel(const std::weak_ptr<Recorder>& weak, const std::string& label) {
  return {
      .onOpen = [weak, label] {
        if (auto r = weak.lock()) r->note([&] { ++r->channels[label].opens; });
      },
      .onClose = [weak, label] {
        if (auto r = weak.lock()) r->note([&] { ++r->channels[label].closes; });
      },
      .onMessage = [weak, label](const ChannelMessage& m) {
        if (auto r = weak.lock()) {
          r->note([&] {
            auto& log = r->channels[label];
            // Stays true once set: an open that arrives later raises the count but does not hide
            // that a message came first.
            if (log.opens == 0) log.messageBeforeOpen = true;
            // The bytes are copied into the log, so nothing here depends on m.data after the
            // handler returns.
            log.messages.emplace_back(m.binary, std::string(m.data));
          });
        }
      },
  };
}

// Hands one side's candidates to the other, holding them until its remote description is set.
struct Relay {
  // Guards every field below. Candidates come in through a connection's callback while the test's
  // own thread opens and cuts the relay.
  std::mutex mu;
  std::shared_ptr<PeerConnection> target;
  bool ready = false;
  std::vector<IceCandidate> pending;
  std::size_t added = 0;
  std::vector<std::string> errors;

  // Three cases: before open() the candidate is queued, after open() it goes straight to the
  // target, and after a later cut() it is dropped, because ready is still true but the target is
  // null.
  void pass(const IceCandidate& c) {
    std::lock_guard lock(mu);
    if (!ready) {
      pending.push_back(c);
    } else if (target) {
      add(c);
    }
  }

  // Call it only once the target has its remote description; BadCandidatesAreErrors shows that a
  // candidate is refused before that. The queue is emptied under the same lock that pass() takes,
  // so a candidate arriving meanwhile waits and is added after the queued ones. The target must
  // not be null if anything is queued.
  void open(std::shared_ptr<PeerConnection> to) {
    std::lock_guard lock(mu);
    target = std::move(to);
    ready = true;
    for (const auto& c : pending) add(c);
    pending.clear();
  }

  // Drops the relay's share of the other connection, which would otherwise stay alive as long as
  // the relay. Taking the lock means that a candidate being added is finished first.
  void cut() {
    std::lock_guard lock(mu);
    target.reset();
  }

  // The caller holds the mutex and has checked the target. Every call raises either added or the
  // length of errors by one, so their sum is the number of candidates handed over.
  void add(const IceCandidate& c) {
    if (auto added_ = target->addIceCandidate(c)) {
      ++added;
    } else {
      errors.push_back(added_.error().message());
    }
  }
};

// One end of the connection. Its relay points at the other end's connection, so each Side, once
// its relay is open, shares ownership of its peer until cut().
struct Side {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<Relay> outgoing = std::make_shared<Relay>();  // our candidates, to the other side
  std::shared_ptr<PeerConnection> pc;

  // `token` lives as long as the shim keeps the handlers.
  // With acceptRemote false the connection takes no channels the other side opens, as the host's.
  Result<void> create(std::vector<IceServer> servers = {}, std::shared_ptr<void> token = nullptr,
                      bool acceptRemote = true) {
    // With strong captures the handlers would keep the relay alive, and through its target the
    // other side's connection. Held weakly, both go when the Side lets go of them.
    std::weak_ptr<Recorder> weak = recorder;
    std::weak_ptr<Relay> relay = outgoing;
    PeerHandlers handlers{
        .onCandidate = [weak, relay, token](const IceCandidate& c) {
          if (auto r = weak.lock()) r->note([&] { r->candidates.push_back(c); });
          if (auto out = relay.lock()) out->pass(c);
        },
        .onState = [weak](PeerState s) {
          if (auto r = weak.lock()) r->note([&] { r->states.push_back(s); });
        },
        .onDataChannel = [weak](std::shared_ptr<DataChannel> channel) {
          // The channel is recorded before its handlers are returned, so an open or message logged
          // through them implies that the channel is already in remoteChannels.
          auto label = channel->label();
          if (auto r = weak.lock()) r->note([&] { r->remoteChannels.push_back(channel); });
          return recordChannel(weak, label);
        },
    };
    // Leaving this handler empty is how a side says that it takes no remote channels.
    if (!acceptRemote) handlers.onDataChannel = {};
    auto made = shimPeerConnectionFactory().create(servers, std::move(handlers));
    // On failure pc stays null, which is why TearDown() and the configuration test check it before
    // closing.
    if (!made) return fail(made.error());
    pc = std::move(*made);
    return {};
  }
};

// Byte i is (i * 7 + i / 251) mod 256. The first term alone would repeat every 256 bytes; the
// second shifts it by one after each 251, so a misplaced block shows. For example, byte 0 is 0,
// while byte 256 is 1792 + 1 = 1793, which gives 1.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return out;
}

// The value of the first "a=mid:" line, which carries the bundle's transport.
std::string firstMid(const std::string& sdp) {
  auto at = sdp.find("a=mid:");
  if (at == std::string::npos) return "";
  // Stops at whichever of CR and LF comes first, so both line endings work. With "a=mid:0\r\n"
  // found at 100, the end is 107 and the length is 107 - 100 - 6 = 1. If the text ends without a
  // line break, the length is huge and substr() takes the rest.
  auto end = sdp.find_first_of("\r\n", at);
  return sdp.substr(at + 6, end - at - 6);
}

// The connection address of a "candidate:..." line (its fifth field).
std::string candidateAddress(const std::string& candidate) {
  std::istringstream fields(candidate);
  std::string field;
  for (int i = 0; i < 5 && fields >> field; ++i) {
  }
  return field;
}

class WebRtc : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = offerer.create();
    ASSERT_TRUE(a) << a.error().message();
    auto b = answerer.create();
    ASSERT_TRUE(b) << b.error().message();
  }

  // Both relays are cut before either connection closes, so no candidate is added to a connection
  // that is going away and the two sides no longer keep each other alive. GoogleTest runs this
  // after a failed SetUp() too, and one test resets its connection itself, hence the null check.
  void TearDown() override {
    offerer.outgoing->cut();
    answerer.outgoing->cut();
    for (auto* side : {&offerer, &answerer}) {
      if (side->pc) side->pc->close();
    }
  }

  // Channels on the offerer, offer and answer, candidates both ways.
  void negotiate() {
    for (const auto& label : kLabels) {
      auto channel = offerer.pc->createDataChannel(label, recordChannel(offerer.recorder, label));
      ASSERT_TRUE(channel) << channel.error().message();
      local[label] = *channel;
    }
    auto offer = offerer.pc->createOffer();
    ASSERT_TRUE(offer) << offer.error().message();
    offerSdp = *offer;
    auto set = offerer.pc->setLocalDescription(SdpType::Offer, offerSdp);
    ASSERT_TRUE(set) << set.error().message();
    set = answerer.pc->setRemoteDescription(SdpType::Offer, offerSdp);
    ASSERT_TRUE(set) << set.error().message();
    offerer.outgoing->open(answerer.pc);

    auto answer = answerer.pc->createAnswer();
    ASSERT_TRUE(answer) << answer.error().message();
    answerSdp = *answer;
    set = answerer.pc->setLocalDescription(SdpType::Answer, answerSdp);
    ASSERT_TRUE(set) << set.error().message();
    set = offerer.pc->setRemoteDescription(SdpType::Answer, editAnswer ? editAnswer(answerSdp) : answerSdp);
    ASSERT_TRUE(set) << set.error().message();
    answerer.outgoing->open(offerer.pc);
  }

  // negotiate(), then both sides connected and every channel open on both.
  void connect() {
    // A failed ASSERT returns only from the function it stands in, so each caller wraps these
    // helpers in this macro to stop as well.
    ASSERT_NO_FATAL_FAILURE(negotiate());
    for (auto* side : {&offerer, &answerer}) {
      auto& r = *side->recorder;
      // Connected alone is not enough, since the channels open separately. Asking for exactly one
      // open also makes the wait time out if a channel reports its opening twice.
      ASSERT_TRUE(r.waitUntil([&] {
        if (!r.sawState(PeerState::Connected)) return false;
        return std::ranges::all_of(kLabels, [&](const std::string& l) { return r.channels[l].opens == 1; });
      })) << "not connected with every channel open";
    }
    // The answerer's channels have all arrived by now, because their opens can be logged only
    // through handlers handed out after the channel was recorded.
    std::lock_guard lock(answerer.recorder->mu);
    for (const auto& channel : answerer.recorder->remoteChannels) remote[channel->label()] = channel;
  }

  Side offerer, answerer;
  std::string offerSdp, answerSdp;
  // The answer as the offerer takes it, when set: the answerer itself keeps the one it made.
  std::function<std::string(const std::string&)> editAnswer;
  std::map<std::string, std::shared_ptr<DataChannel>> local, remote;  // by label
};

TEST_F(WebRtc, ChannelsArriveOnceEachAndOpen) {
  ASSERT_NO_FATAL_FAILURE(connect());
  std::lock_guard lock(answerer.recorder->mu);
  std::vector<std::string> arrived;
  for (const auto& channel : answerer.recorder->remoteChannels) {
    arrived.push_back(channel->label());
    EXPECT_TRUE(channel->ordered()) << channel->label();
    EXPECT_EQ(channel->readyState(), ChannelState::Open) << channel->label();
  }
  // Each channel once. Their order at this end is pion's: two pion ends negotiate SCTP message
  // interleaving, whose stream scheduler sends the queued channel openings in an order of its own;
  // Chromium negotiates none, and the end-to-end session test checks that a browser viewer gets
  // them in the order of creation.
  auto sorted = arrived;
  std::ranges::sort(sorted);
  auto expected = kLabels;
  std::ranges::sort(expected);
  EXPECT_EQ(sorted, expected);
  for (const auto& [label, channel] : local) {
    EXPECT_EQ(channel->label(), label);
    EXPECT_TRUE(channel->ordered());
    EXPECT_EQ(channel->readyState(), ChannelState::Open) << label;
  }
  EXPECT_EQ(offerer.pc->connectionState(), PeerState::Connected);
  EXPECT_EQ(answerer.pc->connectionState(), PeerState::Connected);
}

TEST_F(WebRtc, CandidatesFlowBothWaysWithTheirSection) {
  ASSERT_NO_FATAL_FAILURE(connect());
  struct Case {
    Side* from;
    Side* to;
    const std::string* sdp;
  };
  for (auto [from, to, sdp] : {Case{&offerer, &answerer, &offerSdp}, Case{&answerer, &offerer, &answerSdp}}) {
    SCOPED_TRACE(from == &offerer ? "offerer's candidates" : "answerer's candidates");
    // Works on a copy, so the recorder's lock is not held during the checks or while waiting for
    // the relay.
    std::vector<IceCandidate> candidates;
    {
      std::lock_guard lock(from->recorder->mu);
      candidates = from->recorder->candidates;
    }
    ASSERT_FALSE(candidates.empty());
    std::vector<std::string> addresses;
    for (const auto& c : candidates) {
      EXPECT_TRUE(c.candidate.starts_with("candidate:")) << c.candidate;
      ASSERT_TRUE(c.sdpMid.has_value()) << c.candidate;
      EXPECT_FALSE(c.sdpMid->empty()) << c.candidate;
      // The mid must be the one in the sender's own description, hence the pairing of each side
      // with the SDP it made. There is a single data section, so the line index is 0.
      EXPECT_EQ(*c.sdpMid, firstMid(*sdp)) << c.candidate;
      EXPECT_EQ(c.sdpMLineIndex, std::optional<std::uint16_t>(0)) << c.candidate;
      addresses.push_back(candidateAddress(c.candidate));
    }
    for (const char* loopback : {"127.0.0.1", "::1"}) {
      EXPECT_NE(std::ranges::find(addresses, loopback), addresses.end()) << "no host candidate for " << loopback;
    }
    // The relay gets each candidate just after the recorder does.
    auto& relay = *from->outgoing;
    // Refused candidates count too, so that the wait below ends when all have been tried, and a
    // refusal is then reported as an error and not as a timeout.
    auto handed = [&] {
      std::lock_guard lock(relay.mu);
      return relay.added + relay.errors.size();
    };
    for (auto until = std::chrono::steady_clock::now() + kWait;
         handed() < candidates.size() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(relay.mu);
    // The streamed part is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(relay.errors.empty()) << relay.errors.front();
    EXPECT_EQ(relay.added, candidates.size());
  }
}

TEST_F(WebRtc, StatesArriveInOrderEndingInClosed) {
  ASSERT_NO_FATAL_FAILURE(connect());
  offerer.pc->close();
  auto& r = *offerer.recorder;
  ASSERT_TRUE(r.waitUntil([&] { return r.sawState(PeerState::Closed); }));
  std::lock_guard lock(r.mu);
  // Never back to an earlier stage, never the same state twice in a row, closed last.
  auto stage = [](PeerState s) {
    switch (s) {
      case PeerState::New:
        return 0;
      case PeerState::Connecting:
        return 1;
      case PeerState::Closed:
        return 3;
      default:
        return 2;
    }
  };
  for (std::size_t i = 1; i < r.states.size(); ++i) {
    EXPECT_NE(r.states[i], r.states[i - 1]) << "at " << i;
    EXPECT_GE(stage(r.states[i]), stage(r.states[i - 1])) << peerStateName(r.states[i]) << " after "
                                                          << peerStateName(r.states[i - 1]);
  }
  EXPECT_EQ(r.states.back(), PeerState::Closed);
  // The stage check would let a connection drop and recover; this count does not.
  EXPECT_EQ(std::ranges::count(r.states, PeerState::Connected), 1);
}

struct Message {
  const char* name;
  bool binary;
  std::string data;
};

// The list covers both kinds, each with an empty payload, which must still arrive as a message of
// its own kind. The data with NULs is given its length of 4, because a string built from the bare
// literal would end at the first zero byte.
const Message kMessages[] = {
    {"text", false, "hello"},
    {"empty text", false, ""},
    {"UTF-8 text", false, "\xc3\xa9t\xc3\xa9 \xe2\x98\x83"},
    {"binary with NULs", true, std::string("\0\x01\xff\0", 4)},
    {"empty binary", true, ""},
    {"16384-byte binary", true, pattern(16384)},
    {"16384-byte text", false, std::string(16384, 't')},
};

TEST_F(WebRtc, MessagesGoBothWaysInOrderOnEveryChannel) {
  ASSERT_NO_FATAL_FAILURE(connect());
  struct Direction {
    std::map<std::string, std::shared_ptr<DataChannel>>* senders;
    Recorder* receiver;
    const char* name;
  };
  for (auto [senders, receiver, name] :
       {Direction{&local, answerer.recorder.get(), "offerer to answerer"},
        Direction{&remote, offerer.recorder.get(), "answerer to offerer"}}) {
    SCOPED_TRACE(name);
    // Everything is sent on all four channels before anything is checked. Order is promised within
    // a channel, not between channels, so each log is compared by itself.
    for (const auto& label : kLabels) {
      auto& channel = (*senders)[label];
      ASSERT_TRUE(channel) << label;
      for (const auto& m : kMessages) {
        auto sent = m.binary ? channel->sendBinary(m.data) : channel->sendText(m.data);
        ASSERT_TRUE(sent) << m.name << ": " << sent.error().message();
      }
    }
    for (const auto& label : kLabels) {
      SCOPED_TRACE(label);
      // connect() has already made this entry, and a std::map keeps references valid when others
      // are added, so the reference can be held across the wait.
      auto& log = receiver->channels[label];
      ASSERT_TRUE(receiver->waitUntil([&] { return log.messages.size() >= std::size(kMessages); }))
          << log.messages.size() << " messages arrived";
      std::lock_guard lock(receiver->mu);
      ASSERT_EQ(log.messages.size(), std::size(kMessages));
      EXPECT_FALSE(log.messageBeforeOpen);
      for (std::size_t i = 0; i < std::size(kMessages); ++i) {
        EXPECT_EQ(log.messages[i].first, kMessages[i].binary) << kMessages[i].name;
        // Compared inside EXPECT_TRUE so that a failure prints the name and size, not 16384 bytes
        // of data.
        EXPECT_TRUE(log.messages[i].second == kMessages[i].data)
            << kMessages[i].name << ": " << log.messages[i].second.size() << " bytes arrived";
      }
    }
  }
}

// The answer with its a=max-message-size line replaced by `line` (none when empty).
std::string withMaxMessageSize(const std::string& sdp, const std::string& line) {
  auto at = sdp.find("a=max-message-size:");
  if (at == std::string::npos) return sdp;
  auto end = sdp.find('\n', at);
  return sdp.substr(0, at) + (line.empty() ? "" : line + "\r\n") + sdp.substr(end + 1);
}

// The offerer sends what the answer names as its largest message, up to the cap, and 65,535 bytes
// when it names none; the answerer, whose offer names the shim's own size, sends up to the cap.
TEST_F(WebRtc, MessagesGoUpToTheOtherSidesNamedSizeWithinTheCap) {
  struct Case {
    const char* name;
    std::string line;  // the answer's a=max-message-size line as the offerer reads it
    std::size_t offererLimit;
  };
  const Case cases[] = {
      {"named 262144", "a=max-message-size:262144", 262144},
      {"names none", "", 65535},
      {"named more than the cap", "a=max-message-size:1073741823", 262144},
      {"named less", "a=max-message-size:100000", 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pair of connections for each case.
    TearDown();
    offerer = Side{};
    answerer = Side{};
    local.clear();
    remote.clear();
    SetUp();
    auto& pair = *this;
    pair.editAnswer = [&](const std::string& sdp) {
      EXPECT_NE(sdp.find("a=max-message-size:262144"), std::string::npos) << "the shim names its own size";
      return withMaxMessageSize(sdp, c.line);
    };
    ASSERT_NO_FATAL_FAILURE(pair.connect());
    auto& sender = pair.local["files"];
    auto& back = pair.remote["files"];
    EXPECT_EQ(sender->maxMessageSize(), c.offererLimit);
    EXPECT_EQ(back->maxMessageSize(), DataChannel::kMaxMessageSizeCap);

    // The largest message that fits goes through whole, one byte more is refused and changes
    // nothing: the channel stays open and the next message still arrives.
    const std::string largest = pattern(c.offererLimit);
    auto sent = sender->sendBinary(largest);
    ASSERT_TRUE(sent) << sent.error().message();
    auto refused = sender->sendBinary(pattern(c.offererLimit + 1));
    ASSERT_FALSE(refused) << "a message over the limit was sent";
    EXPECT_FALSE(refused.error().is(errClosed())) << refused.error().message();
    EXPECT_FALSE(sender->sendText(std::string(c.offererLimit + 1, 'x'))) << "text over the limit";
    ASSERT_TRUE(sender->sendText("after"));
    const std::string large = pattern(200 * 1000);
    ASSERT_TRUE(back->sendBinary(large)) << "the answerer's 200 KB";
    EXPECT_FALSE(back->sendBinary(pattern(DataChannel::kMaxMessageSizeCap + 1))) << "over the cap";

    auto& got = pair.answerer.recorder->channels["files"];
    ASSERT_TRUE(pair.answerer.recorder->waitUntil([&] { return got.messages.size() >= 2; }));
    auto& gotBack = pair.offerer.recorder->channels["files"];
    ASSERT_TRUE(pair.offerer.recorder->waitUntil([&] { return !gotBack.messages.empty(); }));
    std::scoped_lock lock(pair.answerer.recorder->mu, pair.offerer.recorder->mu);
    ASSERT_EQ(got.messages.size(), 2u);
    EXPECT_TRUE(got.messages[0].second == largest) << got.messages[0].second.size() << " bytes arrived";
    EXPECT_EQ(got.messages[1].second, "after");
    ASSERT_EQ(gotBack.messages.size(), 1u);
    EXPECT_TRUE(gotBack.messages[0].second == large) << gotBack.messages[0].second.size() << " bytes arrived";
    EXPECT_EQ(pair.local["files"]->readyState(), ChannelState::Open);
  }
}

TEST_F(WebRtc, SendCopiesTheDataBeforeReturning) {
  ASSERT_NO_FATAL_FAILURE(connect());
  std::string buffer = pattern(16384);
  const std::string expected = buffer;
  ASSERT_TRUE(local["screen"]->sendBinary(buffer));
  std::ranges::fill(buffer, 'x');  // what the shim still held of ours would now be wrong
  auto& r = *answerer.recorder;
  ASSERT_TRUE(r.waitUntil([&] { return !r.channels["screen"].messages.empty(); }));
  std::lock_guard lock(r.mu);
  EXPECT_TRUE(r.channels["screen"].messages.front().second == expected);
}

TEST_F(WebRtc, ABatchArrivesAsItsMessagesInOrderAndIsCopiedBeforeReturning) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // The span does not own its bytes: the string must outlive every use of the result.
  auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // Mixes a large message, an empty one, one with NUL bytes, a small one and one of 16396 bytes,
  // so that a wrong boundary anywhere in the batch changes a size or the contents.
  const std::vector<std::string> messages = {pattern(16384), "", std::string("\0\x01\xff\0", 4), pattern(100),
                                             pattern(16384 + 12)};
  MessageBatch batch;
  for (const auto& m : messages) batch.add(bytes(m));
  ASSERT_TRUE(local["screen"]->sendBinaryBatch(batch));
  batch.clear();
  // The temporary string lives until the end of this statement, so the span is valid during add().
  // This second batch is never sent, so any 'x' that arrives comes from the buffer being
  // overwritten too early.
  batch.add(bytes(std::string(40000, 'x')));  // reuses the buffer the first batch was sent from
  ASSERT_TRUE(local["screen"]->sendBinaryBatch(MessageBatch{}));  // an empty batch sends nothing

  auto& r = *answerer.recorder;
  auto& log = r.channels["screen"];
  ASSERT_TRUE(r.waitUntil([&] { return log.messages.size() >= messages.size(); }));
  std::this_thread::sleep_for(100ms);  // anything more would have arrived by now
  std::lock_guard lock(r.mu);
  // The wait accepts the expected count or more; this exact check after the pause catches an extra
  // message, such as one produced by the empty batch.
  ASSERT_EQ(log.messages.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_TRUE(log.messages[i].first) << i;
    EXPECT_TRUE(log.messages[i].second == messages[i]) << i << ": " << log.messages[i].second.size() << " bytes";
  }
}

// A viewer that leaves closes its connection, and its DTLS close_notify closes ours: the host side
// reports closed with every channel closed, its calls fail as closed, and its own close afterwards
// (as the session makes when the gateway says the viewer left) is harmless.
TEST_F(WebRtc, WhenTheOtherSideClosesThisSideEndsToo) {
  ASSERT_NO_FATAL_FAILURE(connect());
  answerer.pc->close();
  auto& r = *offerer.recorder;
  ASSERT_TRUE(r.waitUntil([&] {
    return r.sawState(PeerState::Closed) &&
           std::ranges::all_of(kLabels, [&](const std::string& l) { return r.channels[l].closes == 1; });
  })) << "the other side's close did not close this side and every channel";
  EXPECT_EQ(offerer.pc->connectionState(), PeerState::Closed);
  auto sent = local["files"]->sendBinary("after the other side left");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is(errClosed())) << sent.error().message();
  offerer.pc->close();
  offerer.pc->close();
  std::this_thread::sleep_for(100ms);  // room for a late report, which must not come
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.states.back(), PeerState::Closed);
  EXPECT_EQ(std::ranges::count(r.states, PeerState::Closed), 1);
  for (const auto& label : kLabels) EXPECT_EQ(r.channels[label].closes, 1) << label;
}

TEST_F(WebRtc, ClosingEndsChannelsAndLaterCallsFail) {
  ASSERT_NO_FATAL_FAILURE(connect());
  offerer.pc->close();
  offerer.pc->close();  // a second close is harmless
  auto& r = *offerer.recorder;
  // The events may come after close() has returned, so both the state and the closes are waited
  // for before the results of later calls are checked.
  ASSERT_TRUE(r.waitUntil([&] {
    return r.sawState(PeerState::Closed) &&
           std::ranges::all_of(kLabels, [&](const std::string& l) { return r.channels[l].closes == 1; });
  })) << "the closing side did not report closed and every channel closed";

  EXPECT_EQ(offerer.pc->connectionState(), PeerState::Closed);
  auto sent = local["input"]->sendText("after close");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is(errClosed())) << sent.error().message();
  MessageBatch batch;
  // The batch needs a message in it: an empty one sends nothing, so it would not show that sending
  // is refused.
  batch.add(std::vector<std::uint8_t>(10, 1));
  auto batchSent = local["screen"]->sendBinaryBatch(batch);
  ASSERT_FALSE(batchSent);
  EXPECT_TRUE(batchSent.error().is(errClosed())) << batchSent.error().message();
  EXPECT_EQ(local["input"]->readyState(), ChannelState::Closed);
  EXPECT_FALSE(offerer.pc->createOffer());
  EXPECT_FALSE(offerer.pc->createDataChannel("late", {}));
  EXPECT_FALSE(offerer.pc->addIceCandidate({.candidate = "", .sdpMid = "0"}));

  // The other side keeps sending into the closed connection: its events go nowhere, and the
  // closed side reports nothing more.
  std::size_t statesSeen = 0;
  {
    std::lock_guard lock(r.mu);
    statesSeen = r.states.size();
  }
  // The results are ignored because the answerer may learn of the close at any point in the loop,
  // after which its own sends may fail.
  for (int i = 0; i < 20; ++i) (void)remote["input"]->sendText("into the void");
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.states.size(), statesSeen);
  EXPECT_TRUE(r.channels["input"].messages.empty());
  for (const auto& label : kLabels) EXPECT_EQ(r.channels[label].closes, 1) << label;
}

TEST_F(WebRtc, ClosingOneChannelReportsItClosedOnBothSides) {
  ASSERT_NO_FATAL_FAILURE(connect());
  local["files"]->close();
  for (auto* r : {offerer.recorder.get(), answerer.recorder.get()}) {
    ASSERT_TRUE(r->waitUntil([&] { return r->channels["files"].closes == 1; }));
    std::lock_guard lock(r->mu);
    // The other channels must survive: closing one is not closing the connection.
    EXPECT_EQ(r->channels["input"].closes, 0);
  }
  auto sent = local["files"]->sendText("closed");
  EXPECT_FALSE(sent);
  EXPECT_TRUE(local["input"]->sendText("still open"));
}

#ifdef __linux__
// The process's open sockets, by inode ("socket:[1234]").
std::set<std::string> openSockets() {
  // The link target names the socket by inode, so a new socket that reuses an old descriptor
  // number is still told apart. A descriptor that vanishes during the listing only sets ec and
  // gives an empty path, which does not match.
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.starts_with("socket:")) out.insert(target);
  }
  return out;
}

std::set<std::string> openedSince(const std::set<std::string>& before) {
  std::set<std::string> out;
  // std::set supplies the sorted input that set_difference needs. The difference goes one way:
  // sockets in the earlier set that have since closed do not appear.
  std::ranges::set_difference(openSockets(), before, std::inserter(out, out.begin()));
  return out;
}

// Closing lets go of everything: the handlers (after the last event) and every socket.
TEST(WebRtcLifetime, ClosedConnectionsLeaveNoHandlersOrSockets) {
  const auto before = openSockets();  // other tests' connections may still be closing theirs
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> handlersAlive = token;
  {
    Side offerer, answerer;
    ASSERT_TRUE(offerer.create({}, token));
    ASSERT_TRUE(answerer.create({}, token));
    // From here only the handlers own the token, so the weak pointer expires exactly when the last
    // of them is destroyed.
    token.reset();
    ASSERT_TRUE(offerer.pc->createDataChannel("input", recordChannel(offerer.recorder, "input")));
    auto offer = offerer.pc->createOffer();
    ASSERT_TRUE(offer);
    ASSERT_TRUE(offerer.pc->setLocalDescription(SdpType::Offer, *offer));
    ASSERT_TRUE(answerer.pc->setRemoteDescription(SdpType::Offer, *offer));
    offerer.outgoing->open(answerer.pc);
    auto answer = answerer.pc->createAnswer();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answerer.pc->setLocalDescription(SdpType::Answer, *answer));
    ASSERT_TRUE(offerer.pc->setRemoteDescription(SdpType::Answer, *answer));
    answerer.outgoing->open(offerer.pc);
    auto& r = *answerer.recorder;
    ASSERT_TRUE(r.waitUntil([&] { return r.channels["input"].opens == 1; }));
    // Shows that the probe does see the connections' sockets. Without this, the final check for
    // none left could pass because none were ever found.
    EXPECT_FALSE(openedSince(before).empty());
    offerer.outgoing->cut();
    answerer.outgoing->cut();
    offerer.pc->close();
    answerer.pc->close();
    EXPECT_FALSE(handlersAlive.expired()) << "handlers dropped before the connections finished closing";
  }
  // The sides are gone, but the release goes on in the background, so both conditions are polled
  // until they hold or the limit passes.
  for (auto until = std::chrono::steady_clock::now() + kWait;
       (!handlersAlive.expired() || !openedSince(before).empty()) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(handlersAlive.expired()) << "the handlers outlived their connections";
  EXPECT_TRUE(openedSince(before).empty()) << openedSince(before).size() << " sockets left open";
}
#endif

// The host opens every channel it uses: one the viewer opens is closed at once inside the shim and
// costs nothing that stays, neither a handle, nor a registry entry, nor a goroutine with its buffer.
class WebRtcHostSide : public WebRtc {
 protected:
  // Replaces the base fixture's setup so that the offerer, here the host, takes no remote
  // channels. connect() still works, because it opens channels from the offerer only.
  void SetUp() override {
    auto a = offerer.create({}, nullptr, /*acceptRemote=*/false);
    ASSERT_TRUE(a) << a.error().message();
    auto b = answerer.create();
    ASSERT_TRUE(b) << b.error().message();
  }
};

struct ShimCounts {
  std::int64_t handles = 0, goroutines = 0;
};

ShimCounts shimCounts() {
  ShimCounts c;
  qvaShimCountsForTesting(&c.handles, &c.goroutines);
  return c;
}

TEST_F(WebRtcHostSide, ChannelsTheViewerOpensAreClosedAndNeverReachTheHost) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // Taken after connect(), so the two connections and their four channels are already in the
  // baseline and only the viewer's 200 can change it.
  const ShimCounts before = shimCounts();
  const std::size_t registeredBefore = detail::registry().sizeForTesting();

  constexpr int kOpened = 200;
  std::vector<std::string> labels;
  for (int i = 0; i < kOpened; ++i) {
    labels.push_back("viewer-" + std::to_string(i));
    auto made = answerer.pc->createDataChannel(labels.back(), recordChannel(answerer.recorder, labels.back()));
    ASSERT_TRUE(made) << made.error().message();
  }
  auto& viewer = *answerer.recorder;
  // 200 openings and closings take seconds on loopback, many more under the sanitizers.
  constexpr auto kAllClosed = 90s;
  ASSERT_TRUE(viewer.waitUntil(
      [&] {
        return std::ranges::all_of(labels, [&](const std::string& l) { return viewer.channels[l].closes == 1; });
      },
      kAllClosed))
      << "the host did not close every channel the viewer opened";

  {
    std::lock_guard lock(offerer.recorder->mu);
    EXPECT_TRUE(offerer.recorder->remoteChannels.empty());
    // Uses contains(), since operator[] would create the very entry whose absence is being
    // checked.
    for (const auto& label : labels) EXPECT_FALSE(offerer.recorder->channels.contains(label)) << label;
  }
  // The viewer's own channels keep their handles until its connection closes; the host keeps none.
  EXPECT_EQ(shimCounts().handles, before.handles + kOpened);
  // The viewer side registered its 200; the host side nothing.
  EXPECT_EQ(detail::registry().sizeForTesting(), registeredBefore + kOpened);
  // Each channel's reader ends with it (both sides' readers would be 2 x 200 goroutines).
  constexpr std::int64_t kSlack = 40;  // pion's timers and retransmission goroutines come and go
  for (auto until = std::chrono::steady_clock::now() + kWait;
       shimCounts().goroutines > before.goroutines + kSlack && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  // The slack of 40 is well below the 200 extra goroutines that would remain if the readers of
  // even one side were left running.
  EXPECT_LE(shimCounts().goroutines, before.goroutines + kSlack);
  // The four channels the host opened still work.
  EXPECT_TRUE(local["input"]->sendText("still here"));
}

TEST(WebRtcHandles, AHandleOfTheWrongKindIsUnknown) {
  // Through the factory once, so that the shim has its callbacks.
  Side registered;
  ASSERT_TRUE(registered.create());
  std::vector<qvaHandle> peers, channels;
  // Creates three connections with two channels each, in turn, so handles of the two kinds are
  // handed out next to each other: 3 peers and 6 channels in all.
  for (int i = 0; i < 3; ++i) {
    qvaHandle pc = 0;
    char* error = nullptr;
    ASSERT_EQ(qvaPcCreate(nullptr, 0, 0, &pc, &error), QVA_OK) << (error ? error : "");
    peers.push_back(pc);
    for (const char* label : {"a", "b"}) {
      qvaHandle dc = 0;
      ASSERT_EQ(qvaPcCreateDataChannel(pc, label, &dc, &error), QVA_OK) << (error ? error : "");
      channels.push_back(dc);
    }
  }
  // Each connection handle works for its own calls but counts as closed to the channel and
  // WebSocket calls. Every failing call may set a new error string, so the last one is freed
  // before the pointer is reused.
  for (qvaHandle pc : peers) {
    SCOPED_TRACE(pc);
    EXPECT_EQ(qvaPcConnectionState(pc), QVA_PC_NEW);
    EXPECT_EQ(qvaDcReadyState(pc), QVA_DC_CLOSED);
    char* error = nullptr;
    EXPECT_EQ(qvaDcSendText(pc, "x", 1, &error), QVA_CLOSED);
    qvaFree(error);
    EXPECT_EQ(qvaWsWriteText(pc, "x", 1, &error), QVA_CLOSED);
    qvaFree(error);
  }
  // The same check from the other side: a channel handle is connecting to its own call and closed
  // to the connection and WebSocket calls.
  for (qvaHandle dc : channels) {
    SCOPED_TRACE(dc);
    EXPECT_EQ(qvaDcReadyState(dc), QVA_DC_CONNECTING);
    EXPECT_EQ(qvaPcConnectionState(dc), QVA_PC_CLOSED);
    char* sdp = nullptr;
    char* error = nullptr;
    EXPECT_EQ(qvaPcCreateOffer(dc, &sdp, &error), QVA_CLOSED);
    qvaFree(sdp);
    qvaFree(error);
    EXPECT_EQ(qvaWsWriteText(dc, "x", 1, &error), QVA_CLOSED);
    qvaFree(error);
  }
  for (qvaHandle pc : peers) qvaPcClose(pc);
}

TEST(WebRtcRegistry, AChannelAddedAfterItsConnectionWasReleasedLeavesNothing) {
  // A registry of its own, so the counts do not depend on other tests. Connection 1 owns channel
  // 2, and release(1) forgets both; channel 3 then names a released owner and channel 4 one never
  // added, so both are refused and the size ends at 0.
  detail::Registry registry;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  registry.addPeer(1, {});
  EXPECT_TRUE(registry.addChannel(2, 1, {.onOpen = [token] {}}));
  registry.release(1);
  // The connection finished closing between the channel's creation and its registration.
  EXPECT_FALSE(registry.addChannel(3, 1, {.onOpen = [token] {}}));
  EXPECT_FALSE(registry.addChannel(4, 99, {.onOpen = [token] {}})) << "an owner never registered";
  // The test's own reference goes first, so that the weak pointer can expire only if the released
  // and the refused handlers have all been destroyed.
  token.reset();
  EXPECT_EQ(registry.sizeForTesting(), 0u);
  EXPECT_EQ(registry.channel(3), nullptr);
  EXPECT_TRUE(alive.expired()) << "the refused handlers were kept";
}

TEST_F(WebRtc, DestroyingAConnectionWhileTheOtherSideSendsIsSafe) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // Atomic because the two threads share it. The sender uses only the answerer's channels in
  // remote, which this thread leaves alone until after join().
  std::atomic<bool> stop = false;
  std::thread sender([&] {
    const std::string chunk = pattern(16384);
    while (!stop) {
      for (const auto& label : kLabels) (void)remote[label]->sendBinary(chunk);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(100ms);
  // Every owner of the offerer's side goes at once, while messages for it are in flight.
  answerer.outgoing->cut();
  offerer.outgoing->cut();
  local.clear();
  // The answerer's relay also held this connection until it was cut above, so this reset drops the
  // last reference the test has.
  offerer.pc.reset();
  // Events still on their way find the weak pointer expired and are dropped.
  offerer.recorder.reset();
  std::this_thread::sleep_for(300ms);
  stop = true;
  sender.join();
  // The far side's going reaches the answerer's channels.
  auto& r = *answerer.recorder;
  EXPECT_TRUE(r.waitUntil([&] {
    return std::ranges::all_of(kLabels, [&](const std::string& l) { return r.channels[l].closes == 1; });
  })) << "the answerer's channels did not close";
}

TEST_F(WebRtc, BadDescriptionsAreErrors) {
  auto offerer2 = std::make_unique<Side>();
  ASSERT_TRUE(offerer2->create());
  ASSERT_TRUE(offerer2->pc->createDataChannel("input", {}));
  auto offer = offerer2->pc->createOffer();
  ASSERT_TRUE(offer);
  std::string noFingerprint = *offer;
  // Erases from the start of the attribute through its line feed; the + 1 takes in the line feed
  // itself, so no blank line is left. With the attribute at 200 and the line feed at 305, that is
  // 106 characters.
  noFingerprint.erase(noFingerprint.find("a=fingerprint:"), noFingerprint.find('\n', noFingerprint.find("a=fingerprint:")) -
                                                                 noFingerprint.find("a=fingerprint:") + 1);
  struct Case {
    const char* name;
    bool local;
    SdpType type;
    std::string sdp;
  };
  // The two answer cases reuse the valid offer text, so what is wrong is the step and not the
  // syntax: an answer needs an offer before it.
  const Case cases[] = {
      {"empty remote offer", false, SdpType::Offer, ""},
      {"garbage remote offer", false, SdpType::Offer, "this is not SDP"},
      {"remote offer cut after v=", false, SdpType::Offer, "v=0\r\n"},
      {"remote offer without fingerprint", false, SdpType::Offer, noFingerprint},
      {"remote answer with nothing offered", false, SdpType::Answer, *offer},
      {"garbage local offer", true, SdpType::Offer, "v=0\r\no=garbage"},
      {"local answer with nothing offered", true, SdpType::Answer, *offer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new connection, so a description refused in one cannot affect the state
    // that the next starts from.
    Side side;
    ASSERT_TRUE(side.create());
    auto set = c.local ? side.pc->setLocalDescription(c.type, c.sdp) : side.pc->setRemoteDescription(c.type, c.sdp);
    ASSERT_FALSE(set);
    EXPECT_FALSE(set.error().message().empty());
    side.pc->close();
  }
  // The unharmed offer is taken, so the cases above failed for their fault.
  Side control;
  ASSERT_TRUE(control.create());
  auto set = control.pc->setRemoteDescription(SdpType::Offer, *offer);
  EXPECT_TRUE(set) << set.error().message();
  control.pc->close();
  offerer2->pc->close();
}

TEST_F(WebRtc, BadCandidatesAreErrors) {
  // SetUp() only creates the connections, so the answerer has no remote description yet and a
  // well-formed candidate is refused for that alone.
  auto beforeRemote = answerer.pc->addIceCandidate({.candidate = "candidate:1 1 udp 2130706431 127.0.0.1 9 typ host",
                                                    .sdpMid = "0",
                                                    .sdpMLineIndex = 0});
  EXPECT_FALSE(beforeRemote) << "a candidate before the remote description";

  // Descriptions are all that these cases need, so there is no wait for the connection. The mid
  // comes from the offer because that is the answerer's remote description.
  ASSERT_NO_FATAL_FAILURE(negotiate());
  const std::string mid = firstMid(offerSdp);
  ASSERT_FALSE(mid.empty());
  const std::string good = "candidate:1 1 udp 2130706431 127.0.0.1 9 typ host";
  struct Case {
    const char* name;
    IceCandidate candidate;
    bool accepted;
  };
  // A candidate needs a mid or an index that names a section of the remote description; there is
  // one section, so index 7 is past the end. The bad port is above 65535, the largest possible. An
  // empty candidate marks the end of the list and is accepted.
  const Case cases[] = {
      {"good, by mid", {.candidate = good, .sdpMid = mid}, true},
      {"good, by index", {.candidate = good, .sdpMLineIndex = 0}, true},
      {"end of candidates", {.candidate = "", .sdpMid = mid}, true},
      {"garbage", {.candidate = "candidate:garbage", .sdpMid = mid}, false},
      {"missing fields", {.candidate = "candidate:1 1 udp", .sdpMid = mid}, false},
      {"bad port", {.candidate = "candidate:1 1 udp 2130706431 127.0.0.1 99999999 typ host", .sdpMid = mid}, false},
      {"unknown mid", {.candidate = good, .sdpMid = "no-such-mid"}, false},
      {"index past the sections", {.candidate = good, .sdpMLineIndex = 7}, false},
      {"neither mid nor index", {.candidate = good}, false},
      {"another session's user fragment", {.candidate = good, .sdpMid = mid, .usernameFragment = "notours"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = answerer.pc->addIceCandidate(c.candidate);
    EXPECT_EQ(added.has_value(), c.accepted) << (added ? "" : added.error().message());
    // A refusal must carry some text, though which text is left open.
    if (!added) {
      EXPECT_FALSE(added.error().message().empty());
    }
  }
}

TEST(WebRtcConfig, IceServers) {
  struct Case {
    const char* name;
    std::vector<IceServer> servers;
    bool accepted;
  };
  // Only creation is tested: no offer is made, so nothing has to listen at these addresses. STUN
  // needs no login, while TURN is refused unless both the user name and the password are given.
  const Case cases[] = {
      {"none", {}, true},
      {"STUN", {{.urls = {"stun:127.0.0.1:3478"}}}, true},
      {"TURN with a password", {{.urls = {"turn:127.0.0.1:3478?transport=udp"}, .username = "u", .credential = "p"}}, true},
      {"TURN without a password", {{.urls = {"turn:127.0.0.1:3478"}, .username = "u"}}, false},
      {"TURN without a user", {{.urls = {"turn:127.0.0.1:3478"}, .credential = "p"}}, false},
      {"not a URL", {{.urls = {"http://127.0.0.1/"}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side side;
    auto made = side.create(c.servers);
    EXPECT_EQ(made.has_value(), c.accepted) << (made ? "" : made.error().message());
    if (side.pc) side.pc->close();
  }
}

TEST(WebRtcConfig, StateNames) {
  const std::pair<PeerState, std::string_view> names[] = {
      {PeerState::New, "new"},         {PeerState::Connecting, "connecting"},
      {PeerState::Connected, "connected"}, {PeerState::Disconnected, "disconnected"},
      {PeerState::Failed, "failed"},   {PeerState::Closed, "closed"},
  };
  for (auto [state, name] : names) EXPECT_EQ(peerStateName(state), name);
}

}  // namespace
}  // namespace qva::net
