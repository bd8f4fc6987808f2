// Retrying system calls that a signal interrupted, for every module that makes them (files,
// sockets, processes, locks).
#pragma once

#include <cerrno>

namespace kestrom {

// Calls op until it fails with anything but EINTR (a signal arrived before it did anything):
// for system calls returning a negative number and setting errno on failure.
template <typename Op>
auto RetryOnInterrupt(Op op) {
  auto result = op();
  while (result < 0 && errno == EINTR) result = op();
  return result;
}

// The same for calls that return the error number itself, 0 on success (the pthread functions,
// wrappers that hand errno back).
template <typename Op>
int RetryOnInterruptedError(Op op) {
  int err = op();
  while (err == EINTR) err = op();
  return err;
}

}  // namespace kestrom
