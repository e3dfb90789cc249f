// libpq's sends, counted: one a round trip (a request flushed to the server,
// then its answer awaited).  The program's own definition of send() takes the
// place of the C library's for libpq, and passes each call on.  Counted per
// thread, so that another thread's traffic stays out of a figure.
//
// It defines send() itself: include it in one file of a benchmark program
// only, and link the program with ${CMAKE_DL_LIBS}.
#pragma once

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

thread_local uint64_t t_sends = 0;
extern "C" ssize_t send(int fd, const void* buf, size_t n, int flags) {
  using Fn = ssize_t (*)(int, const void*, size_t, int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "send"));
  ++t_sends;
  return real(fd, buf, n, flags);
}
