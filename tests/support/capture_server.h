#pragma once
// A loopback HTTP server that records what error reporting sends, and a
// small libcurl transport for tests that must not depend on the agent's
// own HTTP client.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "httpclient/httpclient.h"

namespace capture {

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// One decoded envelope: its header and its items (item header, payload).
struct Envelope {
  base::Json header;
  struct Item {
    base::Json header;
    base::Json payload;
  };
  std::vector<Item> items;
};
// Decodes an envelope body, checking every item's "length".
base::Result<Envelope> ParseEnvelope(const std::string& body);

class Server {
 public:
  enum class Mode {
    kAnswer,  // answer every request (status and headers from SetAnswer)
    kHang,    // read the request, record it, never answer
  };
  static base::Result<std::unique_ptr<Server>> Start(Mode mode = Mode::kAnswer);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  // A DSN that points at this server (plain http on 127.0.0.1).
  std::string DSN(const std::string& key = "testkey", const std::string& project = "42") const;
  // The answer to later requests.
  void SetAnswer(int status, std::vector<std::pair<std::string, std::string>> headers = {});

  std::vector<Request> Requests() const;
  // Waits until at least `n` requests arrived; false when `bound` passed first.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds bound) const;
  // Every envelope received so far (requests whose body does not decode are skipped).
  std::vector<Envelope> Envelopes() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that nobody listens on (bound, then closed).
int UnusedPort();

// A minimal libcurl transport: honours the context (cancel and deadline),
// the request timeout and the connect timeout.
std::shared_ptr<httpclient::Transport> NewCurlTransport();

}  // namespace capture
