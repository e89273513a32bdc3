/* The least a client can do: connect to the control socket, write a word,
   read the reply until the daemon closes. The floor for `voxlet status`. */
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return 1;
  size_t n = strlen(argv[2]);
  char line[64];
  if (n > sizeof line - 2) return 2;
  memcpy(line, argv[2], n);
  line[n] = '\n';
  if (write(fd, line, n + 1) != (ssize_t)(n + 1)) return 1;
  char buf[256];
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0) {
    if (write(1, buf, (size_t)got) < 0) return 1;
  }
  close(fd);
  return 0;
}
