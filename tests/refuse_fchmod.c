/* Preloaded into a converter, refuses to change a file's mode (fchmod
 * fails with EPERM, as on file systems that hold no modes), so that an
 * output that cannot keep the mode of the file it replaces is tested. */
#include <errno.h>
#include <sys/stat.h>

int fchmod(int fd, mode_t mode) {
    (void)fd;
    (void)mode;
    errno = EPERM;
    return -1;
}
