/* A second baseline: a C program that answers one request line the way the
 * tool-server modes do (read a line, write a line, exit at end of input), so
 * that the pipe hand-offs of a request are measured apart from start-up. */
#include <unistd.h>

int main(void) {
  char buffer[4096];
  static const char reply[] = "{\"error\":{\"code\":-32001,\"message\":\"off\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n";
  ssize_t got;
  int answered = 0;
  while ((got = read(0, buffer, sizeof buffer)) > 0) {
    for (ssize_t i = 0; i < got && !answered; ++i) {
      if (buffer[i] == '\n') {
        if (write(1, reply, sizeof reply - 1) < 0) return 1;
        answered = 1;
      }
    }
  }
  return 0;
}
