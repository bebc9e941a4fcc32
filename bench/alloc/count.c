// A counting allocator for the benchmarks, loaded with LD_PRELOAD: every malloc, calloc, realloc,
// aligned allocation and thereby every C++ operator new of the process is counted, and the total
// is written to the file named by TAVO_ALLOC_COUNT_FILE every 50 ms, so a benchmark reads it
// before and after a run of known length and divides by the requests served.
//
// Bench-only: built by bench/alloc/build (cc -O2 -shared), never linked into tavo.
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

static atomic_ulong allocations;

static void count(void) { atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed); }

void* malloc(size_t size) {
  count();
  return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
  count();
  return __libc_calloc(n, size);
}

void* realloc(void* old, size_t size) {
  count();
  return __libc_realloc(old, size);
}

void free(void* pointer) { __libc_free(pointer); }

void* memalign(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  count();
  void* p = __libc_memalign(alignment, size);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}

static char path[4096];
static char temporary[4160];

// Writes the count with system calls only: this thread must not allocate what it counts.
static void* reporter(void* unused) {
  (void)unused;
  const struct timespec pause = {0, 50 * 1000 * 1000};
  for (;;) {
    char text[32];
    int n = snprintf(text, sizeof text, "%lu\n", atomic_load_explicit(&allocations, memory_order_relaxed));
    int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (write(fd, text, (size_t)n) == n) rename(temporary, path);
      close(fd);
    }
    nanosleep(&pause, NULL);
  }
  return NULL;
}

__attribute__((constructor)) static void start(void) {
  const char* file = getenv("TAVO_ALLOC_COUNT_FILE");
  if (!file || strlen(file) >= sizeof path) return;
  strcpy(path, file);
  snprintf(temporary, sizeof temporary, "%s.tmp", file);
  pthread_t thread;
  if (pthread_create(&thread, NULL, reporter, NULL) == 0) pthread_detach(thread);
}
