#pragma once
// Child processes: posix_spawn with pipes and a controlled environment, a wait that feeds standard
// input, gathers the output, kills the child when the context ends, and always reaps it.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tw {

enum class Stdio { Null, Pipe, Inherit };

struct SpawnOptions {
  std::string path;                             // executable, used as it is (no PATH search)
  std::vector<std::string> args;                // arguments after argv[0]
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; nullopt inherits ours
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
};

struct ExitStatus {
  int code = -1;       // exit code when the child exited by itself
  int signal = 0;      // terminating signal, 0 when it exited
  std::string reason;  // why we killed it, when a watch asked for it
  bool success() const { return signal == 0 && code == 0 && reason.empty(); }
  // "exit status 1", "signal: killed", or the watch's reason.
  std::string describe() const;
};

struct WaitOptions {
  std::string_view input;  // written to standard input when it is a pipe
  bool closeInput = true;  // close standard input once the input is written
  // Called every `watchEvery` while the child runs; a non-empty answer kills the child and
  // becomes ExitStatus::reason.
  std::chrono::milliseconds watchEvery{0};
  std::function<std::string(pid_t)> watch;
};

struct Outcome {
  ExitStatus status;
  std::string out;                   // standard output when it was a pipe
  std::string err;                   // standard error when it was a pipe
  std::optional<Error> writeError;   // writing the input failed; the child was then killed
  bool canceled = false;             // the context ended and the child was killed
  std::chrono::microseconds cpu{0};  // the child's user and system time
};

class Process {
 public:
  static Result<Process> spawn(const SpawnOptions& options);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // a child still running is killed and reaped

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  // True while the child has not exited (checked without reaping it).
  bool alive() const;

  // Writes the input, reads the output, watches the child and the context, then reaps.
  // Errors are failures of our own side (poll, read); the child's fate is in Outcome.
  Result<Outcome> wait(const Context& ctx, const WaitOptions& options = {});

  // SIGKILL unless already reaped.
  void kill();

 private:
  Process() = default;
  void closeFds();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1, pidfd_ = -1;
  bool reaped_ = false;
  // Guards pid_/reaped_ against a kill from a cancellation callback after reaping.
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
};

// Spawns, waits and reaps in one call.
Result<Outcome> runProcess(const Context& ctx, const SpawnOptions& options,
                           const WaitOptions& wait = {});

// Resident memory of a running process in bytes; 0 when unknown.
std::size_t residentBytes(pid_t pid);

// Absolute path of the running program's executable.
Result<std::string> selfExecutable();

}  // namespace tw
