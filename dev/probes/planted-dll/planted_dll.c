// A DLL planted beside a copy of the program, for dev/e2e/dll_planting_test.py under Wine: built as
// wtsapi32.dll, userenv.dll and crypt32.dll, each of which the program once imported. Loading it
// leaves "<its own path>.loaded" beside it, so the test sees whether any process took it. It exports
// what the program uses of those DLLs, so that an import table naming them would bind to it; every
// function fails with an error number of its own (an application's, bit 29 set), which no system DLL
// gives, so that a caller's error text would show the planted copy too.
#define WIN32_LEAN_AND_MEAN  // the declarations below are the planted copies' own
#include <windows.h>

#define PLANTED_ERROR 0x2000AB1Eu

static void markLoaded(HINSTANCE self) {
  wchar_t path[MAX_PATH + 16];
  const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  lstrcatW(path, L".loaded");
  HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) markLoaded(self);
  return TRUE;
}

#define PLANTED_FAIL(name, ...)                                  \
  __declspec(dllexport) BOOL WINAPI name(__VA_ARGS__) {          \
    SetLastError(PLANTED_ERROR);                           \
    return FALSE;                                                \
  }

// wtsapi32
PLANTED_FAIL(WTSQueryUserToken, ULONG session, PHANDLE token)
// userenv
PLANTED_FAIL(CreateEnvironmentBlock, LPVOID* env, HANDLE token, BOOL inherit)
PLANTED_FAIL(DestroyEnvironmentBlock, LPVOID env)
PLANTED_FAIL(GetUserProfileDirectoryW, HANDLE token, LPWSTR dir, LPDWORD size)
// crypt32
PLANTED_FAIL(CryptProtectData, void* in, LPCWSTR description, void* entropy, PVOID reserved, void* prompt, DWORD flags,
             void* out)
PLANTED_FAIL(CryptUnprotectData, void* in, LPWSTR* description, void* entropy, PVOID reserved, void* prompt,
             DWORD flags, void* out)
