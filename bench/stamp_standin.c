/* A stand-in desktop program that notes when it started, for benchmarks
   that time the daemon from outside: installed under the name of the
   program it replaces (hyprctl, wtype, ...). On start it appends
   "NAME NANOSECONDS\n" (CLOCK_MONOTONIC) to $VOXLET_STANDIN_LOG/stamps,
   copies $VOXLET_STANDIN_LOG/NAME.out to standard output when that file
   exists, then reads standard input to its end and exits 0. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const char* dir = getenv("VOXLET_STANDIN_LOG");
  if (!dir) return 1;
  const char* name = strrchr(argv[0], '/');
  name = name ? name + 1 : argv[0];
  char path[4096], line[256];
  snprintf(path, sizeof path, "%s/stamps", dir);
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  int n = snprintf(line, sizeof line, "%s %lld\n", name, (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
  if (write(fd, line, (size_t)n) != n) return 1;
  close(fd);
  char buf[65536];
  ssize_t got;
  snprintf(path, sizeof path, "%s/%s.out", dir, name);
  fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    while ((got = read(fd, buf, sizeof buf)) > 0)
      if (write(STDOUT_FILENO, buf, (size_t)got) != got) return 1;
    close(fd);
  }
  while ((got = read(STDIN_FILENO, buf, sizeof buf)) > 0) {
  }
  return 0;
}
