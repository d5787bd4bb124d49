// The machine of setup on Windows: the service control manager, the uninstall entry in the registry,
// shell links through IShellLinkW, the token's elevation and ShellExecuteW's "runas", programs started by
// their full paths, files held open with their Authenticode signers, and the known folders.
#include <windows.h>
// After windows.h:
#include <objbase.h>
#include <objidl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <softpub.h>
#include <wintrust.h>

#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/system.h"
#include "base/systemdll_windows.h"
#include "base/wide.h"
#include "desktop/consoleuser.h"
#include "setup/machine_windows.h"
#include "setup/removal.h"

namespace qva::setup {
namespace {

// Known folders and COM classes, spelled out so that no GUID library is needed.
constexpr GUID folderProgramFiles = {0x905e63b6, 0xc1bf, 0x494e, {0xb2, 0x9c, 0x65, 0xb7, 0x32, 0xd3, 0xd2, 0x1a}};
constexpr GUID folderCommonPrograms = {0x0139d44e, 0x6afe, 0x49f2, {0x86, 0x90, 0x3d, 0xaf, 0xca, 0xe6, 0xff, 0xb8}};
constexpr GUID folderPublicDesktop = {0xc4aa340d, 0xf20f, 0x4863, {0xaf, 0xef, 0xf8, 0x7e, 0xf2, 0xe6, 0xba, 0x25}};
constexpr GUID classShellLink = {0x00021401, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID ifaceShellLinkW = {0x000214f9, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID ifacePersistFile = {0x0000010b, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The Global prefix puts the mutex in the namespace shared by all sessions, so setups started by
// two signed-in users meet on the same lock.
constexpr wchar_t setupMutexName[] = L"Global\\QuelmarVeraduzAzirerSetup";
// Ends in a backslash because the key name is appended directly.
constexpr wchar_t uninstallKeyParent[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

Error hresultError(std::string_view what, HRESULT hr) {
  // The cast keeps failure codes readable: access denied prints as 0x80070005, where the signed
  // value would print with a minus sign.
  return Error(fmt::format("{}: hresult 0x{:x}", what, static_cast<std::uint32_t>(hr)));
}

// Returns an empty string when the folder cannot be found, which callers must check before joining
// a name to it.
std::string knownFolder(const GUID& id) {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &path);
  std::string out = SUCCEEDED(hr) && path ? narrow(path) : std::string();
  // The shell allocates the path and the caller frees it, after a failure too; freeing null does
  // nothing.
  CoTaskMemFree(path);
  return out;
}

std::string systemFolder() {
  wchar_t buf[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  // The call returns 0 on failure, and when the buffer is too small the size it needs instead of
  // the length written. In both cases buf holds no usable path.
  if (n == 0 || n >= MAX_PATH) return "C:\\Windows\\System32";
  return narrow(std::wstring_view(buf, n));
}

// ---- service manager ----

class ScHandle final : public ServiceHandle {
 public:
  // Takes ownership of h, which must be a valid service handle; the destructor closes it.
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ~ScHandle() override { CloseServiceHandle(h_); }
  void sendStop() override {
    // ControlService requires this structure even though its content is not used here.
    SERVICE_STATUS st{};
    ControlService(h_, SERVICE_CONTROL_STOP, &st);
  }
  Result<ServiceState> query() override {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(h_, &st)) return fail(lastSystemError());
    // The enum's values 1 to 7 are the numbers Windows uses for these states, so a cast is enough.
    return static_cast<ServiceState>(st.dwCurrentState);
  }
  Result<void> markForDeletion() override {
    // Windows only marks the service here. It disappears once it has stopped and all open handles
    // to it are closed, this object's included, so drop this object before creating a service of
    // the same name, or creation can fail with serviceMarkedForDeleteCode.
    if (!DeleteService(h_)) return fail(lastSystemError());
    return {};
  }
  Result<void> start() override {
    if (!StartServiceW(h_, 0, nullptr)) return fail(lastSystemError());
    return {};
  }

 private:
  SC_HANDLE h_;
};

class ScManager final : public ServiceManager {
 public:
  explicit ScManager(SC_HANDLE h) : h_(h) {}
  ~ScManager() override { CloseServiceHandle(h_); }
  Result<std::unique_ptr<ServiceHandle>> open(const std::string& name) override {
    // Asks for just the rights the methods of ScHandle use: stop, query, start and delete. A new
    // operation there needs its right added here.
    SC_HANDLE s = OpenServiceW(h_, widen(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_START | DELETE);
    if (!s) return fail(lastSystemError());
    return std::make_unique<ScHandle>(s);
  }
  Result<std::unique_ptr<ServiceHandle>> create(const ServiceSettings& settings) override {
    // Own process, automatic start (not delayed), errors ignored, LocalSystem (no account, no password),
    // no dependencies and no load-order group.
    SC_HANDLE s = CreateServiceW(h_, widen(settings.name).c_str(), widen(settings.displayName).c_str(), SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                                 widen(settings.commandLine).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!s) return fail(lastSystemError());
    // The structure takes a pointer to writable text, so the string needs a variable that outlives
    // the call. A description that cannot be set is ignored, and the service still counts as
    // created.
    std::wstring description = widen(settings.description);
    SERVICE_DESCRIPTIONW d{description.data()};
    ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &d);
    return std::make_unique<ScHandle>(s);
  }

 private:
  SC_HANDLE h_;
};

class WindowsServices final : public Services {
 public:
  Result<std::unique_ptr<ServiceManager>> connect() override {
    // The right to create services is requested at once, so a process without administrator rights
    // normally fails here rather than later in create.
    SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (!h) return fail(lastSystemError());
    // Service handles opened through the manager stay valid after it is closed, so they may
    // outlive this object.
    return std::make_unique<ScManager>(h);
  }
};

// ---- uninstall entry ----

class RegistryUninstallEntry final : public UninstallEntry {
 public:
  explicit RegistryUninstallEntry(std::string keyName) : key_(uninstallKeyParent + widen(keyName)) {}
  Result<void> write(const std::vector<RegValue>& values) override {
    HKEY key = nullptr;
    // Opens the key if it exists, and values not in the list then stay as they were. Registry
    // functions return their error code directly, hence systemError(rc) below instead of
    // lastSystemError.
    const LONG rc =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return fail(systemError(static_cast<std::uint32_t>(rc)));
    for (const auto& v : values) {
      const std::wstring name = widen(v.name);
      if (const auto* text = std::get_if<std::string>(&v.data)) {
        const std::wstring w = widen(*text);
        // The size is in bytes and includes the closing null: a text of 7 UTF-16 units gives (7 +
        // 1) * 2 = 16.
        RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                       static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
      } else {
        const DWORD n = std::get<std::uint32_t>(v.data);
        RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n);
      }
    }
    RegCloseKey(key);
    return {};
  }
  Result<void> remove() override {
    // Removes the key together with its values, but fails if it has subkeys. A missing key is
    // reported as an error too, so a caller for whom that is fine must allow for it.
    const LONG rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, key_.c_str());
    if (rc != ERROR_SUCCESS) return fail(systemError(static_cast<std::uint32_t>(rc)));
    return {};
  }

 private:
  std::wstring key_;
};

// ---- shortcuts ----

// COM for this thread while a shortcut is made; a thread already in another apartment keeps it.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    // A thread that had already set up COM the same way gets S_FALSE, which counts as success and
    // still needs its matching CoUninitialize. If the thread is in another kind of apartment the
    // call fails, and uninitializing would then undo someone else's setup.
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT hr_;
};

// Owns one reference to a COM object and releases it when it goes. Copying is disabled because two
// owners would release the same reference twice.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_) p_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  // For calls that hand back an interface through a void**. Use it only while the pointer is
  // empty, since an object already held would be overwritten without being released.
  void** out() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

class ShellLinks final : public ShortcutMaker {
 public:
  Result<void> make(const Shortcut& s) override {
    // Must be declared before the two pointers: locals are destroyed in reverse order, so the
    // interfaces are released while COM is still initialized.
    ComScope com;
    ComPtr<IShellLinkW> link;
    HRESULT hr = CoCreateInstance(classShellLink, nullptr, CLSCTX_INPROC_SERVER, ifaceShellLinkW, link.out());
    if (FAILED(hr)) return fail(hresultError("CoCreateInstance(ShellLink)", hr));
    // Turns a failed HRESULT into an error naming the call. The properties are set one by one and
    // the first failure returns, so no file is written from a half-filled link.
    const auto step = [&](std::string_view what, HRESULT r) -> Result<void> {
      if (FAILED(r)) return fail(hresultError(what, r));
      return {};
    };
    if (auto r = step("SetPath", link->SetPath(widen(s.target).c_str())); !r) return r;
    if (auto r = step("SetArguments", link->SetArguments(widen(s.arguments).c_str())); !r) return r;
    if (auto r = step("SetWorkingDirectory", link->SetWorkingDirectory(widen(s.workingDir).c_str())); !r) return r;
    if (auto r = step("SetIconLocation", link->SetIconLocation(widen(s.iconPath).c_str(), s.iconIndex)); !r) return r;
    if (auto r = step("SetDescription", link->SetDescription(widen(s.description).c_str())); !r) return r;
    if (auto r = step("SetShowCmd", link->SetShowCmd(s.showCommand)); !r) return r;
    // A second interface of the same link object, with its own reference; saving is not part of
    // IShellLinkW.
    ComPtr<IPersistFile> file;
    hr = link->QueryInterface(ifacePersistFile, file.out());
    if (FAILED(hr)) return fail(hresultError("QueryInterface(IPersistFile)", hr));
    return step("IPersistFile::Save", file->Save(widen(s.path).c_str(), TRUE));
  }
};

// ---- elevation ----

class ProcessElevation final : public Elevation {
 public:
  bool isElevated() override {
    HANDLE token = nullptr;
    // When the token cannot be opened or queried, the answer is not elevated.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION e{};
    DWORD size = 0;
    const BOOL ok = GetTokenInformation(token, TokenElevation, &e, sizeof e, &size);
    CloseHandle(token);
    return ok && e.TokenIsElevated != 0;
  }
  void relaunchElevatedWith(const std::string& args) override {
    auto exe = fs::exePath();
    if (!exe) return;
    // The runas verb brings up the elevation prompt. The result is dropped, so a refused prompt
    // looks the same to the caller as an accepted one.
    ShellExecuteW(nullptr, L"runas", widen(*exe).c_str(), widen(args).c_str(), widen(fs::dirName(*exe)).c_str(),
                  SW_SHOWNORMAL);
  }
};

// ---- processes ----

class MutexLock final : public SetupLock {
 public:
  // The calling thread must already own the mutex. Ownership belongs to a thread, so the lock must
  // also be destroyed on the thread that claimed it, or ReleaseMutex fails.
  explicit MutexLock(HANDLE h) : h_(h) {}
  ~MutexLock() override {
    ReleaseMutex(h_);
    CloseHandle(h_);
  }

