#pragma once
// One session's clipboard sharing: a watcher task that sends each new text on the office clipboard to
// the viewer on `control`, and the viewer's chunks from `input` put on the office clipboard.
//
// Threads: the watcher (a task this object owns, from start() to stop()) and the input channel's
// handler run at the same time. They share the last text and its id only under mu_, which is never
// held while the clipboard is touched or a message is sent. The assembler belongs to the input
// handler alone. Nothing here takes the host lock, so stop() may join the watcher under it.
//
// Echo: a text from the viewer is stored as the last text before it is written, so the watcher, seeing
// the clipboard change to it, finds it equal and does not send it back.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/logbrake.h"
#include "clipboard/clipboard.h"
#include "net/webrtc.h"
#include "session/channelhandler.h"

namespace qva {
class Clock;
}

namespace qva::clipboard {

// The watcher sends the next chunk of a text only once `control` holds no more than this unsent: the
// viewer takes a text as fast as it can read, the office side's memory stays bounded, and the control
// replies (which give way above 64 KiB queued) keep getting through.
inline constexpr std::size_t sendBacklog = 16384;
// How often the watcher looks again while `control` is that full.
inline constexpr std::chrono::milliseconds drainPoll{20};
// A viewer that takes nothing for this long is not reading: the rest of the text is given up.
inline constexpr std::chrono::seconds drainPatience{10};

class ClipSession final : public SessionClipboard {
 public:
  ClipSession(std::shared_ptr<SystemClipboard> clipboard, std::shared_ptr<net::DataChannel> control, Clock& clock);
  ~ClipSession() override;
  ClipSession(const ClipSession&) = delete;
  ClipSession& operator=(const ClipSession&) = delete;

  void start() override;
  void receiveChunk(std::string_view message) override;
  void stop() override;

 private:
  enum class State { idle, watching, stopped };
  enum class Sent { ok, notOpen, stopped, failed };

  // The watcher's task: every pollPeriod, a changed sequence number means a look at the text.
  void watch(std::stop_token stop);
  void onChange(std::stop_token stop);
  // Sends every chunk of a text, in order; a failure gives up the rest with a log line.
  void sendText(std::uint32_t id, const std::string& text, std::stop_token stop);
  Sent sendPaced(const std::string& message, std::stop_token stop, Error& why);
  // clip-error with the reason, unless `control` is closed or backed up.
  void sendError(const std::string& message);

  const std::shared_ptr<SystemClipboard> clipboard_;
  const std::shared_ptr<net::DataChannel> control_;
  Clock& clock_;

  std::mutex mu_;
  std::string last_;     // last text sent or received, LF line ends
  std::uint32_t id_ = 0;  // id of the last text read from the office clipboard

  ClipAssembler in_;      // the input handler's alone
  LogBrake pasteLines_;   // the viewer can provoke the paste failure line at will
  std::atomic<bool> ended_{false};

  std::mutex runMu_;  // state_ and watcher_; held across the join, never taken by the watcher
  State state_ = State::idle;
  std::jthread watcher_;
};

// Clipboard sharing for each session over `clipboard`, the watcher timed by `clock`.
ClipboardFactory clipboardFactory(std::shared_ptr<SystemClipboard> clipboard, Clock& clock);

}  // namespace qva::clipboard
