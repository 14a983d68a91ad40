// Preloaded into the shell by a start-up test. At each setenv of a WEBKIT_
// variable it appends the variable's name and the number of threads that the
// program has started and that still run to the file that PELTO_SETENV_PROBE
// names. Threads that the libraries start while they are loaded, before the
// program's own start-up (the web engine's memory scavenger), are not counted.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kMaxThreads = 256 };
static long g_before_main[kMaxThreads];
static int g_before_main_count;

// The threads that run now, by their ids; the count, or -1.
static int list_threads(long* ids) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  int count = 0;
  for (struct dirent* entry; (entry = readdir(tasks)) != NULL;) {
    if (entry->d_name[0] != '.' && count < kMaxThreads) ids[count++] = strtol(entry->d_name, NULL, 10);
  }
  closedir(tasks);
  return count;
}

static int started_by_program(void) {
  long now[kMaxThreads];
  const int count = list_threads(now);
  if (count < 0) return -1;
  int started = 0;
  for (int i = 0; i < count; ++i) {
    int known = 0;
    for (int j = 0; j < g_before_main_count && !known; ++j) known = now[i] == g_before_main[j];
    started += !known;
  }
  return started;
}

typedef int (*MainFn)(int, char**, char**);
typedef int (*StartFn)(MainFn, int, char**, void (*)(void), void (*)(void), void (*)(void), void*);

int __libc_start_main(MainFn main_fn, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
  g_before_main_count = list_threads(g_before_main);
  if (g_before_main_count < 0) g_before_main_count = 0;
  StartFn real_start = (StartFn)dlsym(RTLD_NEXT, "__libc_start_main");
  return real_start(main_fn, argc, argv, init, fini, rtld_fini, stack_end);
}

int setenv(const char* name, const char* value, int overwrite) {
  static int (*real_setenv)(const char*, const char*, int);
  if (!real_setenv) real_setenv = (int (*)(const char*, const char*, int))dlsym(RTLD_NEXT, "setenv");
  const char* log = getenv("PELTO_SETENV_PROBE");
  if (log && strncmp(name, "WEBKIT_", 7) == 0) {
    // A thread that was joined a moment ago may still be leaving the kernel's
    // list; one that runs stays in it.
    int started = started_by_program();
    for (int i = 0; i < 200 && started > 0; ++i) {
      const struct timespec pause = {0, 5 * 1000 * 1000};
      nanosleep(&pause, NULL);
      started = started_by_program();
    }
    FILE* out = fopen(log, "a");
    if (out) {
      fprintf(out, "%s %d\n", name, started);
      fclose(out);
    }
  }
  return real_setenv ? real_setenv(name, value, overwrite) : -1;
}
