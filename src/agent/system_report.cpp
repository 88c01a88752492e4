// The system inventory of `-inventory`: collection through the platform
// facade, the text report and the debug-mode JSON. It runs instead of the
// agent's initialisation, so it loads the configuration and wires the
// package manager itself.
#include "agent/system_report.h"

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "agent/agent.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "bootstrap/bootstrap.h"
#include "logger/logger.h"
#include "os/sysinfo.h"
#include "providers/update_error.h"
#include "sentry/sentry.h"

namespace agent {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;  // memory and disk sizes
constexpr double kMiB = 1024.0 * 1024.0;           // volatile storage and user sizes
// The limits shorten the text report only. Headings still give the full number, and the JSON form
// holds every entry.
constexpr std::size_t kShownServices = 10;
constexpr std::size_t kShownUsers = 5;
constexpr std::size_t kShownPackages = 10;
constexpr std::size_t kMaxConfigFile = 1u << 20;

// used / total in percent; 0 for an empty total.
double Percent(double used, double total) { return total > 0 ? used / total * 100.0 : 0.0; }

// The separator is written only once there is output, so an empty first item leaves no comma: ""
// and "a" give "a", but "a", "" and "b" give "a, , b".
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// An outside text (names the system reports) fit for one line of the report.
std::string Line(std::string_view s) {
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    // Each control byte becomes one blank, so the length stays the same and no value can start a
    // new line. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text intact.
    out.push_back(u < 0x20 || u == 0x7F ? ' ' : c);
  }
  return out;
}

// An error's text on one line of the log.
std::string OneLine(const base::Error& err) {
  constexpr std::size_t kMax = 1000;
  std::string t = Line(err.message());
  // The limit counts bytes before the dots are added, so the longest result has 1003.
  if (t.size() > kMax) t = t.substr(0, kMax) + "...";
  return t;
}

bool IsPlaceholderMAC(std::string_view mac) {
  // Lower-casing lets one comparison cover FF and ff. Only the form with colons is recognised.
  std::string m = base::AsciiLower(mac);
  return m == "00:00:00:00:00:00" || m == "ff:ff:ff:ff:ff:ff";
}

}  // namespace

std::string MaskKey(std::string_view key) {
  if (key.empty()) return kNoKeyText;
  // The last four characters of such a key would be the entire key, so none are shown. A longer
  // one such as ABCDEFGH becomes ****EFGH.
  if (key.size() <= 4) return kKeyMask;
  return std::string(kKeyMask) + std::string(key.substr(key.size() - 4));
}

double CPUUsagePercent(double load1, std::int64_t cores) {
  // Guards the division: an unknown core count gives 0 percent. A load of 3 on 4 cores gives 75,
  // and a load of 6 gives 150, which is capped to 100.
  if (cores <= 0) return 0;
  double p = load1 / static_cast<double>(cores) * 100.0;
  return p > 100.0 ? 100.0 : p;
}

// Works in two passes: the filter first, and the primary interface only if the filter left
// nothing. Callers get at least one entry only when some interface passes or is marked as primary.
std::vector<models::NetworkInterface> SelectReportInterfaces(const std::vector<models::NetworkInterface>& in) {
  std::vector<models::NetworkInterface> out;
  for (const auto& n : in) {
    bool routable = false;
    // One address with a scope other than loopback is enough. An interface without addresses never
    // sets the flag and is left out.
    for (const auto& a : n.addresses) routable = routable || a.scope != "loopback";
    if (n.mac_address.empty() || IsPlaceholderMAC(n.mac_address) || !routable) {
      logger::Debugf("inventory: interface {} left out", Line(n.name));
      continue;
    }
    out.push_back(n);
  }
  // The fallback checks neither the MAC address nor the addresses, so an interface chosen here may
  // lack both. Callers must not rely on the filter's promises.
  if (out.empty() && !in.empty()) {
    for (const auto& n : in) {
      auto it = n.properties.find("primary");
      if (it != n.properties.end() && it->second == "true") {
        logger::Debugf("inventory: primary interface {} reported", Line(n.name));
        out.push_back(n);
      }
    }
  }
  logger::Debugf("inventory: {} of {} interfaces reported", out.size(), in.size());
  return out;
}

