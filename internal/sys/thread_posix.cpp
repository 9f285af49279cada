/*
 * Runs a callable on a new thread with a chosen stack size and blocks until it finishes, turning
 * pthread error codes into Error values.
 */
#include <pthread.h>
#include <string.h>

#include "internal/sys/sys.h"

namespace vestrano::sys {

namespace {

void* runTask(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

Error threadError(int err) {
  char buf[256];
  return Error(std::string("hilo: ") + strerror_r(err, buf, sizeof buf));
}

}  // namespace

Error RunOnStack(size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return threadError(rc);
  rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  // Passing fn's address is enough because the caller joins below, so fn outlives the thread; a
  // failed stack-size set skips creation.
  if (rc == 0) rc = pthread_create(&thread, &attr, runTask, const_cast<std::function<void()>*>(&fn));
  // Runs on every path after init succeeds, before either return.
  pthread_attr_destroy(&attr);
  if (rc != 0) return threadError(rc);
  pthread_join(thread, nullptr);
  return Error();
}

}  // namespace vestrano::sys