 private:
  HANDLE h_;
};

class WindowsProcesses final : public Processes {
 public:
  explicit WindowsProcesses(std::wstring mutexName) : mutexName_(std::move(mutexName)) {}

  Result<std::uint32_t> runHidden(const std::string& program, const std::vector<std::string>& args) override {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // Without this flag Windows ignores wShowWindow.
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it gets a buffer of its own. The program
    // is also passed separately by its path, so no search along PATH takes place.
    std::wstring line = widen(windowsCommandLine(program, args));
    if (!CreateProcessW(widen(program).c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi))
      return fail(wrap(lastSystemError(), fmt::format("start {}", program)));
    CloseHandle(pi.hThread);
    // Waits without a time limit, so a program that hangs holds up the caller. The exit code is
    // read after the wait because a running process reports STILL_ACTIVE instead.
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    return static_cast<std::uint32_t>(code);
  }

  Result<void> runHere(const std::string& program, const std::vector<std::string>& args) override {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring line = widen(windowsCommandLine(program, args));
    // With no creation flags the child shares this console, unlike in runHidden.
    if (!CreateProcessW(widen(program).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      return fail(wrap(lastSystemError(), fmt::format("start {}", program)));
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    return {};
  }

  Result<void> startDetached(const std::string& program, const std::string& commandLine,
                             const std::string& workingDir) override {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    // The caller has already quoted this line, so it is passed on unchanged; quoting it again
    // would alter the arguments.
    std::wstring line = widen(commandLine);
    if (!CreateProcessW(widen(program).c_str(), line.data(), nullptr, nullptr, FALSE, detachedRemoverFlags, nullptr,
                        widen(workingDir).c_str(), &si, &pi))
      return fail(wrap(lastSystemError(), fmt::format("start {}", program)));
    // Closing both handles does not end the program; it runs on without this process.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
  }

  Result<void> deleteAtReboot(const std::string& path) override {
    // A null target together with the delay flag means delete. Windows carries out these requests
    // in the order they were made and removes a folder only if it is empty by then, so mark the
    // files before their folder.
    if (!MoveFileExW(widen(path).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) return fail(lastSystemError());
    return {};
  }

  Result<void> keepAtReboot(const std::string& path) override;

  Result<std::unique_ptr<ConsoleCloseWatch>> watchConsoleClose(std::function<void()> action) override;

  std::uint32_t ownProcessId() override { return GetCurrentProcessId(); }

  void setWorkingDir(const std::string& dir) override { SetCurrentDirectoryW(widen(dir).c_str()); }

  Result<std::unique_ptr<SetupLock>> claimSetupLock() override {
    // Created without asking for ownership, because that request is ignored when the mutex already
    // exists. The wait below takes ownership in both cases.
    HANDLE h = CreateMutexW(nullptr, FALSE, mutexName_.c_str());
    if (!h) return fail(wrap(lastSystemError(), "one setup at a time"));
    const DWORD w = WaitForSingleObject(h, 0);
    // The zero timeout makes the claim fail at once when another setup holds the mutex. An
    // abandoned mutex means its last owner ended without releasing it; ownership has passed to
    // this thread, so that counts as claimed.
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
      CloseHandle(h);
      return fail("another setup of Quelmar Veraduz Azirer is running on this computer");
    }
    return std::make_unique<MutexLock>(h);
  }

 private:
  std::wstring mutexName_;
};

// Where MoveFileExW keeps what it is to do at the next restart: pairs of NT paths, a source and a target,
// an empty target meaning deletion.
constexpr wchar_t sessionManagerKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr wchar_t pendingRenames[] = L"PendingFileRenameOperations";

bool sameNtPath(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

Result<void> WindowsProcesses::keepAtReboot(const std::string& path) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, sessionManagerKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
  if (rc != ERROR_SUCCESS) return fail(wrap(systemError(static_cast<std::uint32_t>(rc)), "open the restart list"));
  const auto done = [&](LONG code, std::string_view what) -> Result<void> {
    RegCloseKey(key);
    if (code == ERROR_SUCCESS) return {};
    return fail(wrap(systemError(static_cast<std::uint32_t>(code)), std::string(what)));
  };
  DWORD type = 0, size = 0;
  rc = RegQueryValueExW(key, pendingRenames, nullptr, &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return done(ERROR_SUCCESS, "");
  if (rc != ERROR_SUCCESS) return done(rc, "read the restart list");
  if (type != REG_MULTI_SZ) return done(ERROR_SUCCESS, "");  // not ours to mend
  std::wstring buf(size / sizeof(wchar_t) + 2, L'\0');
  rc = RegQueryValueExW(key, pendingRenames, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
  if (rc != ERROR_SUCCESS) return done(rc, "read the restart list");
  buf.resize(size / sizeof(wchar_t));

  // The pairs in order; a target may be empty, a source never is.
  std::vector<std::pair<std::wstring, std::wstring>> pairs;
  std::size_t at = 0;
  const auto next = [&]() -> std::wstring {
    const std::size_t end = std::min(buf.find(L'\0', at), buf.size());
    std::wstring item = buf.substr(at, end - at);
    at = end + 1;
    return item;
  };
  while (at < buf.size()) {
    std::wstring source = next();
    if (source.empty()) break;
    std::wstring target = at < buf.size() ? next() : std::wstring();
    pairs.emplace_back(std::move(source), std::move(target));
  }
  const std::wstring ntPath = L"\\??\\" + widen(path);
  const auto kept = std::erase_if(pairs, [&](const auto& p) { return p.second.empty() && sameNtPath(p.first, ntPath); });
  if (kept == 0) return done(ERROR_SUCCESS, "");
  if (pairs.empty()) return done(RegDeleteValueW(key, pendingRenames), "write the restart list");
  std::wstring out;
  for (const auto& [source, target] : pairs) {
    out += source;
    out += L'\0';
    out += target;
    out += L'\0';
  }
  out += L'\0';
  return done(RegSetValueExW(key, pendingRenames, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(out.data()),
                             static_cast<DWORD>(out.size() * sizeof(wchar_t))),
              "write the restart list");
}

// ---- the console's close and Ctrl+C ----

// The action of the one watch that lives, under closeMutex: the system calls the handler on a thread of
// its own, and the watch's end waits for a handler that is running the action.
std::mutex closeMutex;
std::function<void()>* closeAction = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::lock_guard lock(closeMutex);
      if (closeAction) (*closeAction)();
      break;
    }
    default:
      break;
  }
  return FALSE;  // the next handler, in the end the system's, ends the process
}

class ConsoleWatch final : public ConsoleCloseWatch {
 public:
  explicit ConsoleWatch(std::function<void()> action) : action_(std::move(action)) {
    std::lock_guard lock(closeMutex);
    closeAction = &action_;
  }
  ~ConsoleWatch() override {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    std::lock_guard lock(closeMutex);
    closeAction = nullptr;
  }

