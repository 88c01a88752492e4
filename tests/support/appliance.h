#pragma once
// Starts and scripts the stand-in appliance (tests/appliance/server.py) for
// tests: a child process serving HTTPS on loopback with a throw-away CA.
//
//   auto app = testsupport::Appliance::Start();
//   ASSERT_TRUE(app) << app.error().message();
//   setenv("SSL_CERT_FILE", (*app)->CAFile().c_str(), 1);   // trust its CA
//   (*app)->Script("server_config", R"([{"status": 503}, {"status": 200, "body": {}}])"_json);
//   ... talk to (*app)->BaseURL() with "Authorization: Bearer " + (*app)->AgentKey() ...
//   auto log = (*app)->Requests("server_config");               // JSON list
//
// The endpoints, the script answers and the request log entries are
// described in tests/appliance/README.md. The destructor stops the server
// (SIGTERM, then SIGKILL) and removes its temporary directory.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace testsupport {

struct ApplianceOptions {
  std::string agent_key = "test-agent-key";  // key every request must carry
  std::chrono::milliseconds start_timeout{20000};  // bound of the wait for the ready file
  std::string python = "/usr/bin/python3";
  // Server script; empty = $QUORVEL_APPLIANCE_SCRIPT, else the source tree's.
  std::string script;
};

class Appliance {
 public:
  // Starts a server in a new temporary directory and waits for its ready
  // file. Fails (with the tail of the server's log) when it exits or does
  // not become ready in time; nothing is left running then.
  static base::Result<std::unique_ptr<Appliance>> Start(ApplianceOptions options = {});
  ~Appliance();
  Appliance(const Appliance&) = delete;
  Appliance& operator=(const Appliance&) = delete;

  const std::string& BaseURL() const { return base_url_; }   // "https://127.0.0.1:PORT"
  const std::string& CAFile() const { return ca_file_; }     // PEM of the test CA
  const std::string& AdminURL() const { return admin_url_; } // "http://127.0.0.1:PORT"
  const std::string& AgentKey() const { return agent_key_; }
  const std::string& Dir() const { return dir_; }            // its temporary directory
  const base::Json& Ready() const { return ready_; }         // the whole ready file
  int Pid() const { return pid_; }

  // Sets the answers of an endpoint (a JSON list of answer objects).
  base::Status Script(const std::string& endpoint, const base::Json& answers);
  // The request log, all endpoints or one.
  base::Result<base::Json> Requests(const std::string& endpoint = {});
  // Clears log, scripts and data.
  base::Status Reset();
  // Reads / sets a free-form data value (e.g. "server_config").
  base::Status SetData(const std::string& key, const base::Json& value);
  base::Result<base::Json> Data(const std::string& key);
  // Changes the agent key the server expects.
  base::Status SetAgentKey(const std::string& key);
  // Any admin request with a JSON body; the parsed answer.
  base::Result<base::Json> AdminJSON(const std::string& method, const std::string& path, const base::Json& body);
  // Publishes one release of each named component ("monitoring", "reporter",
  // ...; empty: all five) in `channel`, the executable `file` under each
  // component's artifact name (POST /updates/components).
  base::Result<base::Json> PublishComponents(const std::string& file, const std::string& build_id,
                                             const std::string& version, const std::vector<std::string>& components = {},
                                             const std::string& channel = "stable");

  // --- the WebSocket endpoint (tests/appliance/routes_ws.py) ---------------
  // The agent's address on it: ws_url + "/ws/agent/" + uuid.
  std::string WebSocketURL(const std::string& uuid) const;
  // Every connection since the last reset (JSON list: "id", "uuid",
  // "headers", "open", "close_code", "pings", "ping_times", "messages", ...).
  base::Result<base::Json> WsConnections();
  // What the agent sent, oldest first; all connections or one.
  base::Result<base::Json> WsMessages(int conn = 0);
  // Sends on the newest open connection (or "conn"): {"json": value},
  // {"text": s}, {"fill": n} (a JSON message of exactly n bytes),
  // {"binary_b64": b}, {"raw_b64": frame bytes}.
  base::Status WsSend(const base::Json& spec);
  base::Status WsSendJson(const base::Json& message) { return WsSend(base::Json{{"json", message}}); }
  // Closes the newest open connection with `code` (a close frame), or drops
  // its TCP connection.
  base::Status WsClose(int code, const std::string& reason = {});
  base::Status WsDrop();
  // {"answer_pings": bool}, {"on_open": "keep"|"close"|"drop", "times": n,
  // "close_code": c}: what happens to pings and new connections.
  base::Status WsMode(const base::Json& mode);
  // Waits (bounded) until `pred` holds for the connection list.
  base::Result<base::Json> WaitWsConnections(const std::function<bool(const base::Json&)>& pred,
                                             std::chrono::milliseconds bound = std::chrono::seconds(20));
  // Waits (bounded) until `pred` holds for the message list.
  base::Result<base::Json> WaitWsMessages(const std::function<bool(const base::Json&)>& pred,
                                          std::chrono::milliseconds bound = std::chrono::seconds(20));

  // Stops the server now (also done by the destructor).
  void Stop();

 private:
  Appliance() = default;
  base::Result<std::string> Admin(const std::string& method, const std::string& path, const std::string& body);

  int pid_ = -1;
  std::string dir_, base_url_, ca_file_, admin_url_, agent_key_;
  base::Json ready_;
};

}  // namespace testsupport
