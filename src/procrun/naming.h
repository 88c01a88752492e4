#pragma once
// Names of a component's executables that the release manager and the PID
// guard share.

namespace procrun {

// Joins a component's executable name and a build ID in the name of a
// versioned executable ("quorvel-reporter@9f3c2a1b"). A process running
// from such a file is an instance of the component; the character is
// outside the build-ID alphabet, so no build ID can contain it.
inline constexpr char kVersionSeparator = '@';

}  // namespace procrun