void ApplyUpdates(models::SystemInfo& info, const platform::PartialList<models::Update>& updates) {
  // Both texts are cleared first, so a record used before does not keep an old error next to a new
  // list.
  info.update_scan_error = "";
  info.update_download_error = "";
  // An empty list is stored as well: it says that the listing worked and found nothing, unlike a
  // list that was never set.
  if (updates.ok()) {
    info.updates = updates.items;
    if (!updates.items.empty()) logger::Debugf("inventory: {} updates", updates.items.size());
    return;
  }
  const base::Error& err = *updates.error;
  if (const auto* uc = err.As<providers::UpdateCollectionError>()) {
    // An empty scan error means that the listing itself worked and only the download failed, so
    // the items are still valid and kept.
    if (uc->scan_error.empty()) {
      info.updates = updates.items;
      if (!uc->download_error.empty()) {
        logger::Warnf("inventory: updates listed, but their download failed: {}", Line(uc->download_error));
        // The log line carries the whole text, while the record stores the shortened one.
        info.update_download_error = providers::TruncateMessage(uc->download_error);
      }
      if (!updates.items.empty()) logger::Debugf("inventory: {} updates", updates.items.size());
      return;
    }
    // The list in the record is not assigned on this path, so it stays as the caller passed it; a
    // failed scan is not turned into "no updates".
    logger::Warnf("inventory: cannot list updates: {}", Line(uc->scan_error));
    info.update_scan_error = providers::TruncateMessage(uc->scan_error);
    return;
  }
  // An error of another type does not tell scan from download, so it counts as a failed scan.
  logger::Warnf("inventory: cannot list updates: {}", OneLine(err));
  info.update_scan_error = providers::TruncateMessage(err.message());
}

std::string FramingLine() { return "+" + std::string(60, '=') + "+"; }

