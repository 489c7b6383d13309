#include "base/process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stop_token>
#include <utility>

#ifdef __APPLE__
#include <libproc.h>
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace tw {

namespace {

int openPidfd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

Status makePipe(int fds[2]) {
#ifdef __linux__
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(errnoError("pipe", errno));
#else
  if (pipe(fds) != 0) return fail(errnoError("pipe", errno));
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  return ok();
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void setNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE end the program.
#ifdef __APPLE__
// The pipe carries F_SETNOSIGPIPE (set at spawn), so a plain write is enough.
ssize_t writeNoSigpipe(int fd, const char* data, size_t size) {
  return ::write(fd, data, size);
}
#else
ssize_t writeNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n = ::write(fd, data, size);
  int savedErrno = errno;
  if (n < 0 && errno == EPIPE && !wasPending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = savedErrno;
  return n;
}
#endif

ExitStatus fromWaitStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (!reason.empty()) return reason;
  if (signal != 0) {
    std::string name = strsignal(signal) ? strsignal(signal) : "unknown";
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = char(name[0] - 'A' + 'a');
    return "signal: " + name;
  }
  return "exit status " + std::to_string(code);
}

Result<Process> Process::spawn(const SpawnOptions& options) {
  // A NUL would cut a C string short: the child would see other arguments than we meant.
  auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  bool nul = hasNul(options.path);
  for (const auto& a : options.args) nul = nul || hasNul(a);
  if (options.env)
    for (const auto& e : *options.env) nul = nul || hasNul(e);
  if (nul)
    return fail(errnoError("start " + options.path.substr(0, options.path.find('\0')), EINVAL));
  Process p;
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* fds : {inPipe, outPipe, errPipe}) {
      closeFd(fds[0]);
      closeFd(fds[1]);
    }
  };
  if (options.in == Stdio::Pipe) TRY_STATUS(makePipe(inPipe));
  if (options.out == Stdio::Pipe) {
    if (auto s = makePipe(outPipe); !s) return cleanup(), fail(s.error());
  }
  if (options.err == Stdio::Pipe) {
    if (auto s = makePipe(errPipe); !s) return cleanup(), fail(s.error());
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto wire = [&](Stdio how, int target, int childEnd, bool readable) {
    switch (how) {
      case Stdio::Pipe:
        posix_spawn_file_actions_adddup2(&actions, childEnd, target);
        break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                         readable ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Inherit:
        break;
    }
  };
  wire(options.in, 0, inPipe[0], true);
  wire(options.out, 1, outPipe[1], false);
  wire(options.err, 2, errPipe[1], false);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Nothing of ours beyond the three standard streams reaches the child.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#elif defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.path.c_str()));
  for (auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = posix_spawn(&pid, options.path.c_str(), &actions, &attr, argv.data(),
                       options.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    cleanup();
    return fail(errnoError("start " + options.path, rc));
  }

  p.pid_ = pid;
  p.pidfd_ = openPidfd(pid);
  closeFd(inPipe[0]);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  p.in_ = inPipe[1];
  p.out_ = outPipe[0];
  p.err_ = errPipe[0];
  for (int fd : {p.in_, p.out_, p.err_})
    if (fd >= 0) setNonBlocking(fd);
#ifdef __APPLE__
  if (p.in_ >= 0) fcntl(p.in_, F_SETNOSIGPIPE, 1);
#endif
  return p;
}

Process::Process(Process&& o) noexcept {
  *this = std::move(o);
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !reaped_) {
      kill();
      waitpid(pid_, nullptr, 0);
    }
    closeFds();
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    reaped_ = std::exchange(o.reaped_, false);
    mu_ = std::move(o.mu_);
    o.mu_ = std::make_unique<std::mutex>();
  }
  return *this;
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    kill();
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  closeFds();
}

void Process::closeFds() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  closeFd(pidfd_);
}

