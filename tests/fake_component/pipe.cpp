// The fake component's end of the component pipe: it speaks the frames and
// messages of docs/protocol.md ("Component pipe") itself, as a component
// program written apart from the agent would, so that the agent's side is
// tested against the contract and not against its own code.

#include "fake_component/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Upper bound on a frame's body, without its four length bytes. AfterRegistration adds one to it
// to announce a frame that breaks the limit.
constexpr std::size_t kMaxFrame = 1048576;

// A variable that is set but empty yields the empty string, not `def`; the default applies when
// the variable is absent.
std::string Env(const char* name, const char* def = "") {
  const char* v = std::getenv(name);
  return v ? v : def;
}

// Unlike Env, an empty value also gives `def`, and so does trailing text: "50ms" falls back, while
// "-1" is accepted.
long EnvInt(const char* name, long def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (end && *end == '\0') ? n : def;
}

// Empty items are dropped: "a,,b" gives "a" and "b", and an empty string gives an empty list.
// Setting `start` to `end + 1` after the last item moves it past the size, which ends the loop.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string NowUTC() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  ::gmtime_r(&ts.tv_sec, &t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
  char frac[16];
  // Zero padding to nine digits keeps the fraction's place value: 5000000 ns must read
  // ".005000000", not ".5000000".
  std::snprintf(frac, sizeof frac, ".%09ld", ts.tv_nsec);
  return std::string(buf) + frac + "Z";
}

