/*
 * Caps the size of files this process may write while a FileSizeLimit exists, and restores the
 * earlier soft limit when it is destroyed.
 */
#include <signal.h>
#include <sys/resource.h>

#include "tests/support/light.h"

namespace vestrano::testsupport {

FileSizeLimit::FileSizeLimit(uintmax_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit cap{};
  ::getrlimit(RLIMIT_FSIZE, &cap);
  // Only the soft limit changes. SIGXFSZ is ignored, so a write past the cap fails instead of
  // ending the process.
  old_cur_ = cap.rlim_cur;
  cap.rlim_cur = static_cast<rlim_t>(bytes);
  ::setrlimit(RLIMIT_FSIZE, &cap);
}

FileSizeLimit::~FileSizeLimit() {
  rlimit cap{};
  ::getrlimit(RLIMIT_FSIZE, &cap);
  cap.rlim_cur = static_cast<rlim_t>(old_cur_);
  ::setrlimit(RLIMIT_FSIZE, &cap);
}

}  // namespace vestrano::testsupport
