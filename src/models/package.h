#pragma once
// Inventory rows of installed software and available updates.

#include <string>

#include "models/codec.h"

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

}  // namespace models

// Providers decode the rows their scripts print with
// models::Decode<Package>(text, {.ignore_key_case = true}).
QUORVEL_CODEC_DECLARE(models::Package);
QUORVEL_CODEC_DECLARE(models::Update);