 private:
  std::function<void()> action_;
};

Result<std::unique_ptr<ConsoleCloseWatch>> WindowsProcesses::watchConsoleClose(std::function<void()> action) {
  auto watch = std::make_unique<ConsoleWatch>(std::move(action));
  if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) return fail(wrap(lastSystemError(), "watch the console"));
  return watch;
}

// ---- held files and their signatures ----

// wintrust.dll is no KnownDLL: loaded from System32 by its full search path only, never from the folder
// of the download, and only when a signature is to be checked.
class WinTrust {
 public:
  static const WinTrust& get() {
    static const WinTrust trust;
    return trust;
  }
  decltype(&WinVerifyTrust) verify = nullptr;
  decltype(&WTHelperProvDataFromStateData) provData = nullptr;
  decltype(&WTHelperGetProvSignerFromChain) signer = nullptr;
  bool loaded() const { return verify && provData && signer; }

 private:
  WinTrust() {
    auto v = systemdll::find<decltype(verify)>(L"wintrust.dll", "WinVerifyTrust");
    auto p = systemdll::find<decltype(provData)>(L"wintrust.dll", "WTHelperProvDataFromStateData");
    auto g = systemdll::find<decltype(signer)>(L"wintrust.dll", "WTHelperGetProvSignerFromChain");
    if (v && p && g) std::tie(verify, provData, signer) = std::tuple(*v, *p, *g);
  }
};

class WindowsHeldFile final : public HeldFile {
 public:
  WindowsHeldFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~WindowsHeldFile() override { CloseHandle(h_); }