// Builds the text from the record alone, with no calls to the system. The first section is printed
// for any record; each later one appears only when its leading field or list has content, and ends
// with a blank line. Text from outside goes through Line, either in item or in the format call
// itself.
std::string FormatSystemReport(const models::SystemInfo& info) {
  std::string r;
  auto item = [&](std::string_view label, std::string_view value) {
    // The label and its colon are padded to 17 characters, so values line up after 19. The
    // longest, "Reboot required:", takes 16 and still leaves a blank. Labels that start with two
    // blanks look indented but keep the same value column.
    r += fmt::format("  {:<17}{}\n", std::string(label) + ":", Line(value));
  };
  auto end = [&] { r += "\n"; };

  r += "QUORVEL AGENT SYSTEM INVENTORY\n";
  r += "==============================\n";
  item("Agent UUID", info.uuid);
  item("Name", info.name);
  item("Key", MaskKey(info.key));
  item("Gateway IP", info.gateway_ip);
  item("Domain", info.domain);
  item("Reboot required", info.reboot_required ? "yes" : "no");
  end();

  if (!info.os.platform.empty()) {
    r += "Operating system\n";
    item("Platform", info.os.platform);
    item("Family", info.os.family);
    item("Version", info.os.version);
    item("Codename", info.os.codename);
    end();
  }
  if (!info.kernel.version.empty()) {
    r += "Kernel\n";
    item("Version", info.kernel.version);
    item("Architecture", info.kernel.arch);
    end();
  }
  if (!info.cpu.model.empty()) {
    r += "Processor\n";
    item("Model", info.cpu.model);
    item("Vendor", info.cpu.vendor);
    item("Cores", std::to_string(info.cpu.cores));
    item("Frequency", fmt::format("{:.2f} MHz", info.cpu.frequency));
    end();
  }
  // A total of 0 means that no memory figures were read, and the section is dropped. With 16 GiB
  // in total and 4 GiB used it shows 16.00, 4.00, 12.00 and 25.0%.
  if (info.memory.total != 0) {
    const double total = static_cast<double>(info.memory.total);
    const double used = static_cast<double>(info.memory.used);
    r += "Memory\n";
    item("Total", fmt::format("{:.2f} GB", total / kGiB));
    item("Used", fmt::format("{:.2f} GB", used / kGiB));
    // Free memory is worked out from the other two figures in floating point, so it cannot wrap
    // around as an unsigned subtraction could.
    item("Free", fmt::format("{:.2f} GB", (total - used) / kGiB));
    item("Used percent", fmt::format("{:.1f}%", Percent(used, total)));
    end();
  }
  if (!info.mac_addresses.empty()) {
    r += "Network\n";
    item("MAC addresses", Join(info.mac_addresses));
    item("IP addresses", Join(info.ip_addresses));
    item("DNS servers", Join(info.dns_servers));
    end();
  }
  if (!info.disks.empty()) {
    r += "Disks\n";
    for (const auto& d : info.disks) {
      const double total = static_cast<double>(d.total);
      r += fmt::format("  {} ({})\n", Line(d.path), Line(d.fstype));
      item("  Total", fmt::format("{:.2f} GB", total / kGiB));
      // Unlike memory, a disk's free space is the reported figure and not total minus used, so the
      // two need not add up to the total.
      item("  Free", fmt::format("{:.2f} GB", static_cast<double>(d.free) / kGiB));
      item("  Used", fmt::format("{:.2f} GB", static_cast<double>(d.used) / kGiB));
      // A disk that reports no size has no used share (not a division by 0).
      item("  Used percent", fmt::format("{:.1f}%", Percent(static_cast<double>(d.used), total)));
      if (!d.alias.empty()) item("  Alias", d.alias);
    }
    end();
  }
  if (!info.volatiles.empty()) {
    r += "Volatile storage\n";
    for (const auto& v : info.volatiles) {
      r += fmt::format("  {} ({}) {:.2f} MB\n", Line(v.path), Line(v.fstype), static_cast<double>(v.size) / kMiB);
    }
    end();
  }
  if (!info.services.empty()) {
    r += fmt::format("Services ({})\n", info.services.size());
    // With 25 services the heading says 25, ten lines follow and the last says "... and 15 more".
    // With exactly ten there is no such line. Users and packages below work the same way.
    for (std::size_t i = 0; i < info.services.size() && i < kShownServices; ++i) {
      const auto& s = info.services[i];
      r += fmt::format("  {}: {} ({})\n", Line(s.name), Line(s.state), s.enabled ? "enabled" : "disabled");
    }
    if (info.services.size() > kShownServices) {
      r += fmt::format("  ... and {} more\n", info.services.size() - kShownServices);
    }
    end();
  }
  // The user list is optional: unset after a failed listing, empty when there are none. Neither
  // prints a section.
  if (info.users && !info.users->empty()) {
    const auto& users = *info.users;
    r += fmt::format("Users ({})\n", users.size());
    for (std::size_t i = 0; i < users.size() && i < kShownUsers; ++i) {
      const auto& u = users[i];
      r += fmt::format("  {} (shell {}, {:.2f} MB, {} files)\n", Line(u.username), Line(u.shell),
                       static_cast<double>(u.size) / kMiB, u.files_count);
    }
    if (users.size() > kShownUsers) r += fmt::format("  ... and {} more\n", users.size() - kShownUsers);
    end();
  }
  if (!info.packages.empty()) {
    r += fmt::format("Packages ({})\n", info.packages.size());
    for (std::size_t i = 0; i < info.packages.size() && i < kShownPackages; ++i) {
      r += fmt::format("  {} {}\n", Line(info.packages[i].name), Line(info.packages[i].version));
    }
    if (info.packages.size() > kShownPackages) {
      r += fmt::format("  ... and {} more\n", info.packages.size() - kShownPackages);
    }
    end();
  }
  if (info.updates && !info.updates->empty()) {
    r += fmt::format("Updates ({})\n", info.updates->size());
    // Updates have no limit: each one is listed with its old and new version.
    for (const auto& u : *info.updates) {
      r += fmt::format("  {}: {} -> {} ({})\n", Line(u.name), Line(u.current_version), Line(u.update_version),
                       Line(u.manager));
    }
    end();
  }
  return r;
}

std::string FormatSystemInfoJSON(const models::SystemInfo& info) {
  // The key is masked in a copy, so the caller's record keeps the real one. Only the key is
  // changed; the other fields go out as collected.
  models::SystemInfo copy = info;
  copy.key = MaskKey(info.key);
  return models::Encode(copy, models::Layout::kIndented);
}

// --- The agent's part -------------------------------------------------------

void Agent::PrepareInventory() {
  // The configuration as it is, read only: a missing file is fine, and
  // nothing is repaired or written.
  const std::string path = manager_.ConfigPath();
  // Three outcomes leave config_ as it was: no file, an unreadable one and an invalid one. Only
  // the last two are worth a warning, and none stops the inventory.
  if (!base::FileExists(path)) {
    logger::Debugf("inventory: no configuration file at {}", path);
  } else if (auto text = base::ReadFile(path, kMaxConfigFile); !text) {
    logger::Warnf("inventory: cannot read the configuration file: {}", OneLine(text.error()));
  } else if (auto cfg = models::Decode<models::Config>(*text); !cfg) {
    logger::Warnf("inventory: the configuration file is not valid: {}", OneLine(cfg.error()));
  } else {
    config_ = *cfg;
  }
  // The software sections need the package manager, which the agent's
  // initialisation would otherwise wire.
  if (auto* with_pm = dynamic_cast<platform::PlatformWithPackageManager*>(platform_.get())) {
    with_pm->SetPackageManager(bootstrap::NewPackageManager(platform_));
  }
}

