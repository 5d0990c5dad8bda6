// Preloaded into the agent by tests (LD_PRELOAD): pidfd_open fails as it does on a kernel
// before Linux 5.3, so the agent has to learn of its children's ends through SIGCHLD.
#include <errno.h>
#include <sys/types.h>

int pidfd_open(pid_t pid, unsigned int flags) {
    (void)pid;
    (void)flags;
    errno = ENOSYS;
    return -1;
}
