// The appliance's messages on the WebSocket link: every message through the
// agent's dispatch (type dispatch, the agent's own types, subscriptions and
// their heartbeats, the sanitised dump of malformed messages), with no
// handler installed. Every task the dispatch starts ends once the link
// closes.
//
// Input: the messages, one per line.

#include <cstdint>
#include <string>

#include "base/context.h"
#include "fuzz_support.h"
#include "websocket/dispatch.h"

namespace {

// A connection that takes every message and drops it.
class NullSender final : public websocket::Sender {
 public:
  NullSender() { std::tie(lifetime_, cancel_) = base::WithCancel(base::Context::Background()); }
  ~NullSender() override { cancel_(); }
  bool IsConnected() const override { return true; }
  base::Status Send(std::string) override { return base::Ok(); }
  void Post(std::string) override {}
  base::Context Lifetime() const override { return lifetime_; }
  void Close() { cancel_(); }

 private:
  base::Context lifetime_;
  base::CancelFunc cancel_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto sender = std::make_shared<NullSender>();
  websocket::DispatcherConfig c;
  c.sender = sender;
  auto dispatcher = websocket::Dispatcher::New(c);
  for (const auto& message : fuzz::Split(fuzz::AsText(data, size), '\n')) dispatcher->HandleMessage(message);
  (void)dispatcher->TakeWakeUpSignal();
  dispatcher->OnConnectionLost();
  dispatcher->OnClose();
  sender->Close();
  fuzz::Check(dispatcher->WaitForTasks(std::chrono::seconds(10)), "every task of the dispatch ends");
  return 0;
}
