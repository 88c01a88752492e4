/*
 * Names the calling thread, cut to the 15 bytes Linux accepts.
 */
#include "os/thread_name.h"

#include <pthread.h>

#include <string>

namespace os {

void NameCurrentThread(std::string_view name) {
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace os
