#pragma once
// The release manager as a process runner sees it after a crash.

#include <string>

#include "base/error.h"

namespace procrun {

// Implemented by the component's release manager. The runner's crash
// handling first asks CrashRollbackDue, stops the component's process only
// when a rollback is due, and then calls NotifyCrash.
class ArtifactCrashNotifier {
 public:
  virtual ~ArtifactCrashNotifier() = default;

  // True when a crash now would roll the component back: a rollback window
  // is configured, the last activation lies inside it and the build active
  // before it is known. Changes nothing.
  virtual bool CrashRollbackDue() = 0;

  // Handles a crash of the component's process, which the caller has made
  // sure is stopped when a rollback was due. Returns the restored build ID
  // after a rollback (the active executable has been replaced), an empty
  // text when no rollback applies, and an error when a due rollback failed.
  virtual base::Result<std::string> NotifyCrash() = 0;
};

}  // namespace procrun
