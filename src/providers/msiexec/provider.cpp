#include "providers/msiexec/provider.h"

namespace msiexec {

bool Provider::IsAvailable() { return true; }

}  // namespace msiexec
