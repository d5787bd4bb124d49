#include "session/sasrequester.h"

#include "base/clock.h"
#include "desktop/sasrequest.h"

namespace qva {

namespace {

class RelayRequester final : public SasRequester {
 public:
  RelayRequester(std::string stateDir, ControlReply reply, Clock& clock)
      : relay_(std::move(stateDir),
               [reply = std::move(reply)](std::string text) {
                 // The relay writes a complete sas-result record; a value that does not read back is
                 // a fault of ours and is dropped rather than sent half-formed.
                 if (auto value = json::parse(text)) reply(*value);
               },
               clock) {}

  void request() override { relay_.request(); }
  void stop() override { relay_.stop(); }

 private:
  SasRelay relay_;
};

}  // namespace

SasFactory stateFolderSas(std::string stateDir, Clock& clock) {
  return [stateDir = std::move(stateDir), &clock](ControlReply reply) -> std::unique_ptr<SasRequester> {
    return std::make_unique<RelayRequester>(stateDir, std::move(reply), clock);
  };
}

}  // namespace qva