  Result<std::string> readAll(std::int64_t maxBytes) override {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h_, &size)) return fail(wrap(lastSystemError(), "read " + path_));
    if (size.QuadPart > maxBytes) return fail(fmt::format("read {}: larger than {} bytes", path_, maxBytes));
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(h_, start, nullptr, FILE_BEGIN)) return fail(wrap(lastSystemError(), "read " + path_));
    std::string out(static_cast<std::size_t>(size.QuadPart), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - got, 1u << 24));
      if (!ReadFile(h_, out.data() + got, want, &n, nullptr)) return fail(wrap(lastSystemError(), "read " + path_));
      if (n == 0) return fail(fmt::format("read {}: the file ended early", path_));
      got += n;
    }
    return out;
  }

  Result<Signer> verifiedSigner() override {
    const WinTrust& trust = WinTrust::get();
    if (!trust.loaded()) return fail(wrap(lastSystemError(), "load wintrust.dll"));
    const std::wstring wpath = widen(path_);
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = wpath.c_str();
    file.hFile = h_;  // the held file itself, not whatever the name leads to now
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    // Revocation lists would be fetched from the network by an elevated process; the signer must be this
    // executable's own anyway.
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
    const HWND noWindow = static_cast<HWND>(INVALID_HANDLE_VALUE);
    const LONG status = trust.verify(noWindow, &action, &data);
    Result<Signer> result = fail(fmt::format("{}: the signature is not accepted (0x{:08x})", path_,
                                             static_cast<std::uint32_t>(status)));
    if (status == ERROR_SUCCESS) {
      CRYPT_PROVIDER_DATA* provider = trust.provData(data.hWVTStateData);
      CRYPT_PROVIDER_SGNR* sgnr = provider ? trust.signer(provider, 0, FALSE, 0) : nullptr;
      if (sgnr && sgnr->csCertChain > 0 && sgnr->pasCertChain && sgnr->pasCertChain[0].pCert) {
        const CERT_CONTEXT* cert = sgnr->pasCertChain[0].pCert;
        result = Signer{std::string(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded)};
      } else {
        result = fail(fmt::format("{}: no signer in the signature", path_));
      }
    }
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    (void)trust.verify(noWindow, &action, &data);
    return result;
  }

 private:
  HANDLE h_;
  std::string path_;
};

