/*
 * Answers each registry lookup with an error that wraps one shared not-found value and names the
 * key.
 */
#include "os/registry.h"

namespace os {

const base::Error ErrNoRegistryValue{"registry value not found"};

base::Result<std::string> ReadLocalMachineString(std::string_view key, std::string_view value) {
  return base::Fail(base::Error::Wrap(ErrNoRegistryValue, std::string(key) + "\\" + std::string(value)));
}

}  // namespace os
