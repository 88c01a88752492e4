#include "providers/exe/provider.h"

namespace exe {

bool Provider::IsAvailable() { return true; }

}  // namespace exe
