/* Preloaded into a program of the build, makes its n-th allocation after
 * main begins fail (n from MOX_FAIL_ALLOCATION, counting from 1), so that a
 * whole program can be run out of memory at every point in turn. With
 * MOX_FAIL_ALLOCATION=0 nothing fails and the number of allocations main
 * made is written to standard error at exit. Everything else is the C
 * library's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);
extern void __libc_free(void *block);

static int armed;
static long fail_at;
static long allocations;

static int fails_now(void) {
    if (!armed || ++allocations != fail_at) return 0;
    errno = ENOMEM;
    return 1;
}

void *malloc(size_t size) { return fails_now() ? NULL : __libc_malloc(size); }
void *calloc(size_t count, size_t size) { return fails_now() ? NULL : __libc_calloc(count, size); }
void *realloc(void *block, size_t size) { return fails_now() ? NULL : __libc_realloc(block, size); }
void free(void *block) { __libc_free(block); }

typedef int (*main_t)(int, char **, char **);
typedef int (*start_t)(main_t, int, char **, void (*)(void), void (*)(void), void (*)(void), void *);

static main_t real_main;

/* Allocations before main (the loader's, the C++ runtime's) stay out of
 * the count: the program's own begin here. */
static int counted_main(int argc, char **argv, char **envp) {
    const char *setting = getenv("MOX_FAIL_ALLOCATION");
    fail_at = setting ? strtol(setting, NULL, 10) : 0;
    armed = 1;
    return real_main(argc, argv, envp);
}

__attribute__((destructor)) static void report_count(void) {
    if (armed && fail_at == 0) fprintf(stderr, "%ld allocations\n", allocations);
}

int __libc_start_main(main_t main, int argc, char **argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void *stack_end) {
    void *symbol = dlsym(RTLD_NEXT, "__libc_start_main");
    start_t start;
    memcpy(&start, &symbol, sizeof start);
    real_main = main;
    return start(counted_main, argc, argv, init, fini, rtld_fini, stack_end);
}
