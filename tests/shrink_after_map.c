/* Preloaded into a program, empties a file whose name ends in ".shrinks"
 * as soon as the program has mapped it, as another process shortening the
 * file would: the program's reads of the mapping then fault. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

static int names_shrinking_file(int fd) {
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0) return 0;
    path[length] = '\0';
    const size_t suffix = sizeof ".shrinks" - 1;
    if ((size_t)length < suffix || strcmp(path + length - suffix, ".shrinks") != 0) return 0;
    return truncate(path, 0) == 0;
}

void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
    void *(*real_mmap)(void *, size_t, int, int, int, off_t);
    *(void **)&real_mmap = dlsym(RTLD_NEXT, "mmap");
    void *mapped = real_mmap(address, length, protection, flags, fd, offset);
    if (mapped != MAP_FAILED && fd >= 0 && !(flags & MAP_ANONYMOUS)) names_shrinking_file(fd);
    return mapped;
}
