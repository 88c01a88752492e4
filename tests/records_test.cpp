// The records as a whole: every decoder entry point refuses documents nested
// beyond the parser's bound, and the record tables of docs/protocol.md match
// the field lists the codec encodes and decodes with.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/session_target.h"
#include "appliance/client.h"
#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "ipc/health_check.h"
#include "ipc/message.h"
#include "models/agent_state.h"
#include "models/agent_status.h"
#include "models/codec.h"
#include "models/component_action.h"
#include "models/config.h"
#include "models/inventory.h"
#include "models/monitoring.h"
#include "models/package.h"
#include "models/server_config.h"
#include "models/subscription.h"
#include "models/system_info.h"
#include "models/topology.h"
#include "procrun/artifact.h"
#include "vesk/session_message.h"
#include "websocket/dispatch_handlers.h"

namespace models {
// Checks the records from two sides: a table of decoders is fed very deep documents and must
// return the depth error, and the field lists from models::DescribeFields are compared with the
// tables parsed out of docs/protocol.md. EntryPoints and Records are lists kept by hand, so a new
// decoder or record is covered only once it is added there. FieldDoc is the common form in which
// code and document are compared. This printer sits in its namespace so that gtest finds it by
// argument-dependent lookup and shows a differing field as {"key", type, written}.
void PrintTo(const FieldDoc& f, std::ostream* os) {
  *os << fmt::format("{{\"{}\", {}, {}}}", f.key, f.type, f.omit_empty ? "omitted" : "written");
}
}  // namespace models

