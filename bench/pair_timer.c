/* Times two commands against each other from outside any large process:
     pair_timer RUNS -- COMMAND_A ARGS... -- COMMAND_B ARGS...
   Each round starts A, waits for it, then B, both with posix_spawn from this
   small program, standard output to /dev/null. The order alternates between
   rounds so that neither side always runs on a warmer cache. A few rounds
   are run first and not counted. Prints one line:
     a_ms=MEDIAN b_ms=MEDIAN ratio=MEDIAN_OF_ROUND_RATIOS
       a_cpu_ms=MEDIAN b_cpu_ms=MEDIAN cpu_ratio=MEDIAN_OF_ROUND_RATIOS
   and exits 1 when either command fails. The cpu figures are each child's
   own processor time, user and system, exec included: on a machine shared
   with other work they stay steady where the elapsed times take in every
   wait for a processor. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kWarmup = 5 };

static double nowMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

/* Runs argv to its end; the elapsed milliseconds, or -1 on failure, and
   the child's processor time in *cpu. */
static double timed(char** argv, int devnull, double* cpu) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, devnull, STDOUT_FILENO);
  double t0 = nowMs();
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status;
  struct rusage ru;
  while (wait4(pid, &status, 0, &ru) < 0) {
  }
  double t1 = nowMs();
  *cpu = (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return t1 - t0;
}

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double median(double* v, int n) {
  qsort(v, (size_t)n, sizeof *v, compare);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char** argv) {
  if (argc < 6 || strcmp(argv[2], "--") != 0) {
    fprintf(stderr, "usage: pair_timer RUNS -- A... -- B...\n");
    return 2;
  }
  int runs = atoi(argv[1]);
  char** a = argv + 3;
  char** b = NULL;
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      argv[i] = NULL;
      b = argv + i + 1;
      break;
    }
  }
  if (runs < 1 || runs > 100000 || !b || !*a || !*b) return 2;
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  double* as = malloc(sizeof(double) * (size_t)runs);
  double* bs = malloc(sizeof(double) * (size_t)runs);
  double* ratios = malloc(sizeof(double) * (size_t)runs);
  double* acpu = malloc(sizeof(double) * (size_t)runs);
  double* bcpu = malloc(sizeof(double) * (size_t)runs);
  double* cpuRatios = malloc(sizeof(double) * (size_t)runs);
  if (devnull < 0 || !as || !bs || !ratios || !acpu || !bcpu || !cpuRatios) return 1;
  for (int i = -kWarmup; i < runs; ++i) {
    double ta, tb, ca = 0, cb = 0;
    if (i % 2 == 0) {
      ta = timed(a, devnull, &ca);
      tb = timed(b, devnull, &cb);
    } else {
      tb = timed(b, devnull, &cb);
      ta = timed(a, devnull, &ca);
    }
    if (ta < 0 || tb < 0) {
      fprintf(stderr, "pair_timer: %s failed\n", ta < 0 ? a[0] : b[0]);
      return 1;
    }
    if (i < 0) continue;
    as[i] = ta;
    bs[i] = tb;
    ratios[i] = ta / tb;
    acpu[i] = ca;
    bcpu[i] = cb;
    cpuRatios[i] = cb > 0 ? ca / cb : 0;
  }
  printf("a_ms=%.4f b_ms=%.4f ratio=%.4f a_cpu_ms=%.4f b_cpu_ms=%.4f cpu_ratio=%.4f\n", median(as, runs),
         median(bs, runs), median(ratios, runs), median(acpu, runs), median(bcpu, runs), median(cpuRatios, runs));
  return 0;
}
