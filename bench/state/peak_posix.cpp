#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The most memory this process has held resident, in bytes (VmHWM: the
// process image of its own, whatever the parent held when it forked).
long long OwnPeakRss() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atoll(line + 6);
  }
  std::fclose(f);
  return kib < 0 ? -1 : kib * 1024;
}

// This program run again with args, which prints OwnPeakRss() on its
// standard output before it ends: that number, or -1 on any failure.
long long PeakRssOfChild(const std::vector<std::string>& args) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  std::string command = "'" + std::string(self, static_cast<size_t>(n)) + "'";
  for (const auto& a : args) command += " '" + a + "'";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  long long peak = -1;
  if (std::fscanf(p, "%lld", &peak) != 1) peak = -1;
  return ::pclose(p) == 0 ? peak : -1;
}
