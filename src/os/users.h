#pragma once
// The local user accounts of this computer.

#include <string>
#include <vector>

#include "base/error.h"

namespace os {

// The profile directory of an account, with its name in place of "{}".
extern const char kProfileDirFormat[];
// The shell text of every account in inventory records.
extern const char kAccountShell[];

// The names of the normal (login) accounts from the account database, in
// its order: the administrator (uid 0) and the uids from 1000 up to, but not
// including, 65534 (the unprivileged "nobody"); service accounts are left
// out. Locked accounts are listed like any other. Fails when the database
// cannot be read.
base::Result<std::vector<std::string>> LocalAccountNames();

}  // namespace os
