// Preloaded into the agent by bench/capture_soak: each malloc_trim call appends one line,
// "<CLOCK_MONOTONIC seconds> <nanoseconds the call took>", to the file named by TRIM_LOG.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int malloc_trim(size_t pad) {
    static int (*real)(size_t);
    static int fd = -2;
    if (!real)
        real = (int (*)(size_t))dlsym(RTLD_NEXT, "malloc_trim");
    if (fd == -2) {
        const char* path = getenv("TRIM_LOG");
        fd = path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
    }
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    const int r = real ? real(pad) : 0;
    clock_gettime(CLOCK_MONOTONIC, &b);
    if (fd >= 0) {
        char line[64];
        const long ns = (b.tv_sec - a.tv_sec) * 1000000000L + (b.tv_nsec - a.tv_nsec);
        const int n = snprintf(line, sizeof line, "%ld.%09ld %ld\n", (long)a.tv_sec, a.tv_nsec, ns);
        if (n > 0 && write(fd, line, (size_t)n) < 0)
            return r;
    }
    return r;
}
