/*
 * Runs a Python server as a child process for tests and drives it over HTTP with libcurl. Start
 * makes a private directory, forks the child and polls for a JSON ready file, whose URLs the later
 * calls use. The scripting, data and WebSocket calls are thin wrappers around Admin, and the Wait
 * calls repeat such a wrapper until a predicate holds or time runs out. The child's pid ties the
 * lifetime together: Stop signals its process group and clears it, and the destructor calls Stop
 * before it deletes the directory.
 */
#include "support/appliance.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/file.h"

#ifndef QUORVEL_APPLIANCE_SCRIPT
#define QUORVEL_APPLIANCE_SCRIPT "tests/appliance/server.py"
#endif

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Keeps the last 2000 bytes: a log of 5000 bytes is returned from offset 3000. An unreadable log
// gives a fixed text, so callers can build their message either way.
std::string LogTail(const std::string& path) {
  auto text = base::ReadFile(path, 1 << 20);
  if (!text) return "(no server log)";
  constexpr std::size_t kTail = 2000;
  return text->size() > kTail ? text->substr(text->size() - kTail) : *text;
}

// Waits up to `bound` for the child to exit; true when it did (and was reaped).
bool ReapWithin(int pid, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as gone instead of using
    // up the whole bound.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// libcurl may deliver one body in several pieces, hence the append; returning anything but the
// byte count it passed in would abort the transfer.
size_t CollectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

base::Result<std::unique_ptr<Appliance>> Appliance::Start(ApplianceOptions options) {
  std::string script = options.script;
  // An explicit option wins, then the environment variable, then the path compiled in; a variable
  // that is set but empty counts as unset.
  if (script.empty()) {
    const char* env = getenv("QUORVEL_APPLIANCE_SCRIPT");
    script = env && *env ? env : QUORVEL_APPLIANCE_SCRIPT;
  }
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvel-appliance-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return base::Fail(base::ErrnoError("create appliance directory", errno));

  std::unique_ptr<Appliance> app(new Appliance());
  // From here the object owns the directory, so each early return below also removes it through
  // the destructor.
  app->dir_ = buf.data();
  app->agent_key_ = options.agent_key;
  const std::string ready_path = app->dir_ + "/ready.json";
  const std::string log_path = app->dir_ + "/server.log";

  base::UniqueFd devnull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  base::UniqueFd log(open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!devnull || !log) return base::Fail(base::ErrnoError("open appliance log", errno));

  std::vector<std::string> args = {options.python, script, "--ready-file", ready_path,
                                   "--dir", app->dir_, "--agent-key", options.agent_key};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must not change until exec. The list is built
  // before the fork because allocating memory in the child is not async-signal-safe.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) return base::Fail(base::ErrnoError("start appliance", errno));
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    sigset_t none;
    // A signal mask survives exec, so a SIGTERM blocked in the test process would otherwise stay
    // blocked in the server and Stop would have to fall back on SIGKILL.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGTERM, &dfl, nullptr);
    sigaction(SIGINT, &dfl, nullptr);
    sigaction(SIGPIPE, &dfl, nullptr);
    // Makes the child the leader of its own process group, which lets Stop signal -pid without
    // hitting the test process.
    setpgid(0, 0);
    dup2(devnull.get(), 0);
    dup2(log.get(), 1);
    dup2(log.get(), 2);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit avoids running the parent's exit handlers or flushing
    // its copied stdio buffers; the parent then sees an early exit in the loop below.
    _exit(127);
  }
  app->pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  while (true) {
    if (base::FileExists(ready_path)) {
      auto text = base::ReadFile(ready_path);
      if (text) {
        auto j = base::ParseJson(*text);
        // A file caught half written does not parse, and the next pass reads it again.
        if (j) {
          app->ready_ = *j;
          break;
        }
      }
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The child has been reaped and its pid may be reused, so Stop must not signal it. The log
      // is still there for the message, since app is destroyed after the return value is built.
      app->pid_ = -1;
      return base::Failf("appliance exited before it was ready: {}", LogTail(log_path));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string tail = LogTail(log_path);
      app->Stop();
      return base::Failf("appliance not ready within {} ms: {}", options.start_timeout.count(), tail);
    }
    std::this_thread::sleep_for(20ms);
  }
  app->base_url_ = base::GetString(app->ready_, "base_url");
  app->ca_file_ = base::GetString(app->ready_, "ca_file");
  app->admin_url_ = base::GetString(app->ready_, "admin_url");
  return app;
}

Appliance::~Appliance() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void Appliance::Stop() {
  // Makes a second call harmless; with pid_ at -1 the kill below would go to process 1.
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  if (!ReapWithin(pid_, 5000ms)) {
    kill(-pid_, SIGKILL);
    ReapWithin(pid_, 5000ms);
  }
  pid_ = -1;
}

