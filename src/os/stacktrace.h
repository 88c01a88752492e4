#pragma once
// The call stack of the calling thread as text, for error reports.

#include <string>

namespace os {

// One frame per line, innermost first, names demangled where the symbol
// table has them. `skip` frames above the caller are left out. Never fails:
// an unreadable stack yields an empty text.
std::string CurrentStack(int skip = 0);

}  // namespace os
