// Starts a program and reports its exit and its own resource use:
//
//   launch_measured REPORT PROGRAM [ARG...]
//
// writes "<exit status or -1> <peak RSS KiB> <CPU seconds>" to REPORT. The tests
// start programs through this small process rather than forking themselves,
// because a forked child's peak RSS counts every page of the (large) test
// process it was copied from.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) return 125;
  const pid_t pid = fork();
  if (pid < 0) return 125;
  if (pid == 0) {
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 125;
  std::FILE* report = std::fopen(argv[1], "w");
  if (report == nullptr) return 125;
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::fprintf(report, "%d %ld %.6f\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss, cpu);
  std::fclose(report);
  return 0;
}
