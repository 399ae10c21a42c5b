/* Runs one command and prints what the kernel counted for it. A child forked from the Python bench
 * would carry the interpreter's peak RSS through exec; forked from this small program it carries
 * about nothing, so the figures are the command's own.
 *   launch COMMAND [ARG...]
 * Last line on stderr: "MEASURE <wall s> <user+sys CPU s> <peak RSS KiB> <voluntary context switches>
 * <involuntary context switches> <minor page faults> <exit status>", the counts summed over its threads. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double seconds(struct timeval t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: launch COMMAND [ARG...]\n");
    return 2;
  }
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid < 0) return 126;
  if (pid == 0) {
    execv(argv[1], argv + 1);
    perror(argv[1]);
    _exit(127);
  }
  int status;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0) return 126;
  clock_gettime(CLOCK_MONOTONIC, &end);
  double wall = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
  fprintf(stderr, "MEASURE %.6f %.6f %ld %ld %ld %ld %d\n", wall, seconds(ru.ru_utime) + seconds(ru.ru_stime),
          ru.ru_maxrss, ru.ru_nvcsw, ru.ru_nivcsw, ru.ru_minflt,
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
