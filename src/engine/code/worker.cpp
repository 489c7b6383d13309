#include "engine/code/worker.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "engine/code/runner.h"
#include "engine/code/sandbox.h"
#include "engine/code/wire.h"

namespace tw::engine {

namespace {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Reads up to and including the first line feed, 4096 bytes at a time.
bool readRequestLine(std::string& line) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.append(buf, size_t(n));
    if (auto at = line.find('\n'); at != std::string::npos) {
      line.resize(at);  // what follows the line is not ours to read
      return true;
    }
  }
}

}  // namespace

int runCodeWorker() {
  // Taken first: the parent may be gone by the time the request has been read.
  const pid_t parent = getppid();

  // The epoch clock should read as 1970 in every zone; with files closed to the worker later,
  // the zone must not depend on reading one.
  setenv("TZ", "UTC", 1);
  tzset();

  // Everything that does not depend on the request happens first, so that a worker started
  // ahead of need is ready when its request arrives. The program sends its own compile of the
  // source along, so the transformer is loaded only for a request that comes without one.
  keepCompilerWarm();
  std::unique_ptr<PreparedRun> prepared;
  Error prepareError;
  if (auto p = prepareRun(); !p) {
    prepareError = p.error();
  } else {
    prepared = std::move(*p);
  }

  std::string line;
  if (!readRequestLine(line)) _exit(1);

  // The program keeps our input open until we exit; its end means the program is gone. A
  // parent that is still there only closed its end early (a shell pipe, for instance): then
  // keep going and watch for our being handed to another parent instead.
  std::thread([parent] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) _exit(1);
      if (n == 0) break;
    }
    for (;;) {
      if (parent == 1 || getppid() != parent) _exit(1);
      usleep(50 * 1000);
    }
  }).detach();

  wire::CodeResult result;
  if (auto req = wire::decodeRequest(line); !req) {
    result.error = req.error().message();
  } else if (!prepared) {
    result.error = prepareError.message();
  } else {
    auto out = prepared->run(req->source, req->input, dropWorkerPrivileges, req->compiled);
    if (out)
      result.output = std::move(*out);
    else
      result.error = out.error().message();
  }

  std::string text = wire::encodeResult(result);
  text += '\n';
  if (!writeAll(1, text)) _exit(1);
  // Leave without tearing the engine down; nothing of it needs to outlive the answer.
  _exit(0);
}

}  // namespace tw::engine
