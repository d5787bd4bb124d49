// The main of every unit-test program.
//
// Under Wine, a test program that links the Go runtime could be killed as it ended, after its
// tests had passed: returning from main runs the C runtime's exit (atexit handlers, static
// destructors, then ExitProcess, which stops the other threads one by one and then detaches the
// DLLs) while the Go runtime's threads still run and may be creating threads or calling into the
// wineserver. On Windows the test program therefore ends the way the product does, at once and as
// a whole, once its results are written. Elsewhere it returns normally, so that the sanitizers'
// checks at exit still run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>

#ifdef _WIN32
#include <windows.h>
#endif

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const int status = RUN_ALL_TESTS();
#ifdef _WIN32
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // One request that ends every thread of the process with this status; nothing runs after it.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
#endif
  return status;
}
