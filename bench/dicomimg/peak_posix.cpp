// Peak resident memory of one piece of work, measured in a child process of
// its own so that neither the bench's memory nor an earlier case counts.
#include "bench/dicomimg/peak.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vestrano::bench {

int64_t PeakRSS(const std::function<bool()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(fds[0]);
    int64_t peak = -1;
    if (work()) {
      rusage ru{};
      getrusage(RUSAGE_SELF, &ru);
      peak = int64_t{ru.ru_maxrss} * 1024;
    }
    (void)!write(fds[1], &peak, sizeof peak);
    _exit(0);
  }
  close(fds[1]);
  int64_t peak = -1;
  if (read(fds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return peak;
}

}  // namespace vestrano::bench