void Process::kill() {
  std::lock_guard lock(*mu_);
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

bool Process::alive() const {
  if (pid_ <= 0 || reaped_) return false;
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }
  siginfo_t info{};
  if (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

Result<Outcome> Process::wait(const Context& ctx, const WaitOptions& options) {
  Outcome result;
  if (pid_ <= 0 || reaped_) return fail("wait: no child process");

  // Cancellation kills the child; the pid stays ours until we reap it below.
  std::stop_callback onStop(ctx.token(), [this] { kill(); });

  std::string_view pending = in_ >= 0 ? options.input : std::string_view();
  if (in_ >= 0 && pending.empty() && options.closeInput) closeFd(in_);

  using Clock = std::chrono::steady_clock;
  auto nextWatch = Clock::now() + options.watchEvery;
  bool exited = false;
  int waitStatus = 0;

  auto drain = [](int& fd, std::string& sink) -> Status {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        sink.append(buf, size_t(n));
        continue;
      }
      if (n == 0) {
        closeFd(fd);
        return ok();
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ok();
      int e = errno;
      closeFd(fd);
      return fail(errnoError("read from child", e));
    }
  };

  auto reap = [&](bool block) -> bool {
    std::lock_guard lock(*mu_);
    for (;;) {
      rusage usage{};
      pid_t r = wait4(pid_, &waitStatus, block ? 0 : WNOHANG, &usage);
      if (r == pid_) {
        reaped_ = true;
        auto us = [](const timeval& t) { return std::int64_t(t.tv_sec) * 1000000 + t.tv_usec; };
        result.cpu = std::chrono::microseconds(us(usage.ru_utime) + us(usage.ru_stime));
        return true;
      }
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
  };

  while (!exited) {
    if (ctx.done() && !result.canceled) {
      result.canceled = true;
      kill();
    }
    std::vector<pollfd> fds;
    if (in_ >= 0 && !pending.empty()) fds.push_back({in_, POLLOUT, 0});
    if (out_ >= 0) fds.push_back({out_, POLLIN, 0});
    if (err_ >= 0) fds.push_back({err_, POLLIN, 0});
    if (pidfd_ >= 0) fds.push_back({pidfd_, POLLIN, 0});

    int timeout = -1;
    auto now = Clock::now();
    auto bound = [&](Clock::time_point t) {
      long ms = long(std::chrono::ceil<std::chrono::milliseconds>(t - now).count());
      if (ms < 0) ms = 0;
      if (timeout < 0 || ms < timeout) timeout = int(ms);
    };
    if (options.watch && options.watchEvery.count() > 0) bound(nextWatch);
    if (auto d = ctx.deadline(); d && !result.canceled) bound(*d);
    // Without a process descriptor the exit is noticed by polling.
    if (pidfd_ < 0) bound(now + std::chrono::milliseconds(5));
    // Cancellation arrives through the stop callback as a kill, which wakes the poll below.

    int n = poll(fds.data(), nfds_t(fds.size()), timeout);
    if (n < 0 && errno != EINTR) return fail(errnoError("poll", errno));

    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in_) {
        ssize_t w = writeNoSigpipe(in_, pending.data(), pending.size());
        if (w > 0) {
          pending.remove_prefix(size_t(w));
          if (pending.empty() && options.closeInput) closeFd(in_);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          result.writeError = errnoError("write to child", errno);
          pending = {};
          closeFd(in_);
          kill();
        }
      } else if (p.fd == out_) {
        TRY_STATUS(drain(out_, result.out));
      } else if (p.fd == err_) {
        TRY_STATUS(drain(err_, result.err));
      } else if (p.fd == pidfd_) {
        exited = reap(true);
      }
    }
    if (pidfd_ < 0 && !exited) exited = reap(false);

    if (!exited && options.watch && options.watchEvery.count() > 0 && Clock::now() >= nextWatch) {
      nextWatch = Clock::now() + options.watchEvery;
      if (result.status.reason.empty()) {
        std::string why = options.watch(pid_);
        if (!why.empty()) {
          result.status.reason = std::move(why);
          kill();
        }
      }
    }
  }

  // Whatever the child wrote before it exited is still in the pipes.
  if (out_ >= 0) TRY_STATUS(drain(out_, result.out));
  if (err_ >= 0) TRY_STATUS(drain(err_, result.err));
  std::string reason = std::move(result.status.reason);
  result.status = fromWaitStatus(waitStatus);
  result.status.reason = std::move(reason);
  if (ctx.done() && !result.status.success()) result.canceled = true;
  closeFds();
  return result;
}

Result<Outcome> runProcess(const Context& ctx, const SpawnOptions& options,
                           const WaitOptions& wait) {
  auto p = TRY(Process::spawn(options));
  return p.wait(ctx, wait);
}

std::size_t residentBytes(pid_t pid) {
#ifdef __linux__
  std::ifstream f("/proc/" + std::to_string(pid) + "/statm");
  unsigned long long size = 0, resident = 0;
  if (!(f >> size >> resident)) return 0;
  return std::size_t(resident) * std::size_t(sysconf(_SC_PAGESIZE));
#elif defined(__APPLE__)
  proc_taskinfo info{};
  if (proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &info, sizeof info) != sizeof info) return 0;
  return std::size_t(info.pti_resident_size);
#else
  (void)pid;
  return 0;
#endif
}

Result<std::string> selfExecutable() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return fail("executable path unavailable");
  path.resize(std::strlen(path.c_str()));
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) return fail(errnoError("realpath " + path, errno));
  return std::string(resolved);
#else
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(errnoError("readlink /proc/self/exe", errno));
  return std::string(buf, size_t(n));
#endif
}

}  // namespace tw
