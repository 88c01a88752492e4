#pragma once
// A wake-up handle: a waitable handle that a wait on other handles (a pipe,
// a socket, a child) also watches, so that a cancellation can end it. It
// becomes readable once signalled and stays so until it is closed.

namespace os {

// A new wake-up handle; -1 when none could be made.
int NewWakeupHandle();
// Makes `handle` readable; a negative handle is ignored.
void SignalWakeup(int handle);
// Closes `handle`; a negative handle is ignored.
void CloseWakeup(int handle);

}  // namespace os
