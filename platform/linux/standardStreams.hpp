// The standard streams of this process as it starts: a closed one is held by a placeholder, so
// that no file this tool opens later takes its number and receives what was meant for the stream.
#pragma once

namespace trevlin::platform {

/// Puts /dev/null, opened for reading only, on each of descriptors 0, 1 and 2 that is closed:
/// reading gives end of file, and a write to standard output or standard error fails (EBADF)
/// instead of landing in another file. Call first thing, before anything opens a descriptor.
void HoldClosedStandardStreams();

}  // namespace trevlin::platform
