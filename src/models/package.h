#pragma once
// Inventory rows of installed software and available updates.

#include <string>

#include "base/json.h"

namespace models {

// One installed package.
struct Package {
  std::string name{};          // "name"
  std::string version{};       // "version"
  std::string package_id{};    // "package_id", left out when empty
  std::string manager{};       // "manager", left out when empty
  bool on_hold = false;      // "on_hold", left out when false
  std::string status{};        // "status", left out when empty
  std::string section{};       // "section", left out when empty
  std::string publisher{};     // "publisher", left out when empty
  std::string install_date{};  // "install_date", left out when empty

  friend bool operator==(const Package&, const Package&) = default;
};

// One available update.
struct Update {
  std::string name{};               // "name"
  std::string current_version{};    // "current_version"
  std::string update_version{};     // "update_version"
  std::string type{};               // "type"
  std::string section{};            // "section"
  std::string priority{};           // "priority"
  std::string manager{};            // "manager"
  std::string detection_method{};   // "detection_method"
  std::string package_id{};         // "package_id"
  std::string reference_id{};       // "reference_id", left out when empty
  bool on_hold = false;           // "on_hold", left out when false
  bool reboot_required = false;   // "reboot_required", left out when false

  friend bool operator==(const Update&, const Update&) = default;
};

// Encoding in field order. Decoding ignores unknown keys and nulls, and
// throws nlohmann::json::exception for a member of the wrong type or a value
// that is not an object.
void to_json(base::OrderedJson& j, const Package& p);
void to_json(base::Json& j, const Package& p);
void from_json(const base::Json& j, Package& p);
void to_json(base::OrderedJson& j, const Update& u);
void to_json(base::Json& j, const Update& u);
void from_json(const base::Json& j, Update& u);

}  // namespace models
