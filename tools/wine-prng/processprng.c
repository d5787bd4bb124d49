/* A stand-in for bcryptprimitives.dll, which Wine 8 lacks and the Go 1.22+ runtime loads for
 * ProcessPrng. Installed into Wine test prefixes only; real Windows 10 has the system DLL.
 *
 * It also fills a second Wine 8 gap that Go 1.24+ meets on every UDP socket: Go's net package
 * turns off NET_UNREACHABLE reports with WSAIoctl(SIO_UDP_NETRESET) and gives up the socket when
 * that fails, and Wine 8 answers the code with WSAEOPNOTSUPP. Since the Go runtime calls
 * ProcessPrng before any Go code runs, the first call points ws2_32's export of WSAIoctl at a
 * wrapper that answers SIO_UDP_NETRESET with success (Wine never reports those errors on a UDP
 * socket anyway) and hands every other code to Wine's own WSAIoctl. */
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <stdint.h>
#include <string.h>

#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

typedef int(WSAAPI* IoctlFn)(SOCKET, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPWSAOVERLAPPED,
                             LPWSAOVERLAPPED_COMPLETION_ROUTINE);
static IoctlFn wineIoctl;

static int WSAAPI ioctlStandIn(SOCKET s, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                               LPDWORD returned, LPWSAOVERLAPPED overlapped,
                               LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (code == SIO_UDP_NETRESET) {
    if (returned) *returned = 0;
    return 0;
  }
  return wineIoctl(s, code, in, inSize, out, outSize, returned, overlapped, routine);
}

/* An export table entry is a 32-bit offset from the module's base: the wrapper is reached through
 * a jump placed within 4 GiB above the module. */
static void* jumpNear(uintptr_t base, DWORD imageSize, void* target) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  uintptr_t step = info.dwAllocationGranularity;
  uintptr_t at = (base + imageSize + step - 1) / step * step;
  for (; at - base < 0xF0000000u; at += step) {
    unsigned char* code = VirtualAlloc((void*)at, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE);
    if (code == NULL) continue;
    /* jmp qword [rip+0], then the target's address */
    static const unsigned char jmp[6] = {0xFF, 0x25, 0, 0, 0, 0};
    memcpy(code, jmp, sizeof jmp);
    memcpy(code + sizeof jmp, &target, sizeof target);
    FlushInstructionCache(GetCurrentProcess(), code, 16);
    return code;
  }
  return NULL;
}

static void standInForNetReset(void) {
  HMODULE ws = LoadLibraryW(L"ws2_32.dll");
  if (ws == NULL) return;
  uintptr_t base = (uintptr_t)ws;
  IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + ((IMAGE_DOS_HEADER*)ws)->e_lfanew);
  IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (dir.Size == 0) return;
  IMAGE_EXPORT_DIRECTORY* exports = (IMAGE_EXPORT_DIRECTORY*)(base + dir.VirtualAddress);
  DWORD* names = (DWORD*)(base + exports->AddressOfNames);
  WORD* ordinals = (WORD*)(base + exports->AddressOfNameOrdinals);
  DWORD* functions = (DWORD*)(base + exports->AddressOfFunctions);
  for (DWORD i = 0; i < exports->NumberOfNames; i++) {
    if (strcmp((const char*)(base + names[i]), "WSAIoctl") != 0) continue;
    DWORD* entry = &functions[ordinals[i]];
    wineIoctl = (IoctlFn)(base + *entry);
    void* jump = jumpNear(base, nt->OptionalHeader.SizeOfImage, (void*)ioctlStandIn);
    DWORD old;
    if (jump == NULL || !VirtualProtect(entry, sizeof *entry, PAGE_READWRITE, &old)) return;
    *entry = (DWORD)((uintptr_t)jump - base);
    VirtualProtect(entry, sizeof *entry, old, &old);
    return;
  }
}

static INIT_ONCE patched = INIT_ONCE_STATIC_INIT;

static BOOL CALLBACK patchOnce(PINIT_ONCE once, PVOID param, PVOID* context) {
  (void)once, (void)param, (void)context;
  standInForNetReset();
  return TRUE;
}

BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T len) {
  InitOnceExecuteOnce(&patched, patchOnce, NULL, NULL);
  while (len > 0) {
    ULONG n = len > 0x40000000 ? 0x40000000 : (ULONG)len;
    if (!BCRYPT_SUCCESS(BCryptGenRandom(NULL, data, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return FALSE;
    data += n;
    len -= n;
  }
  return TRUE;
}
