// A scanner for the wine tests: holds one file open as an antivirus, an
// indexer or a backup agent may, reading and sharing read, write and delete,
// until it is told to let go.
//   holder PATH   opens PATH, prints "held", waits for a line (or the end of
//                 its input), closes the file, prints "released"; exit 0.
//                 Prints the failure and exits 1 when PATH cannot be opened.
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: holder PATH\n");
    return 1;
  }
  HANDLE h = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::printf("open %s: error %lu\n", argv[1], GetLastError());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
  }
  CloseHandle(h);
  std::printf("released\n");
  std::fflush(stdout);
  return 0;
}
