#pragma once
// The code worker's entry: the program started with exactly this one argument serves one
// code-step request on its standard streams and exits.

namespace tw::engine {

inline constexpr const char* kCodeWorkerSwitch = "--tarnwheel-code-worker";

// Reads one request line from standard input, answers one result line on standard output and
// ends the process (status 0, or 1 when standard input ends early or the answer cannot be
// written). Returns only in the sense of a process exit status.
int runCodeWorker();

}  // namespace tw::engine