class WindowsFileHolder final : public FileHolder {
 public:
  Result<std::unique_ptr<HeldFile>> hold(const std::string& path) override {
    // Read sharing only: no writer, no rename, no delete while it is held. A running image can be held
    // so, since the loader asks for no write access either.
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(wrap(lastSystemError(), "open " + path));
    return std::make_unique<WindowsHeldFile>(h, path);
  }
};

}  // namespace

// The shortcut folders are left empty when Windows does not report them, while systemDir has a
// fixed fallback and so is not empty.
MachineFolders windowsFolders() {
  const std::string system = systemFolder();
  const std::string programFiles = knownFolder(folderProgramFiles);
  return {.installDir = programFiles.empty() ? std::string(productFolderName) : fs::join(programFiles, productFolderName),
          .systemDir = system,
          .powershell = fs::join(fs::join(fs::join(system, "WindowsPowerShell"), "v1.0"), "powershell.exe"),
          .commonPrograms = knownFolder(folderCommonPrograms),
          .publicDesktop = knownFolder(folderPublicDesktop)};
}

std::unique_ptr<Services> newWindowsServices() { return std::make_unique<WindowsServices>(); }
std::unique_ptr<UninstallEntry> newRegistryUninstallEntry(const std::string& keyName) {
  return std::make_unique<RegistryUninstallEntry>(keyName);
}
std::unique_ptr<ShortcutMaker> newShellLinks() { return std::make_unique<ShellLinks>(); }
std::unique_ptr<Elevation> newTokenElevation() { return std::make_unique<ProcessElevation>(); }
std::unique_ptr<FileHolder> newWindowsFileHolder() { return std::make_unique<WindowsFileHolder>(); }
std::unique_ptr<Processes> newWindowsProcesses(const std::string& mutexName) {
  return std::make_unique<WindowsProcesses>(mutexName.empty() ? std::wstring(setupMutexName) : widen(mutexName));
}

Machine& windowsMachine() {
  static auto services = newWindowsServices();
  static auto entry = newRegistryUninstallEntry(std::string(uninstallKeyName));
  static auto links = newShellLinks();
  static auto elevation = newTokenElevation();
  static auto processes = newWindowsProcesses("");
  static auto files = newWindowsFileHolder();
  static Machine machine{*services, *entry, *links, *elevation, *processes, *files, windowsFolders()};
  return machine;
}

}  // namespace qva::setup
