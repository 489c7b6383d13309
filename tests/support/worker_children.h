#pragma once
// The code-step worker processes that are this process's children right now (from /proc), for
// tests and benchmarks that watch them.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/code/worker.h"

namespace tw::testing {

inline std::string readProcFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::vector<pid_t> workerChildren() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != getpid() || state == 'Z') continue;
    if (readProcFile("/proc/" + std::to_string(pid) + "/cmdline").find(engine::kCodeWorkerSwitch) !=
        std::string::npos)
      out.push_back(pid);
  }
  closedir(d);
  return out;
}

}  // namespace tw::testing
