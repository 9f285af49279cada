// The test program's entry: a reader process started by Inspect (which
// starts this same program again) serves its one file; otherwise the tests run.
#include <gtest/gtest.h>

#include "internal/dicomimg/dicomimg.h"
#include "internal/sys/sys.h"

int main(int argc, char** argv) {
  if (vestrano::dicomimg::ReaderRequested()) {
    return vestrano::dicomimg::ServeReader(vestrano::sys::Args(argc, argv));
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
