#pragma once
// The name a thread shows in process listings and debuggers.

#include <string_view>

namespace os {

// Names the calling thread; names longer than the system allows (15 bytes
// here) are cut.
void NameCurrentThread(std::string_view name);

}  // namespace os