// Builds a random version 4 UUID; the generator is seeded once and kept for the whole process.
std::string NewID() {
  static std::mt19937_64 rng{std::random_device{}()};
  unsigned char b[16];
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  // The high nibble becomes 4, the UUID version, and the top two bits of b[8] become 10, the
  // variant: 0xFF turns into 0x4F here and into 0xBF there.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  // 32 hex digits, 4 hyphens and the terminating NUL.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

bool WriteAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the process by default. A short send is resumed from `off`.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// The body length as four bytes, most significant first: 300 becomes 00 01 2C after a leading 00.
// Serve and ReadFrame decode the same order.
std::string Header(std::uint32_t n) {
  std::string h(4, '\0');
  h[0] = static_cast<char>(n >> 24);
  h[1] = static_cast<char>(n >> 16);
  h[2] = static_cast<char>(n >> 8);
  h[3] = static_cast<char>(n);
  return h;
}

class Pipe {
 public:
  Pipe()
      : path_(Env("QUORVEL_IPC_SOCKET")),
        name_(Env("QUORVEL_FAKE_PIPE_NAME")),
        log_path_(Env("QUORVEL_FAKE_PIPE_LOG")),
        started_(Clock::now()) {}

  // Runs one component's whole conversation and blocks until the first connection ends. Each
  // descriptor that connects is handed to Serve, which closes it.
  void Run(const std::string& default_name) {
    // Settled before registering, since the name goes into the registration and into the `source`
    // of every message.
    if (name_.empty()) name_ = default_name;
    int fd = Connect();
    if (fd < 0) return;
    const std::string twice = Env("QUORVEL_FAKE_PIPE_REGISTER_TWICE");
    // A refused or unanswered registration still keeps the connection open: Serve then reads and
    // answers, but sends no heartbeats and no announcements.
    if (!Register(fd)) {
      Serve(fd, /*registered=*/false);
      return;
    }
    if (twice == "reconnect") {
      // A second connection registering under the same name; the first stays open.
      int second = Connect();
      // Registering again overwrites register_id_, which is fine here because the first answer has
      // already been matched. Until this returns nobody reads the first connection; its incoming
      // bytes wait in the socket.
      if (second >= 0 && Register(second)) {
        std::thread([this, second] { Serve(second, true); }).detach();
      } else if (second >= 0) {
        std::thread([this, second] { Serve(second, false); }).detach();
      }
    } else if (twice == "same") {
      // The answer to this second registration is not awaited. Serve reads it, and unless the pipe
      // is silent Handle logs it as an ordinary "message" event.
      SendRegistration(fd);
    }
    Serve(fd, true);
  }

 private:
  int Connect() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Equality is refused too, because the last byte is needed for the terminating NUL, which the
    // zeroed `a` supplies after the copy.
    if (path_.size() >= sizeof a.sun_path) {
      Log({{"event", "connect_failed"}, {"error", "path too long"}});
      return -1;
    }
    std::memcpy(a.sun_path, path_.data(), path_.size());
    // The agent may come up after us: retry for a while.
    const long wait_ms = EnvInt("QUORVEL_FAKE_PIPE_CONNECT_WAIT_MS", 10000);
    // The deadline is checked after a failed attempt, so a wait of 0 still tries once.
    const auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      // Each attempt gets a new socket, as one whose connect failed can't be relied on for another
      // try.
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return -1;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        Log({{"event", "connected"}});
        return fd;
      }
      // Saved before close, which may change errno.
      const int err = errno;
      ::close(fd);
      if (Clock::now() >= until) {
        Log({{"event", "connect_failed"}, {"error", std::strerror(err)}});
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void SendRegistration(int fd) {
    Json types = Json::array();
    for (const auto& t : SplitList(Env("QUORVEL_FAKE_PIPE_TYPES"))) types.push_back(t);
    // The announced pid can be overridden for a test, while the log records the real one.
    const long pid = EnvInt("QUORVEL_FAKE_PIPE_PID", static_cast<long>(::getpid()));
    Json data = {{"name", name_},
                 {"version", Env("QUORVEL_FAKE_PIPE_VERSION", "0.0.0-fake")},
                 {"pid", pid},
                 {"message_types", types}};
    // Stored before sending so that Register can recognise the answer by its id.
    register_id_ = NewID();
    Send(fd, Message(register_id_, "ipc_register", data));
  }

  // Registers on `fd` and waits for the answer.
  bool Register(int fd) {
    SendRegistration(fd);
    std::string body;
    if (!ReadFrame(fd, body, 15000)) {
      Log({{"event", "register_failed"}, {"error", "no answer"}});
      return false;
    }
    // With exceptions turned off, malformed text gives a discarded value, which the checks below
    // test first.
    Json m = Json::parse(body, nullptr, false);
    // Success needs the right type, the id of the registration just sent and `success` true inside
    // an object `data`. The order matters: `value` throws on anything but an object, so
    // `is_object` must come before it.
    const bool ok = !m.is_discarded() && m.value("type", "") == "ipc_response" && m.value("id", "") == register_id_ &&
                    m.contains("data") && m["data"].is_object() && m["data"].value("success", false);
    Json event = {{"event", ok ? "registered" : "register_refused"}};
    if (!m.is_discarded() && m.contains("data") && m["data"].is_object()) {
      event["error"] = m["data"].value("error", "");
      if (m["data"].contains("data") && m["data"]["data"].is_object()) {
        event["agent_version"] = m["data"]["data"].value("agent_version", "");
      }
    }
    Log(event);
    return ok;
  }

  // Reads, answers and sends until the agent closes the connection.
  void Serve(int fd, bool registered) {
    // Zero or a negative interval turns heartbeats off, and poll then waits without a limit.
    const long heartbeat_ms = EnvInt("QUORVEL_FAKE_PIPE_HEARTBEAT_MS", 30000);
    // A silent component registers but then sends nothing. Serve still reads and discards frames,
    // so the connection stays open and its input is drained.
    const bool silent = Env("QUORVEL_FAKE_PIPE_SILENT") == "1";
    auto next_heartbeat = Clock::now() + std::chrono::milliseconds(heartbeat_ms);
    if (registered && !silent) AfterRegistration(fd);
    std::string buf;
    for (;;) {
      int timeout = -1;
      if (registered && !silent && heartbeat_ms > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_heartbeat - Clock::now()).count();
        // An overdue heartbeat polls with 0, so input already waiting is handled first and the
        // heartbeat goes out once poll finds nothing to read.
        timeout = left < 0 ? 0 : static_cast<int>(left);
      }
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, timeout);
      if (n < 0 && errno != EINTR) break;
      // Zero means the timeout ran out, which can happen only when heartbeats are on.
      if (n == 0) {
        const std::string id = NewID();
        if (!Send(fd, Message(id, "ipc_heartbeat", nullptr))) break;
        Log({{"event", "heartbeat_sent"}, {"id", id}});
        next_heartbeat = Clock::now() + std::chrono::milliseconds(heartbeat_ms);
        continue;
      }
      if (n < 0) continue;
      char chunk[65536];
      ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      // Zero is an orderly close by the other side; an error ends the connection the same way.
      if (got <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(got));
      // One read may hold several frames or part of one. With 10 bytes buffered and a length of 3,
      // 7 are consumed and the other 3 wait for the rest of their header.
      while (buf.size() >= 4) {
        const auto* h = reinterpret_cast<const unsigned char*>(buf.data());
        const std::size_t len = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
        if (buf.size() < 4 + len) break;
        std::string body = buf.substr(4, len);
        buf.erase(0, 4 + len);
        if (!silent) Handle(fd, body);
      }
    }
    Log({{"event", "closed"}});
    ::close(fd);
  }

  void AfterRegistration(int fd) {
    // Sent before the other announcements, so a reader that trusts the header would count what
    // follows as part of the announced body.
    if (Env("QUORVEL_FAKE_PIPE_OVERSIZED") == "1") {
      // A header announcing one byte more than a frame may hold.
      WriteAll(fd, Header(static_cast<std::uint32_t>(kMaxFrame + 1)) + std::string(64, 'x'));
      Log({{"event", "oversized_sent"}});
    }
    const std::string state = Env("QUORVEL_FAKE_PIPE_TUNNEL_STATE");
    if (!state.empty()) {
      // Splits at the first comma: "up,a,b" gives state "up" and proxy "a,b". Without a comma the
      // whole text is the state and the proxy is empty.
      const auto comma = state.find(',');
      Json data = {{"state", state.substr(0, comma)},
                   {"jump_proxy_url", comma == std::string::npos ? "" : state.substr(comma + 1)}};
      Send(fd, Message(NewID(), "tunnel_state", data));
      Log({{"event", "tunnel_state_sent"}});
    }
    const std::string status = Env("QUORVEL_FAKE_PIPE_TUNNEL_STATUS");
    if (!status.empty()) {
      // Text that isn't valid JSON is sent as a JSON string, which lets a test supply a payload of
      // the wrong shape.
      Json data = Json::parse(status, nullptr, false);
      Send(fd, Message(NewID(), "tunnel_status", data.is_discarded() ? Json(status) : data));
      Log({{"event", "tunnel_status_sent"}});
    }
  }

  void Handle(int fd, const std::string& body) {
    Json m = Json::parse(body, nullptr, false);
    if (m.is_discarded() || !m.is_object()) {
      Log({{"event", "unreadable"}});
      return;
    }
    const std::string type = m.value("type", "");
    const std::string id = m.value("id", "");
    if (type == "ipc_heartbeat_ack") {
      Log({{"event", "heartbeat_ack"}, {"id", id}});
    } else if (type == "ipc_health_check") {
      // Logged before the reply can be suppressed, so a test can see that the check arrived even
      // when it goes unanswered.
      Log({{"event", "health_check"}, {"id", id}});
      if (Env("QUORVEL_FAKE_PIPE_NO_HEALTH") == "1") return;
      // Read afresh for each check, so `status` and `active_tasks` in one reply agree and a
      // changed busy file shows in the next.
      const long busy = Busy();
      Json data = {{"healthy", true},
                   {"status", busy > 0 ? "busy" : "idle"},
                   {"uptime", std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started_).count()},
                   {"last_activity", NowUTC()},
                   {"active_tasks", busy},
                   {"version", Env("QUORVEL_FAKE_PIPE_VERSION", "0.0.0-fake")}};
      const std::string tunnels = Env("QUORVEL_FAKE_PIPE_TUNNELS");
      if (!tunnels.empty()) {
        Json t = Json::parse(tunnels, nullptr, false);
        data["extra"] = {{"active_tunnels", t.is_discarded() ? Json(tunnels) : t}};
      }
      // The reply reuses the request's id so the two can be paired; messages the component starts
      // itself get a new one.
      Send(fd, Message(id, "ipc_health_check_response", data));
    } else {
      Log({{"event", "message"}, {"type", type}, {"id", id}, {"data", m.value("data", Json())}});
      // `rfind` at position 0 tests for the prefix. Messages of the pipe's own "ipc_" kind, such
      // as a registration answer, are logged but not echoed.
      if (Env("QUORVEL_FAKE_PIPE_ECHO") == "1" && type.rfind("ipc_", 0) != 0) {
        Json data = {{"echo_type", type}, {"echo_id", id}, {"echo_data", m.value("data", Json())}};
        Send(fd, Message(NewID(), Env("QUORVEL_FAKE_PIPE_ECHO_TYPE", "tunnel_status"), data));
        Log({{"event", "echoed"}, {"type", type}});
      }
    }
  }

  // The active task count: from the busy file when one is named (so a test
  // can switch it while the component runs), else the variable.
  long Busy() {
    const std::string file = Env("QUORVEL_FAKE_PIPE_BUSY_FILE");
    if (!file.empty()) {
      FILE* f = std::fopen(file.c_str(), "r");
      // A named file that can't be opened counts as 0 tasks, as does one without a leading number;
      // the variable is not consulted then.
      if (!f) return 0;
      long n = 0;
      if (std::fscanf(f, "%ld", &n) != 1) n = 0;
      std::fclose(f);
      return n;
    }
    return EnvInt("QUORVEL_FAKE_PIPE_BUSY", 0);
  }

  // Wraps `data` in the envelope shared by all outgoing messages. Heartbeats pass nullptr, which
  // becomes a JSON null.
  Json Message(const std::string& id, const std::string& type, Json data) {
    return {{"id", id}, {"type", type}, {"source", name_}, {"timestamp", NowUTC()}, {"data", std::move(data)}};
  }

  bool Send(int fd, const Json& m) {
    const std::string body = m.dump();
    // The length counts the bytes of the serialized body, not its characters. If the header fails
    // the body is not attempted.
    return WriteAll(fd, Header(static_cast<std::uint32_t>(body.size()))) && WriteAll(fd, body);
  }

  // Reads exactly one frame; `timeout_ms` covers the whole frame, not each read. False means the
  // time ran out or the connection ended.
  bool ReadFrame(int fd, std::string& body, int timeout_ms) {
    std::string buf;
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t need = 4;
    bool have_header = false;
    while (buf.size() < need) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
      // give up.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      // Never past the first frame: later frames belong to Serve.
      ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, need - buf.size()), 0);
      if (got <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(got));
      if (!have_header && buf.size() >= 4) {
        const auto* h = reinterpret_cast<const unsigned char*>(buf.data());
        // The target grows once the header is in: a length of 20 raises it from 4 to 24. A length
        // of 0 leaves it at 4, so the loop ends with an empty body.
        need = 4 + ((std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3]);
        have_header = true;
      }
    }
    body = buf.substr(4);
    return true;
  }

  // Takes the event by value because it adds the pid and time to it. Without a log path it does
  // nothing.
  void Log(Json event) {
    if (log_path_.empty()) return;
    event["pid"] = static_cast<long>(::getpid());
    event["time"] = NowUTC();
    const std::string line = event.dump() + "\n";
    // Append mode and a single write per line keep entries from different threads or processes
    // from overwriting one another.
    int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }

  std::string path_;
  std::string name_;
  std::string log_path_;
  // Id of the latest registration sent, on whichever connection.
  std::string register_id_;
  // Starting point for the uptime in health replies, on the steady clock so that wall clock
  // changes don't affect it.
  Clock::time_point started_;
};

}  // namespace

void StartPipe(const std::string& program_name) {
  if (Env("QUORVEL_IPC_SOCKET").empty() || Env("QUORVEL_FAKE_PIPE") == "0") return;
  // Without a name of its own it registers as the component its file is
  // (a versioned file "<name>@<build>" included), and only as one of the
  // three that use the pipe: the others never connect.
  std::string name = program_name.substr(0, program_name.find('@'));
  // An explicit pipe name skips this test, so a program with any file name can then connect.
  if (Env("QUORVEL_FAKE_PIPE_NAME").empty() && name != "quorvel-monitoring" && name != "quorvel-tunnels" &&
      name != "quorvel-actions") {
    return;
  }
  // The name is captured by value because the detached thread outlives this call; the Pipe lives
  // inside the thread for as long as Run does.
  std::thread([name] { Pipe().Run(name); }).detach();
}

}  // namespace fake