// Sends one request and returns the raw body. Any status but 200 is an error, even another 2xx,
// and the server's text then goes into the message.
base::Result<std::string> Appliance::Admin(const std::string& method, const std::string& path,
                                           const std::string& body) {
  if (admin_url_.empty()) return base::Fail("appliance is not running");
  CURL* curl = curl_easy_init();
  if (!curl) return base::Fail("curl_easy_init failed");
  std::string url = admin_url_ + path;
  std::string out;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  if (method != "GET") {
    // CUSTOMREQUEST changes just the method word; this option attaches the body. libcurl does not
    // copy the data, so body has to live until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return base::Failf("appliance admin {} {}: {}", method, path, curl_easy_strerror(rc));
  if (status != 200) return base::Failf("appliance admin {} {}: HTTP {}: {}", method, path, status, out);
  return out;
}

base::Status Appliance::Script(const std::string& endpoint, const base::Json& answers) {
  base::Json spec = {{"endpoint", endpoint}, {"answers", answers}};
  QV_TRY(Admin("POST", "/script", base::DumpJson(spec)));
  return base::Ok();
}

base::Result<base::Json> Appliance::Requests(const std::string& endpoint) {
  std::string path = "/requests";
  if (!endpoint.empty()) {
    CURL* curl = curl_easy_init();
    // Escaping keeps characters such as & inside the value: a&b is sent as a%26b. If it fails, the
    // name goes out as it is; both cleanup calls below accept null.
    char* esc = curl ? curl_easy_escape(curl, endpoint.c_str(), static_cast<int>(endpoint.size())) : nullptr;
    path += "?endpoint=" + std::string(esc ? esc : endpoint.c_str());
    curl_free(esc);
    curl_easy_cleanup(curl);
  }
  std::string text = QV_TRY(Admin("GET", path, ""));
  return base::ParseJson(text);
}

base::Status Appliance::Reset() {
  QV_TRY(Admin("POST", "/reset", "{}"));
  return base::Ok();
}

base::Status Appliance::SetData(const std::string& key, const base::Json& value) {
  QV_TRY(Admin("PUT", "/data/" + key, base::DumpJson(value)));
  return base::Ok();
}

base::Result<base::Json> Appliance::Data(const std::string& key) {
  std::string text = QV_TRY(Admin("GET", "/data/" + key, ""));
  return base::ParseJson(text);
}

base::Status Appliance::SetAgentKey(const std::string& key) {
  QV_TRY(Admin("PUT", "/agent-key", base::DumpJson(base::Json{{"agent_key", key}})));
  // Updated after the server has accepted the key, so a failed call leaves AgentKey() at the old
  // one.
  agent_key_ = key;
  return base::Ok();
}

std::string Appliance::WebSocketURL(const std::string& uuid) const {
  return ready_.value("ws_url", std::string()) + "/ws/agent/" + uuid;
}

base::Result<base::Json> Appliance::WsConnections() {
  std::string text = QV_TRY(Admin("GET", "/ws/connections", ""));
  return base::ParseJson(text);
}

base::Result<base::Json> Appliance::WsMessages(int conn) {
  std::string text = QV_TRY(Admin("GET", conn > 0 ? "/ws/messages?conn=" + std::to_string(conn) : "/ws/messages", ""));
  return base::ParseJson(text);
}

base::Status Appliance::WsSend(const base::Json& spec) {
  QV_TRY(Admin("POST", "/ws/send", base::DumpJson(spec)));
  return base::Ok();
}

base::Status Appliance::WsClose(int code, const std::string& reason) {
  QV_TRY(Admin("POST", "/ws/close", base::DumpJson(base::Json{{"code", code}, {"reason", reason}})));
  return base::Ok();
}

base::Status Appliance::WsDrop() {
  QV_TRY(Admin("POST", "/ws/drop", "{}"));
  return base::Ok();
}

base::Status Appliance::WsMode(const base::Json& mode) {
  QV_TRY(Admin("PUT", "/ws/mode", base::DumpJson(mode)));
  return base::Ok();
}

namespace {
// Calls get about every 20 ms until pred accepts its value. A failed get is retried, and the final
// message shows the last value that was read. The bound is tested between calls, so a slow get can
// overrun it, and even a zero bound makes one attempt.
base::Result<base::Json> PollUntil(const std::function<base::Result<base::Json>()>& get,
                                   const std::function<bool(const base::Json&)>& pred,
                                   std::chrono::milliseconds bound, const char* what) {
  auto end = std::chrono::steady_clock::now() + bound;
  base::Json last;
  for (;;) {
    auto j = get();
    if (j) {
      if (pred(*j)) return *j;
      last = *j;
    }
    if (std::chrono::steady_clock::now() >= end)
      return base::Failf("{} not as expected within {} ms; last: {}", what, bound.count(),
                         base::DumpJson(last).substr(0, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
}  // namespace

base::Result<base::Json> Appliance::WaitWsConnections(const std::function<bool(const base::Json&)>& pred,
                                                      std::chrono::milliseconds bound) {
  return PollUntil([this] { return WsConnections(); }, pred, bound, "WebSocket connections");
}

base::Result<base::Json> Appliance::WaitWsMessages(const std::function<bool(const base::Json&)>& pred,
                                                   std::chrono::milliseconds bound) {
  return PollUntil([this] { return WsMessages(); }, pred, bound, "WebSocket messages");
}

base::Result<base::Json> Appliance::AdminJSON(const std::string& method, const std::string& path,
                                              const base::Json& body) {
  std::string text = QV_TRY(Admin(method, path, base::DumpJson(body)));
  return base::ParseJson(text);
}

base::Result<base::Json> Appliance::PublishComponents(const std::string& file, const std::string& build_id,
                                                      const std::string& version,
                                                      const std::vector<std::string>& components,
                                                      const std::string& channel) {
  base::Json spec = {{"file", file}, {"build_id", build_id}, {"version", version}, {"channel", channel}};
  // An empty list is left out of the request instead of being sent as an empty array.
  if (!components.empty()) spec["components"] = components;
  return AdminJSON("POST", "/updates/components", spec);
}

}  // namespace testsupport