// Only a missing agent UUID ends the collection. Any other fact that cannot be read leaves its
// field at the default and the next one is tried, so a partial inventory is a normal result.
// PrepareInventory has to run first, since the group UUID comes from the loaded configuration.
base::Result<models::SystemInfo> Agent::CollectSystemInfo() {
  const base::Context ctx = base::Context::Background();
  platform::Platform& p = *platform_;
  models::SystemInfo info;

  info.uuid = QV_TRY(p.GetUUID(ctx));
  info.group_uuid = config_.group_uuid;
  info.build_id = build_id_;

  // The order matters: the host name is set first and the name file then replaces it. If that file
  // cannot be read, the host name stays.
  if (auto host = p.GetHostname(ctx)) info.name = *host;
  const std::string name_file = base::JoinPath({p.GetDataPath(), kNameFile});
  if (p.FileExists(name_file)) {
    if (auto content = p.ReadFile(name_file)) info.name = *content;
  }

  if (auto os = p.GetOperatingSystem(ctx)) {
    info.os = *os;
    logger::Debugf("inventory: operating system {} {}", info.os.platform, info.os.version);
  }
  if (auto kernel = p.GetKernel(ctx)) {
    info.kernel = *kernel;
    logger::Debugf("inventory: kernel {}", info.kernel.version);
  }
  if (auto cpu = p.GetCPU(ctx)) {
    info.cpu = *cpu;
    logger::Debugf("inventory: processor {}", info.cpu.model);
    // The usage needs both a core count and a load average. Without either the field keeps its
    // default and the rest of the processor facts stay.
    if (info.cpu.cores > 0) {
      if (auto load = os::ReadLoadAverage()) {
        info.cpu.usage_percent = CPUUsagePercent(load->load1, info.cpu.cores);
        logger::Debugf("inventory: processor usage {:.1f}% (load {:.2f}, {} cores)", info.cpu.usage_percent,
                       load->load1, info.cpu.cores);
      }
    }
  }
  if (auto mem = p.GetMemory(ctx)) info.memory = *mem;
  if (auto disks = p.GetDisks(ctx)) {
    info.disks = std::move(*disks);
  } else {
    logger::Warnf("inventory: cannot list disks: {}", OneLine(disks.error()));
  }
  if (auto vol = p.GetVolatiles(ctx)) {
    info.volatiles = std::move(*vol);
  } else {
    logger::Debugf("inventory: cannot list volatile storage: {}", OneLine(vol.error()));
  }
  if (auto net = p.GetNetworkInfo(ctx)) {
    // The flat MAC and IP lists are built from the selected interfaces only, so the addresses of a
    // left-out interface do not appear in them. A selected interface contributes all its
    // addresses, loopback ones included.
    info.network_interfaces = SelectReportInterfaces(net->interfaces);
    for (const auto& n : info.network_interfaces) {
      // The fallback to the primary interface can select one without a MAC address, and an empty
      // item must not enter the list.
      if (!n.mac_address.empty()) info.mac_addresses.push_back(n.mac_address);
      for (const auto& a : n.addresses) info.ip_addresses.push_back(a.address);
    }
    info.dns_servers = std::move(net->dns_servers);
    info.domain = std::move(net->domain);
  } else {
    logger::Warnf("inventory: cannot read the network facts: {}", OneLine(net.error()));
  }
  if (auto gw = p.GetGatewayIP(ctx)) {
    info.gateway_ip = *gw;
  } else {
    logger::Debugf("inventory: no gateway address: {}", OneLine(gw.error()));
  }
  if (auto mac = p.GetGatewayMAC(ctx)) {
    info.gateway_mac = *mac;
    logger::Debugf("inventory: gateway MAC address {}", info.gateway_mac);
  } else {
    logger::Debugf("inventory: no gateway MAC address: {}", OneLine(mac.error()));
  }
  // A failed listing leaves the users unset, which stays distinct from an empty list.
  if (auto users = p.GetUsers(ctx)) info.users = std::move(*users);

  auto packages = p.GetPackages(ctx);
  // The package list can be partial: an error is logged, but the items found before or beside it
  // are still kept below.
  if (!packages.ok()) {
    logger::Warnf("inventory: cannot list every package: {}", OneLine(*packages.error));
  }
  info.packages = std::move(packages.items);
  logger::Debugf("inventory: {} packages", info.packages.size());

  // The update outcome is also partial, and ApplyUpdates turns it into a list, an error text or
  // both.
  ApplyUpdates(info, p.GetUpdates(ctx));

  if (auto services = p.GetServices(ctx)) {
    info.services = std::move(*services);
  } else {
    logger::Warnf("inventory: cannot list services: {}", OneLine(services.error()));
  }
  if (auto images = p.GetDockerImages(ctx)) {
    info.docker_images = std::move(*images);
    if (!info.docker_images.empty()) logger::Infof("inventory: {} container images", info.docker_images.size());
  } else {
    logger::Debugf("inventory: cannot list container images: {}", OneLine(images.error()));
  }
  if (auto items = p.GetCleanableItems(ctx)) {
    info.cleanable_items = std::move(*items);
    logger::Debugf("inventory: {} cleanable items", info.cleanable_items.size());
  } else {
    logger::Warnf("inventory: cannot list cleanable items: {}", OneLine(items.error()));
  }
  if (auto containers = p.GetContainers(ctx)) {
    info.containers = std::move(*containers);
    logger::Debugf("inventory: {} containers", info.containers.size());
  } else {
    logger::Warnf("inventory: cannot list containers: {}", OneLine(containers.error()));
  }
  // A failed check is treated like "no": the flag is set only when the question was answered with
  // yes.
  if (auto reboot = p.IsRebootRequired(ctx); reboot && *reboot) {
    info.reboot_required = true;
    logger::Infof("inventory: a restart is pending");
  }
  if (auto arp = p.GetArpTable(ctx)) {
    info.arp_table = std::move(*arp);
    logger::Debugf("inventory: {} ARP entries", info.arp_table.size());
  } else {
    logger::Warnf("inventory: cannot read the ARP table: {}", OneLine(arp.error()));
  }
  if (auto licenses = p.GetLicenses(ctx)) {
    info.licenses = std::move(*licenses);
    logger::Debugf("inventory: {} licences", info.licenses.size());
  } else {
    logger::Warnf("inventory: cannot list licences: {}", OneLine(licenses.error()));
  }
  return info;
}

