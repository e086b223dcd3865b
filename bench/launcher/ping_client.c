/* The smallest client of the daemon, in C: it connects to the socket named by its argument,
 * sends one Ping frame and reads the Pong. What a process start plus one round trip costs, the
 * floor the launcher's start is measured against. Exit 0 on a Pong, 1 otherwise. */
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char **argv) {
  static const unsigned char ping[12] = {8, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
  unsigned char reply[12];
  struct sockaddr_un addr;
  size_t got = 0;
  int fd;
  if (argc != 2 || strlen(argv[1]) >= sizeof addr.sun_path) return 1;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, argv[1]);
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) return 1;
  if (write(fd, ping, sizeof ping) != (ssize_t)sizeof ping) return 1;
  while (got < sizeof reply) {
    ssize_t n = read(fd, reply + got, sizeof reply - got);
    if (n <= 0) return 1;
    got += (size_t)n;
  }
  return memcmp(reply, ping, sizeof ping) == 0 ? 0 : 1;
}
