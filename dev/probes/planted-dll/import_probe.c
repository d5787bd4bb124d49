// The control of dev/e2e/dll_planting_test.py: a program that imports wtsapi32.dll as the product once
// did, and that loads userenv.dll by name with the default search, for showing that the test's set-up
// (Windows' load order under Wine) does load a planted copy. Also the executable that the build's
// import check (cmake/CheckImports.cmake) must refuse.
//   qva-import-probe.exe            calls WTSQueryUserToken (bound from the import table) for no
//                                   session, prints "imported"
//   qva-import-probe.exe dynamic    also LoadLibraryW(L"userenv.dll"), prints "loaded" or "not loaded"
#include <windows.h>
#include <wtsapi32.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  // Called, so that the import stays in the table; no session has that number.
  HANDLE token = NULL;
  if (WTSQueryUserToken(0xFFFFFFFEu, &token)) CloseHandle(token);
  printf("imported\n");
  if (argc > 1 && strcmp(argv[1], "dynamic") == 0) {
    HMODULE m = LoadLibraryW(L"userenv.dll");
    printf("%s\n", m ? "loaded" : "not loaded");
  }
  return 0;
}