std::vector<models::NetworkInterface> Agent::SelectReportInterfaces(
    const std::vector<models::NetworkInterface>& in) const {
  // The qualifier is required: the member has the same name as the free function, and without
  // agent:: this call would find the member and recurse without end.
  return agent::SelectReportInterfaces(in);
}

void Agent::PrintSystemReport(const models::SystemInfo& info) const {
  const std::string text = FormatSystemReport(info);
  // Written by length and not as a format string, so a percent sign in a name is printed as it is.
  // Flushing is left to PrintSystemInfo.
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// Runs the steps in a fixed order: prepare, collect, print. Nothing goes to standard output until
// the collection has succeeded, so a failed run leaves no half-framed report there.
base::Status Agent::PrintSystemInfo() {
  // An unexpected failure anywhere in the collection is a failed run, not
  // an empty report.
  try {
    logger::Debugf("collecting the system inventory");
    PrepareInventory();
    auto info = CollectSystemInfo();
    if (!info) {
      logger::Errorf("cannot collect the system inventory: {}", OneLine(info.error()));
      return base::Fail(base::Error::Wrap(info.error(), "collect the system inventory"));
    }
    const std::string frame = FramingLine() + "\n";
    std::fwrite(frame.data(), 1, frame.size(), stdout);
    // Debug mode prints the JSON in place of the text report, within the same frame. Both forms
    // mask the key.
    if (debug_) {
      const std::string json = FormatSystemInfoJSON(*info);
      std::fwrite(json.data(), 1, json.size(), stdout);
    } else {
      PrintSystemReport(*info);
    }
    std::fwrite(frame.data(), 1, frame.size(), stdout);
    // Hands the buffered output over before success is returned, so the report does not depend on
    // a later flush.
    std::fflush(stdout);
    return base::Ok();
  } catch (const std::exception& e) {
    sentry::CapturePanic(e.what(), {{sentry::kTagStep, "system_inventory"}});
    // The exception's text is put on one line because it becomes part of the returned error; the
    // capture above gets it unchanged.
    return base::Fail(fmt::format("unexpected failure: {}", Line(e.what())));
  } catch (...) {
    // Catches what is not derived from std::exception. Such a value has no text to read, so a
    // fixed one is captured and returned.
    sentry::CapturePanic("unknown exception", {{sentry::kTagStep, "system_inventory"}});
    return base::Fail("unexpected failure");
  }
}

}  // namespace agent