namespace {

// One decoder entry point: the error of decoding `text`, or none.
struct EntryPoint {
  const char* name;
  // Decoders return different result types; reducing each to an optional error lets one loop drive
  // them all. An empty optional means the text was accepted, which the depth test counts as a
  // failure.
  std::function<std::optional<base::Error>(const std::string&)> decode;
};

// Wraps models::Decode<T>, dropping the decoded value and keeping only the error. The name is
// stored as a bare pointer, so it must outlive the entry; the callers pass string literals.
template <class T>
EntryPoint RecordEntry(const char* name) {
  return {name, [](const std::string& text) -> std::optional<base::Error> {
            auto r = models::Decode<T>(text);
            if (r) return std::nullopt;
            return r.error();
          }};
}

// Parsers that are not reached through models::Decode<T> have their own lambdas; the rest go
// through RecordEntry. The name only labels a failure and takes no part in the decoding.
std::vector<EntryPoint> EntryPoints() {
  return {
      {"base::ParseJson",
       [](const std::string& t) -> std::optional<base::Error> {
         auto r = base::ParseJson(t);
         // Wrapping the error in std::optional gives both branches of the conditional a common
         // type, as nullopt alone has none to share with an Error.
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"base::ParseOrderedJson",
       [](const std::string& t) -> std::optional<base::Error> {
         auto r = base::ParseOrderedJson(t);
         return r ? std::nullopt : std::optional(r.error());
       }},
      RecordEntry<models::Config>("configuration"),
      RecordEntry<models::AgentState>("agent state"),
      RecordEntry<models::ServerConfig>("server configuration"),
      RecordEntry<models::AgentStatusPayload>("agent status"),
      RecordEntry<models::Package>("package"),
      RecordEntry<models::Update>("update"),
      RecordEntry<models::SystemInfo>("system inventory"),
      RecordEntry<procrun::ComponentManifest>("release manifest"),
      RecordEntry<appliance::SessionVerifyResponse>("session verification answer"),
      {"list of packages",
       [](const std::string& t) -> std::optional<base::Error> {
         // A list has its own entry point, which expects an array at the top level where the
         // record decoders expect an object.
         auto r = models::DecodeList<models::Package>(t);
         return r ? std::nullopt : std::optional(r.error());
       }},
      RecordEntry<models::Service>("service"),
      RecordEntry<models::ContainerInfo>("container"),
      RecordEntry<models::DockerImage>("container image"),
      RecordEntry<models::License>("licence"),
      RecordEntry<models::CleanableItem>("cleanable item"),
      RecordEntry<models::SecurityPosture>("security posture"),
      RecordEntry<models::ComponentActionMessage>("component action"),
      RecordEntry<models::MonitoringCommandMessage>("monitoring command"),
      RecordEntry<models::MonitoringConfig>("monitoring settings"),
      RecordEntry<models::ServiceTopologyReport>("service topology report"),
      RecordEntry<models::ServiceAlert>("service alert"),
      {"pipe message",
       [](const std::string& t) -> std::optional<base::Error> {
         auto r = ipc::ParseMessage(t);
         return r ? std::nullopt : std::optional(r.error());
       }},
      RecordEntry<ipc::Response>("pipe response"),
      RecordEntry<ipc::RegisterRequest>("registration"),
      RecordEntry<ipc::RegisterResponse>("registration answer"),
      RecordEntry<ipc::HeartbeatResponse>("heartbeat answer"),
      RecordEntry<ipc::HealthCheckRequest>("health check"),
      RecordEntry<ipc::HealthCheckResponse>("health answer"),
      RecordEntry<vesk::SessionMessage>("session request"),
      RecordEntry<websocket::PermanentTunnelSetup>("permanent tunnel set-up"),
  };
}

// Builds the text in loops, so the helper itself does not recurse however deep the result is.
// Nest(2, "[", "]", "1") gives [[1]].
std::string Nest(std::size_t depth, const std::string& open, const std::string& close, const std::string& leaf) {
  std::string s;
  // The exact final size: 100,000 levels of "[" and "]" around "1" take 200,001 bytes, and the
  // object form, with six bytes a level, takes 600,001.
  s.reserve(depth * (open.size() + close.size()) + leaf.size());
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += leaf;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// 100,000 levels: far beyond any stack a recursive walk could survive.
TEST(RecordDecoders, RefuseDocumentsNestedBeyondTheBound) {
  constexpr std::size_t kDeep = 100000;
  const std::string lists = Nest(kDeep, "[", "]", "1");
  const std::string objects = Nest(kDeep, R"({"a":)", "}", "1");
  // The same documents go to every decoder, whether or not it has the members they name, because
  // the bound has to hold wherever the nesting sits: at the top, in a known or ignored member, in
  // a free-form value or inside a map. The unterminated one is malformed as well as deep, so the
  // depth error must be raised before the end of the input is reached.
  const std::map<std::string, std::string> documents = {
      {"lists", lists},
      {"objects", objects},
      {"under a known member", R"({"interval": )" + lists + R"(, "uuid": )" + objects + "}"},
      {"under an unknown member", R"({"unknown": )" + objects + "}"},
      {"under a member holding any value", R"({"subprocesses": [{"extra": {"k": )" + lists + "}}]}"},
      {"under a map of records", R"({"components": {"monitoring": )" + objects + "}}"},
      {"unterminated", std::string(kDeep, '[')},
  };
  // Every decoder meets all seven documents; the trace names the pair that failed.
  for (const auto& entry : EntryPoints()) {
    for (const auto& [what, text] : documents) {
      SCOPED_TRACE(fmt::format("{}, {}", entry.name, what));
      auto err = entry.decode(text);
      // The error is dereferenced next, so it must exist. An accepted document ends the test here,
      // and later pairs are not tried.
      ASSERT_TRUE(err.has_value());
      // Searched for as a part of the message, which leaves a decoder free to add its own context
      // around the parser's text.
      EXPECT_NE(err->message().find("JSON nested deeper than 256 levels"), std::string::npos) << err->message();
    }
  }
}

// --- docs/protocol.md ---------------------------------------------------

struct DocumentedRecord {
  const char* name;  // as the document's marker names it
  // In the order DescribeFields gives them, which the document's rows must follow.
  std::vector<models::FieldDoc> fields;
};

// Each name is plain text paired by hand with its type. It must equal the marker in the document
// character for character, since the tables are looked up by it. Nested records have entries of
// their own and need their own tables.
std::vector<DocumentedRecord> Records() {
  return {
      {"models::Config", models::DescribeFields<models::Config>()},
      {"models::AgentState", models::DescribeFields<models::AgentState>()},
      {"models::ServerConfig", models::DescribeFields<models::ServerConfig>()},
      {"models::AgentStatusPayload", models::DescribeFields<models::AgentStatusPayload>()},
      {"models::AgentStatus", models::DescribeFields<models::AgentStatus>()},
      {"models::SystemServiceStatus", models::DescribeFields<models::SystemServiceStatus>()},
      {"models::SubprocessStatus", models::DescribeFields<models::SubprocessStatus>()},
      {"models::AgentStatusChange", models::DescribeFields<models::AgentStatusChange>()},
      {"models::AgentMetricPoint", models::DescribeFields<models::AgentMetricPoint>()},
      {"models::WebSocketConnectionStats", models::DescribeFields<models::WebSocketConnectionStats>()},
      {"models::IPCRouterStats", models::DescribeFields<models::IPCRouterStats>()},
      {"models::Package", models::DescribeFields<models::Package>()},
      {"models::Update", models::DescribeFields<models::Update>()},
      {"models::System", models::DescribeFields<models::System>()},
      {"models::Kernel", models::DescribeFields<models::Kernel>()},
      {"models::CPU", models::DescribeFields<models::CPU>()},
      {"models::Memory", models::DescribeFields<models::Memory>()},
      {"models::Disk", models::DescribeFields<models::Disk>()},
      {"models::Volatile", models::DescribeFields<models::Volatile>()},
      {"models::NetworkInterface", models::DescribeFields<models::NetworkInterface>()},
      {"models::IPAssignment", models::DescribeFields<models::IPAssignment>()},
      {"models::ArpEntry", models::DescribeFields<models::ArpEntry>()},
      {"models::SystemUser", models::DescribeFields<models::SystemUser>()},
      {"models::SystemInfo", models::DescribeFields<models::SystemInfo>()},
      {"procrun::ComponentManifest", models::DescribeFields<procrun::ComponentManifest>()},
      {"procrun::ComponentRelease", models::DescribeFields<procrun::ComponentRelease>()},
      {"procrun::ArtifactEntry", models::DescribeFields<procrun::ArtifactEntry>()},
      {"models::Service", models::DescribeFields<models::Service>()},
      {"models::ContainerInfo", models::DescribeFields<models::ContainerInfo>()},
      {"models::ContainerPort", models::DescribeFields<models::ContainerPort>()},
      {"models::DockerImage", models::DescribeFields<models::DockerImage>()},
      {"models::License", models::DescribeFields<models::License>()},
      {"models::CleanableItem", models::DescribeFields<models::CleanableItem>()},
      {"models::SecurityPosture", models::DescribeFields<models::SecurityPosture>()},
      {"models::SecurityCheck", models::DescribeFields<models::SecurityCheck>()},
      {"models::ComplianceRef", models::DescribeFields<models::ComplianceRef>()},
      {"models::PasswordFingerprint", models::DescribeFields<models::PasswordFingerprint>()},
      {"models::MonitoringConfig", models::DescribeFields<models::MonitoringConfig>()},
      {"models::CheckDefinition", models::DescribeFields<models::CheckDefinition>()},
      {"models::ServiceTopologyReport", models::DescribeFields<models::ServiceTopologyReport>()},
      {"models::TopologyCapabilities", models::DescribeFields<models::TopologyCapabilities>()},
      {"models::ServiceEdge", models::DescribeFields<models::ServiceEdge>()},
      {"models::ConnectionStats", models::DescribeFields<models::ConnectionStats>()},
      {"models::ServiceListener", models::DescribeFields<models::ServiceListener>()},
      {"models::ServiceAlert", models::DescribeFields<models::ServiceAlert>()},
      {"models::ProcessCausalityEvent", models::DescribeFields<models::ProcessCausalityEvent>()},
      {"models::ProcessAncestor", models::DescribeFields<models::ProcessAncestor>()},
      {"models::ExecutionContext", models::DescribeFields<models::ExecutionContext>()},
      {"models::TriggerInfo", models::DescribeFields<models::TriggerInfo>()},
      {"models::ComponentActionMessage", models::DescribeFields<models::ComponentActionMessage>()},
      {"models::ComponentActionResponse", models::DescribeFields<models::ComponentActionResponse>()},
      {"models::SubscriptionResponse", models::DescribeFields<models::SubscriptionResponse>()},
      {"models::HeartbeatMessage", models::DescribeFields<models::HeartbeatMessage>()},
      {"models::AgentInfo", models::DescribeFields<models::AgentInfo>()},
      {"models::MonitoringCommandMessage", models::DescribeFields<models::MonitoringCommandMessage>()},
      {"ipc::Message", models::DescribeFields<ipc::Message>()},
      {"ipc::Response", models::DescribeFields<ipc::Response>()},
      {"ipc::RegisterRequest", models::DescribeFields<ipc::RegisterRequest>()},
      {"ipc::RegisterResponse", models::DescribeFields<ipc::RegisterResponse>()},
      {"ipc::HeartbeatResponse", models::DescribeFields<ipc::HeartbeatResponse>()},
      {"ipc::HealthCheckRequest", models::DescribeFields<ipc::HealthCheckRequest>()},
      {"ipc::HealthCheckResponse", models::DescribeFields<ipc::HealthCheckResponse>()},
      {"vesk::SessionMessage", models::DescribeFields<vesk::SessionMessage>()},
      {"vesk::Target", models::DescribeFields<vesk::Target>()},
      {"vesk::TargetConfig", models::DescribeFields<vesk::TargetConfig>()},
      {"vesk::ShellCredentials", models::DescribeFields<vesk::ShellCredentials>()},
      {"agent::SessionTargetConfig", models::DescribeFields<agent::SessionTargetConfig>()},
      {"websocket::PermanentTunnelSetup", models::DescribeFields<websocket::PermanentTunnelSetup>()},
      {"websocket::PermanentTunnelAssignment", models::DescribeFields<websocket::PermanentTunnelAssignment>()},
      {"websocket::AllowedTarget", models::DescribeFields<websocket::AllowedTarget>()},
      {"appliance::SessionVerifyRequest", models::DescribeFields<appliance::SessionVerifyRequest>()},
      {"appliance::SessionVerifyResponse", models::DescribeFields<appliance::SessionVerifyResponse>()},
  };
}

// Produces the table in the form DocumentedTables reads, so a failure message can be pasted into
// the document. A field "n" of type int that is left out when empty becomes the row | "n" | int |
// omitted |.
std::string ExpectedTable(const std::vector<models::FieldDoc>& fields) {
  std::string out = "| key | type | when empty |\n|---|---|---|\n";
  for (const auto& f : fields) {
    out += fmt::format("| \"{}\" | {} | {} |\n", f.key, f.type, f.omit_empty ? "omitted" : "written");
  }
  return out;
}

// Splits one table row into trimmed cells: | "n" | int | omitted | gives "n" with its quotes, int
// and omitted. Every bar separates, so a cell cannot itself contain one.
std::vector<std::string> Cells(std::string_view row) {
  std::vector<std::string> out;
  row = base::TrimSpace(row);
  // Without removing the outer bars, the row would gain an empty cell at each end and the columns
  // would shift by one.
  if (row.starts_with('|')) row.remove_prefix(1);
  if (row.ends_with('|')) row.remove_suffix(1);
  std::size_t start = 0;
  // Equality is allowed so that an empty last cell still counts: "a|" yields "a" and an empty
  // string. The break after the last cell ends the loop.
  while (start <= row.size()) {
    const std::size_t bar = row.find('|', start);
    const std::size_t end = bar == std::string_view::npos ? row.size() : bar;
    // Copied into a string of its own, because the view points into the caller's line.
    out.emplace_back(base::TrimSpace(row.substr(start, end - start)));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

// The first three columns of the table that follows each
// `<!-- record: NAME -->` marker; further columns are prose.
std::map<std::string, std::vector<models::FieldDoc>> DocumentedTables(const std::string& doc,
                                                                      std::vector<std::string>* problems) {
  std::map<std::string, std::vector<models::FieldDoc>> out;
  std::istringstream in(doc);
  std::string line;
  // The record whose marker was seen last, kept until its table ends. Empty means that a table met
  // now belongs to no record and is ignored.
  std::string pending;
  int row = 0;
  // Points into the map while rows are being read. Inserting into a std::map does not move its
  // other elements, so the pointer stays good.
  std::vector<models::FieldDoc>* table = nullptr;
  constexpr std::string_view kMarker = "<!-- record: ";
  while (std::getline(in, line)) {
    const std::string_view l = base::TrimSpace(line);
    if (l.starts_with(kMarker) && l.ends_with("-->")) {
      // Takes away the 13 characters of the marker's start and the 3 of its end. For a
      // 28-character marker naming models::CPU, the 12 characters from position 13 remain, and
      // trimming drops the last space.
      pending = std::string(base::TrimSpace(l.substr(kMarker.size(), l.size() - kMarker.size() - 3)));
      // Must be asked before the next line creates the entry. The rows of a second table are still
      // read and added to those of the first.
      if (out.contains(pending)) problems->push_back(fmt::format("{} is documented twice", pending));
      // Creates an empty entry at once, so a marker with no table after it is compared as a record
      // without fields instead of passing unnoticed.
      out[pending];
      table = nullptr;
      continue;
    }
    // Prose and blank lines between the marker and its table are passed over; the first line that
    // starts with a bar opens the table.
    if (!pending.empty() && table == nullptr && l.starts_with('|')) {
      table = &out[pending];
      row = 0;
    }
    if (table == nullptr) continue;
    // The first line without a leading bar, a blank one included, ends the table. Clearing the
    // name keeps a later table without a marker from being added to this record.
    if (!l.starts_with('|')) {
      table = nullptr;
      pending.clear();
      continue;
    }
    if (row++ < 2) continue;  // header and separator
    auto cells = Cells(l);
    // The code below reads cells 0 to 2, so a shorter row is reported and left out.
    if (cells.size() < 3) {
      problems->push_back(fmt::format("{}: a row with fewer than three columns: {}", pending, l));
      continue;
    }
    std::string key = cells[0];
    // The length check keeps a lone quote from being taken as a pair. A key written without quotes
    // is accepted as it is.
    if (key.size() >= 2 && key.front() == '"' && key.back() == '"') key = key.substr(1, key.size() - 2);
    // The row is kept after the report, and then counts as "written" in the comparison.
    if (cells[2] != "omitted" && cells[2] != "written") {
      problems->push_back(fmt::format("{}: \"{}\" says neither omitted nor written", pending, key));
    }
    table->push_back({key, cells[1], cells[2] == "omitted"});
  }
  return out;
}

TEST(ProtocolDocument, RecordTablesMatchTheCodecFieldLists) {
  std::ifstream file(std::string(QUORVEL_SOURCE_DIR) + "/docs/protocol.md");
  // Stops here if the document cannot be opened; otherwise every record would be reported as
  // missing its table.
  ASSERT_TRUE(file.good());
  std::stringstream buf;
  buf << file.rdbuf();
  std::vector<std::string> problems;
  auto documented = DocumentedTables(buf.str(), &problems);
  // These failures are not fatal, so formatting problems and differing tables show up in the same
  // run.
  for (const auto& p : problems) ADD_FAILURE() << p;

  for (const auto& record : Records()) {
    SCOPED_TRACE(record.name);
    std::set<std::string> keys;
    // insert reports false in second for a key already in the set, so a field list that names a
    // key twice fails even if the document repeats the mistake.
    for (const auto& f : record.fields) EXPECT_TRUE(keys.insert(f.key).second) << "key \"" << f.key << "\" twice";
    auto it = documented.find(record.name);
    if (it == documented.end()) {
      // The message carries the marker and the finished table, ready to be added. The loop then
      // goes on, so one run lists every missing record.
      ADD_FAILURE() << "docs/protocol.md has no table for " << record.name << "; add\n<!-- record: " << record.name
                    << " -->\n" << ExpectedTable(record.fields);
      continue;
    }
    // Compares key, type and empty rule row by row, and order counts: the same fields in another
    // order fail.
    EXPECT_EQ(it->second, record.fields) << "the table of " << record.name
                                         << " in docs/protocol.md differs from its field list; it should read\n"
                                         << ExpectedTable(record.fields);
    // Removed even when the tables differ, so that what is left at the end is only what no record
    // claimed. It comes after the comparison, which still reads through the iterator.
    documented.erase(it);
  }
  // The reverse check: a table for a record that was renamed, or that is not listed in Records,
  // fails here instead of going stale in the document.
  for (const auto& [name, rows] : documented) {
    ADD_FAILURE() << "docs/protocol.md documents " << name << ", which has no field list in this test";
  }
}

}  // namespace
