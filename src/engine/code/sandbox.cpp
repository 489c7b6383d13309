#include "engine/code/sandbox.h"

#include <cerrno>
#include <cstring>

#if defined(__linux__) && defined(TW_HAVE_SECCOMP)
#include <sched.h>
#include <seccomp.h>
#endif

namespace tw::engine {

#if defined(__linux__) && defined(TW_HAVE_SECCOMP)

Status dropWorkerPrivileges() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) return fail("seccomp_init failed");
  struct Guard {
    scmp_filter_ctx c;
    ~Guard() { seccomp_release(c); }
  } guard{ctx};

  const int deny = SCMP_ACT_ERRNO(EPERM);
  // Opening, creating and changing files.
  const char* files[] = {"open",        "openat",   "openat2",   "creat",     "open_by_handle_at",
                         "truncate",    "mkdir",    "mkdirat",   "rmdir",     "unlink",
                         "unlinkat",    "rename",   "renameat",  "renameat2", "link",
                         "linkat",      "symlink",  "symlinkat", "mknod",     "mknodat",
                         "chmod",       "fchmodat", "chown",     "lchown",    "fchownat",
                         "memfd_create"};
  // Network.
  const char* network[] = {"socket", "socketpair", "connect", "bind",
                           "listen", "accept",     "accept4"};
  // Starting programs and reaching into other processes.
  const char* programs[] = {"execve",           "execveat",         "fork", "vfork", "ptrace",
                            "process_vm_readv", "process_vm_writev"};
  auto add = [&](const char* name, uint32_t action) -> Status {
    int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) return ok();  // not on this architecture
    int rc = seccomp_rule_add(ctx, action, nr, 0);
    if (rc != 0) return fail(std::string("seccomp rule ") + name + ": " + std::strerror(-rc));
    return ok();
  };
  for (auto* n : files) TRY_STATUS(add(n, deny));
  for (auto* n : network) TRY_STATUS(add(n, deny));
  for (auto* n : programs) TRY_STATUS(add(n, deny));
  // New threads are fine; new processes are not. clone3 passes its flags in memory that a
  // filter cannot read, so it is reported missing and the C library falls back to clone.
  int rc =
      seccomp_rule_add(ctx, deny, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
  if (rc != 0) return fail(std::string("seccomp rule clone: ") + std::strerror(-rc));
  TRY_STATUS(add("clone3", SCMP_ACT_ERRNO(ENOSYS)));

  // Every thread, including ones the engine already started.
  seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1);
  rc = seccomp_load(ctx);
  if (rc != 0) return fail(std::string("seccomp_load: ") + std::strerror(-rc));
  return ok();
}

#else

Status dropWorkerPrivileges() {
  return ok();
}

#endif

}  // namespace tw::engine
