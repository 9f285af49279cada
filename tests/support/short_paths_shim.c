/* Preloaded into a test program (LD_PRELOAD) to make this machine open files
 * the way Windows does without long-path support: DCMTK's own opens of a
 * path of 260 bytes or more fail with ENOENT, while the same path opened
 * through sys still works. fopen and fopen64 fail for every caller (nothing
 * of ours opens files with stdio); open and openat only for calls made from
 * DCMTK's libraries, since sys opens every file with open. */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

/* A path counts as long when its strlen is 260 or more, so a 260-byte path fails and a 259-byte
   one passes. */
enum { kLongPath = 260 };

/* A null path is never long and goes on to the real call as given. */
static int too_long(const char *path) { return path != NULL && strlen(path) >= kLongPath; }

/* Tells whether the caller's address lies in one of DCMTK's libraries. When dladdr cannot place
   it, or gives no file name, the call counts as not DCMTK's and is let through. */
static int from_dcmtk(const void *caller) {
  Dl_info info;
  if (dladdr(caller, &info) == 0 || info.dli_fname == NULL) return 0;
  const char *name = strrchr(info.dli_fname, '/');
  name = name != NULL ? name + 1 : info.dli_fname;
  /* Only the base name is compared, and only by prefix, so suffixed file names of these libraries
     match too. */
  return strncmp(name, "libdcm", 6) == 0 || strncmp(name, "libofstd", 8) == 0 ||
         strncmp(name, "liboflog", 8) == 0;
}

/* RTLD_NEXT gives the next definition in search order, usually the C library's, which each wrapper
   calls when it lets a call through. */
static void *next(const char *symbol) { return dlsym(RTLD_NEXT, symbol); }

/* Unlike open, fopen fails for a long path whatever the caller, and errno is ENOENT as if the file
   were missing. */
FILE *fopen(const char *path, const char *mode) {
  if (too_long(path)) {
    errno = ENOENT;
    return NULL;
  }
  FILE *(*real)(const char *, const char *) = (FILE * (*)(const char *, const char *)) next("fopen");
  return real(path, mode);
}

FILE *fopen64(const char *path, const char *mode) {
  if (too_long(path)) {
    errno = ENOENT;
    return NULL;
  }
  FILE *(*real)(const char *, const char *) = (FILE * (*)(const char *, const char *)) next("fopen64");
  return real(path, mode);
}

static mode_t mode_of(int flags, va_list ap) {
  /* A mode argument is read only when one was passed, that is with O_CREAT or O_TMPFILE. O_TMPFILE
     includes the O_DIRECTORY bits, so the whole mask is compared and O_DIRECTORY alone does not
     count. Otherwise the mode is 0. */
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

#define OPEN_SHIM(NAME)                                                                  \
  int NAME(const char *path, int flags, ...) {                                           \
    va_list ap;                                                                          \
    va_start(ap, flags);                                                                 \
    mode_t mode = mode_of(flags, ap);                                                    \
    va_end(ap);                                                                          \
    if (too_long(path) && from_dcmtk(__builtin_return_address(0))) {                     \
      errno = ENOENT;                                                                    \
      return -1;                                                                         \
    }                                                                                    \
    int (*real)(const char *, int, ...) = (int (*)(const char *, int, ...))next(#NAME); \
    return real(path, flags, mode);                                                      \
  }

#define OPENAT_SHIM(NAME)                                                                          \
  int NAME(int dir, const char *path, int flags, ...) {                                            \
    va_list ap;                                                                                    \
    va_start(ap, flags);                                                                           \
    mode_t mode = mode_of(flags, ap);                                                              \
    va_end(ap);                                                                                    \
    if (too_long(path) && from_dcmtk(__builtin_return_address(0))) {                               \
      errno = ENOENT;                                                                              \
      return -1;                                                                                   \
    }                                                                                              \
    int (*real)(int, const char *, int, ...) = (int (*)(int, const char *, int, ...))next(#NAME); \
    return real(dir, path, flags, mode);                                                           \
  }

/* The 64-bit names are wrapped too, because code built with large-file support calls those instead
   of open and openat. */
OPEN_SHIM(open)
OPEN_SHIM(open64)
OPENAT_SHIM(openat)
OPENAT_SHIM(openat64)
