/*
 * Reads the machine's accounts and services and turns them into inventory records. Account names
 * flow from a LocalUserSource through EnumerateLocalUsers, which joins the batches, to
 * BuildUserRecords, which trims them and fills in the paths. Services come from the cache when it
 * has them; otherwise one configured tool runs, its text goes to the parser for that format, and
 * the list is saved for the next call. The reboot check looks only at whether a configured query
 * succeeds.
 */
#include "platform/users_services.h"

#include <exception>

#include <fmt/format.h>

#include "base/strings.h"
#include "cache/components.h"
#include "logger/logger.h"
#include "os/registry.h"
#include "os/users.h"
#include "paths/paths.h"
#include "platform/facet.h"
#include "platform/tool.h"
#include "sentry/sentry.h"

namespace platform {

using facet::NotSupported;
using facet::NotSupportedStatus;

const char kServiceRunning[] = "running";
const char kServiceStopped[] = "stopped";
const char kSkipUsersKey[] = "SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
const char kSkipUsersValue[] = "ProductType";
const char kSkipUsersText[] = "LanmanNT";

namespace {

constexpr std::string_view kServiceNameMarker = "SERVICE_NAME:";
constexpr std::string_view kRunningWord = "RUNNING";
constexpr std::string_view kStoppedWord = "STOPPED";

// Calls fn with each line, without its newline. A final newline adds no empty line, but blank
// lines inside the text are passed on and the callers must cope with them.
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Splits on runs of blanks, so columns padded to any width come out as single fields. The views
// point into the caller's text and must not outlive it.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    std::size_t b = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool EqualFold(std::string_view a, std::string_view b) { return base::AsciiLower(a) == base::AsciiLower(b); }

// This platform's accounts, all in one batch.
class AccountDatabase final : public LocalUserSource {
 public:
  // The position stays untouched because one call gives all the names with status 0. On failure,
  // status 1 only has to differ from 0 and kMoreData to stop the enumeration; the message comes
  // from error.
  UserBatch Next(std::uint32_t&) override {
    UserBatch b;
    auto names = os::LocalAccountNames();
    if (!names) {
      b.status = 1;
      b.error = names.error();
      return b;
    }
    b.names = std::move(*names);
    return b;
  }
};

// The service list of the inventory cache.
std::optional<std::vector<models::Service>> CachedServices(const std::string& dir, const base::Context& ctx) {
  return cache::Services().Get(dir, ctx);
}
base::Status SaveServices(const std::string& dir, const std::vector<models::Service>& list, const base::Context& ctx) {
  return cache::Services().Save(dir, list, ctx);
}

}  // namespace

base::Result<std::vector<std::string>> EnumerateLocalUsers(LocalUserSource& source) {
  std::vector<std::string> names;
  std::uint32_t resume = 0;
  for (int call = 0; call < kMaxEnumerationCalls; ++call) {
    UserBatch b = source.Next(resume);
    // Names are taken before the status is examined, because the final batch, with status 0, can
    // carry names too.
    for (auto& n : b.names) names.push_back(std::move(n));
    if (b.status == 0) return names;
    if (b.status == kMoreData) continue;
    // The names gathered so far are dropped. The source's own error is preferred to the bare
    // status number.
    if (b.error) return base::Fail(base::Error::Wrap(*b.error, "enumerate local users"));
    return base::Failf("enumerate local users: system error {}", b.status);
  }
  logger::Warnf("local user enumeration stopped after {} calls with {} names", kMaxEnumerationCalls, names.size());
  return names;
}

std::vector<models::SystemUser> BuildUserRecords(const std::vector<std::string>& names) {
  std::vector<models::SystemUser> out;
  for (const auto& raw : names) {
    std::string_view name = base::TrimSpace(raw);
    if (name.empty()) continue;
    models::SystemUser u;
    u.username = std::string(name);
    // The format string is checked only at run time, and fmt throws if it does not fit its
    // argument; GetUsers turns such an exception into an error result.
    u.path = fmt::format(fmt::runtime(os::kProfileDirFormat), name);
    u.shell = os::kAccountShell;
    out.push_back(std::move(u));
  }
  return out;
}

// A block is held in cur until the next SERVICE_NAME line, or the end of the text, shows that it
// is complete. Blocks with a blank name are dropped.
std::vector<models::Service> ParseServiceControl(std::string_view output) {
  std::vector<models::Service> out;
  models::Service cur;
  ForEachLine(output, [&](std::string_view line) {
    line = base::TrimSpace(line);
    if (HasPrefix(line, kServiceNameMarker)) {
      if (!cur.name.empty()) out.push_back(cur);
      cur = models::Service{};
      cur.name = std::string(base::TrimSpace(line.substr(kServiceNameMarker.size())));
    } else if (HasPrefix(line, "STATE")) {
      // The word may stand anywhere in the line, so "STATE : 4 RUNNING" gives running without
      // reading the number. STOP_PENDING contains neither word and leaves the state empty.
      if (line.find(kRunningWord) != std::string_view::npos) {
        cur.state = kServiceRunning;
      } else if (line.find(kStoppedWord) != std::string_view::npos) {
        cur.state = kServiceStopped;
      }
    }
  });
  if (!cur.name.empty()) out.push_back(cur);
  return out;
}

std::vector<models::Service> ParseSystemdUnits(std::string_view output) {
  std::vector<models::Service> out;
  constexpr std::string_view kSuffix = ".service";
  ForEachLine(output, [&](std::string_view line) {
    auto f = Fields(line);
    // A unit that is not found or failed may carry a marker column first.
    if (!f.empty() && f[0].find(kSuffix) == std::string_view::npos) f.erase(f.begin());
    // The run state is the fourth field, so shorter lines are skipped. A heading "UNIT LOAD ACTIVE
    // SUB DESCRIPTION" has lost UNIT above and still has four fields, but LOAD then fails the
    // suffix test.
    if (f.size() < 4) return;
    std::string_view unit = f[0];
    if (unit.size() <= kSuffix.size() || unit.substr(unit.size() - kSuffix.size()) != kSuffix) return;
    models::Service s;
    s.name = std::string(unit.substr(0, unit.size() - kSuffix.size()));
    // "cron.service loaded active running" gives cron as running; a sub-state such as exited
    // leaves the state empty.
    if (f[3] == "running") {
      s.state = kServiceRunning;
    } else if (f[3] == "dead") {
      s.state = kServiceStopped;
    }
    out.push_back(std::move(s));
  });
  return out;
}

// --- The facet --------------------------------------------------------------

bool UsersAndServices::SkipLocalUsers() {
  // A value that is missing or cannot be read counts as no, so the accounts are then listed.
  auto v = os::ReadLocalMachineString(kSkipUsersKey, kSkipUsersValue);
  if (!v) {
    logger::Debugf("local user listing not skipped: {}", v.error());
    return false;
  }
  return EqualFold(base::TrimSpace(*v), kSkipUsersText);
}

// Expected failures travel as results. The handlers below catch what is thrown instead, so no
// exception reaches the caller, and they cut and mask its text before it enters the log or the
// returned error.
base::Result<std::vector<models::SystemUser>> UsersAndServices::GetUsers(const base::Context&) {
  try {
    if (SkipLocalUsers()) {
      logger::Debugf("this computer's local accounts are not listed");
      return std::vector<models::SystemUser>{};
    }
    AccountDatabase db;
    auto names = EnumerateLocalUsers(db);
    if (!names) {
      sentry::CaptureError(names.error(), {{"operation", "enumerate_local_users"}});
      return base::Fail(names.error());
    }
    return BuildUserRecords(*names);
  } catch (const std::exception& e) {
    sentry::CapturePanic(e.what());
    logger::Errorf("listing the local users failed unexpectedly: {}", tool::Printable(e.what(), 500));
    return base::Failf("listing the local users failed unexpectedly: {}", tool::Printable(e.what(), 500));
  } catch (...) {
    sentry::CapturePanic("unknown exception");
    logger::Errorf("listing the local users failed unexpectedly");
    return base::Fail("listing the local users failed unexpectedly");
  }
}

base::Result<std::vector<models::Service>> UsersAndServices::ListServices(const base::Context& ctx) {
  // The listing is read whole (up to tool_max_output), however many
  // services the computer has.
  if (!opts_.service_tool.empty()) {
    auto run = tool::RunTool(ctx, opts_.service_tool, opts_);
    if (!run.ok()) return base::Fail(base::Error::Wrap(*run.error, "list services"));
    return ParseServiceControl(run.out);
  }
  auto run = tool::RunTool(ctx, opts_.systemd_units_tool, opts_);
  if (!run.ok()) return base::Fail(base::Error::Wrap(*run.error, "list services"));
  return ParseSystemdUnits(run.out);
}

base::Result<std::vector<models::Service>> UsersAndServices::GetServices(const base::Context& ctx) {
  const std::string dir = paths::DataDir();
  if (auto hit = CachedServices(dir, ctx)) return std::move(*hit);
  // A failed listing returns here, before the save, so it never replaces a cached list. A failed
  // save costs only a warning, since the list itself is good.
  auto list = QV_TRY(ListServices(ctx));
  if (auto st = SaveServices(dir, list, ctx); !st) logger::Warnf("cannot cache the service list: {}", st.error());
  return list;
}

base::Result<bool> UsersAndServices::IsRebootRequired(const base::Context& ctx) {
  // The first query that exits with status 0 settles the answer and the later ones are not run.
  // With no queries configured the answer is false.
  for (const auto& query : opts_.reboot_queries) {
    if (tool::RunTool(ctx, query, opts_).ok()) return true;
  }
  return false;
}

base::Result<std::pair<std::string, bool>> UsersAndServices::GetServiceStatus(const std::string&) {
  return NotSupported<std::pair<std::string, bool>>("GetServiceStatus");
}
base::Status UsersAndServices::StartService(const std::string&) { return NotSupportedStatus("StartService"); }
base::Status UsersAndServices::StopService(const std::string&) { return NotSupportedStatus("StopService"); }
base::Status UsersAndServices::RestartService(const std::string&) { return NotSupportedStatus("RestartService"); }
base::Status UsersAndServices::EnableService(const std::string&) { return NotSupportedStatus("EnableService"); }
base::Status UsersAndServices::DisableService(const std::string&) { return NotSupportedStatus("DisableService"); }
base::Status UsersAndServices::Reboot() { return NotSupportedStatus("Reboot"); }

}  // namespace platform
