/*
 * Changes environment variables of the process and puts them back on destruction. Both Set and
 * Unset first push the variable's present value, or nullopt if it had none, onto saved_, and the
 * destructor undoes that list.
 */
#include "support/scoped_env.h"

#include <stdlib.h>

#include <cstdlib>

namespace testsupport {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) {
  if (value) {
    Set(name, *value);
  } else {
    Unset(name);
  }
}

ScopedEnv::ScopedEnv(std::string name, const char* value) {
  if (value) {
    Set(name, value);
  } else {
    Unset(name);
  }
}

ScopedEnv::ScopedEnv(std::initializer_list<const char*> cleared) {
  for (const char* name : cleared) Unset(name);
}

ScopedEnv::~ScopedEnv() {
  // Backwards matters when one name changed twice: from 1, Set 2 then Set 3 saves 1, 2, and ending
  // on 1 restores the start.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::Save(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  Save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  Save(name);
  ::unsetenv(name.c_str());
}

}  // namespace testsupport
