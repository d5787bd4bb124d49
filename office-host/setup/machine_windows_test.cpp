// The setup machine against Windows itself (Wine here): the uninstall entry and the service read back from
// the registry, the shortcuts read back through IShellLinkW, the service manager with a probe service of a
// name of its own, the remover, and the setup lock. What Wine does with taskkill's filter, PowerShell and
// the token's elevation is printed, so that a run records it.
#include <windows.h>
// After windows.h:
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/fs.h"
#include "base/system.h"
#include "base/wide.h"
#include "setup/askpermission.h"
#include "setup/install.h"
#include "setup/installfiles.h"
#include "setup/machine_windows.h"
#include "setup/uninstall.h"
#include "testing/tempdir.h"

namespace qva::setup {
namespace {

using namespace std::chrono_literals;

std::string nativePath(std::string p) {
  if (p.starts_with('/')) {
    for (auto& c : p) c = c == '/' ? '\\' : c;
    p = "Z:" + p;
  }
  return p;
}

std::optional<std::string> regString(HKEY root, const std::wstring& key, const wchar_t* name) {
  wchar_t buf[4096];
  DWORD size = sizeof buf;
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return std::nullopt;
  return narrow(buf);
}

std::optional<DWORD> regNumber(HKEY root, const std::wstring& key, const wchar_t* name) {
  DWORD value = 0, size = sizeof value;
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) return std::nullopt;
  return value;
}

bool keyExists(HKEY root, const std::wstring& key) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

template <class F>
bool waitFor(F done, std::chrono::milliseconds patience = 20s) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string uniqueName(std::string_view stem) { return fmt::format("{}{}", stem, GetCurrentProcessId()); }

TEST(WindowsFolders, FromTheKnownFolders) {
  const MachineFolders f = windowsFolders();
  std::printf("measured: installDir %s; system %s; programs %s; public desktop %s\n", f.installDir.c_str(),
              f.systemDir.c_str(), f.commonPrograms.c_str(), f.publicDesktop.c_str());
  EXPECT_TRUE(isAbsolutePath(f.installDir, PathStyle::windows)) << f.installDir;
  EXPECT_TRUE(checkRemovalTarget(f.installDir, PathStyle::windows)) << f.installDir;
  EXPECT_TRUE(f.installDir.ends_with("\\Program Files\\Quelmar Veraduz Azirer")) << f.installDir;
  EXPECT_TRUE(fs::exists(fs::join(f.systemDir, "cmd.exe")));
  EXPECT_TRUE(f.commonPrograms.ends_with("\\Start Menu\\Programs")) << f.commonPrograms;
  EXPECT_FALSE(f.publicDesktop.empty());
}

TEST(RegistryUninstallEntry, TheValuesReadBackAndTheKeyGoes) {
  const std::string name = uniqueName("QuelmarVeraduzAzirerTest");
  const std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + widen(name);
  auto entry = newRegistryUninstallEntry(name);
  const std::string exe = R"(C:\Program Files\Quelmar Veraduz Azirer\quelmar-veraduz-azirer.exe)";
  ASSERT_TRUE(entry->write(uninstallValues(exe, "0.3.21", std::int64_t(31'254'528))));

  struct Text {
    const wchar_t* name;
    std::string want;
  } texts[] = {
      {L"DisplayName", "Quelmar Veraduz Azirer"},
      {L"DisplayVersion", "0.3.21"},
      {L"Publisher", "Quelmar"},
      {L"DisplayIcon", exe + ",0"},
      {L"InstallLocation", R"(C:\Program Files\Quelmar Veraduz Azirer)"},
      {L"UninstallString", "\"" + exe + "\" --uninstall"},
      {L"QuietUninstallString", "\"" + exe + "\" --uninstall --quiet"},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(narrow(t.name));
    EXPECT_EQ(regString(HKEY_LOCAL_MACHINE, key, t.name).value_or("<missing>"), t.want);
  }
  EXPECT_EQ(regNumber(HKEY_LOCAL_MACHINE, key, L"NoModify"), std::optional<DWORD>(1));
  EXPECT_EQ(regNumber(HKEY_LOCAL_MACHINE, key, L"NoRepair"), std::optional<DWORD>(1));
  EXPECT_EQ(regNumber(HKEY_LOCAL_MACHINE, key, L"EstimatedSize"), std::optional<DWORD>(30'522));

  ASSERT_TRUE(entry->remove());
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, key));
  EXPECT_FALSE(entry->remove()) << "nothing left to remove";
}

struct LinkProps {
  std::string target, arguments, workingDir, iconPath, description;
  int iconIndex = -1, showCommand = -1;
};

LinkProps readLink(const std::string& path) {
  LinkProps p;
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return p;
  IShellLinkW* link = nullptr;
  IPersistFile* file = nullptr;
  wchar_t buf[MAX_PATH * 2];
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&link))) &&
      SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
      SUCCEEDED(file->Load(widen(path).c_str(), STGM_READ))) {
    if (SUCCEEDED(link->GetPath(buf, MAX_PATH * 2, nullptr, SLGP_RAWPATH))) p.target = narrow(buf);
    if (SUCCEEDED(link->GetArguments(buf, MAX_PATH * 2))) p.arguments = narrow(buf);
    if (SUCCEEDED(link->GetWorkingDirectory(buf, MAX_PATH * 2))) p.workingDir = narrow(buf);
    int index = -1;
    if (SUCCEEDED(link->GetIconLocation(buf, MAX_PATH * 2, &index))) {
      p.iconPath = narrow(buf);
      p.iconIndex = index;
    }
    if (SUCCEEDED(link->GetDescription(buf, MAX_PATH * 2))) p.description = narrow(buf);
    int show = -1;
    if (SUCCEEDED(link->GetShowCmd(&show))) p.showCommand = show;
  }
  if (file) file->Release();
  if (link) link->Release();
  CoUninitialize();
  return p;
}

TEST(ShellLinks, BothShortcutsReadBackThroughTheShell) {
  qva::testing::TempDir tmp;
  const std::string dir = fs::join(tmp.path(), "Start Menu");
  const std::string installed = fs::join(tmp.path(), "Quelmar Veraduz Azirer");
  ASSERT_TRUE(fs::makeDirs(installed));
  const std::string exe = fs::join(installed, "quelmar-veraduz-azirer.exe");
  ASSERT_TRUE(fs::writeFile(exe, "MZ"));
  ASSERT_TRUE(fs::makeDirs(dir));
  auto links = newShellLinks();
  const auto shortcuts = startMenuShortcuts(dir, exe);
  // Made twice: an existing file is overwritten.
  for (int round = 0; round < 2; ++round)
    for (const auto& s : shortcuts) ASSERT_TRUE(links->make(s)) << s.path;
  for (const auto& s : shortcuts) {
    SCOPED_TRACE(s.path);
    ASSERT_TRUE(fs::exists(s.path));
    const LinkProps p = readLink(s.path);
    EXPECT_EQ(p.target, exe);
    EXPECT_EQ(p.arguments, s.arguments);
    EXPECT_EQ(p.workingDir, installed);
    EXPECT_EQ(p.iconPath, fs::join(installed, "quelmar-connect.ico"));
    EXPECT_EQ(p.iconIndex, 0);
    EXPECT_EQ(p.description, s.description);
    // Wine's IShellLinkW::Load leaves the show command at 1 whatever the file says, so it is read from the
    // file's header itself (ShowCommand, a 32-bit number at offset 0x3C of the shell link format).
    auto bytes = fs::readFile(s.path);
    ASSERT_TRUE(bytes && bytes->size() >= 0x40);
    const auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>((*bytes)[i])); };
    EXPECT_EQ(at(0x3C) | at(0x3D) << 8 | at(0x3E) << 16 | at(0x3F) << 24, 7u);
    std::printf("measured: the shell reads back show command %d (the file holds 7)\n", p.showCommand);
  }
  EXPECT_EQ(readLink(shortcuts[0].path).arguments, "--start");
  EXPECT_EQ(readLink(shortcuts[1].path).arguments, "--uninstall");
}

// A setup environment on this computer's machine, with a service and a mutex of the test's own.
struct WindowsRig {
  WindowsRig()
      : services(newWindowsServices()),
        entry(newRegistryUninstallEntry(uniqueName("QuelmarVeraduzAzirerTest"))),
        links(newShellLinks()),
        elevation(newTokenElevation()),
        processes(newWindowsProcesses(uniqueName("QuelmarVeraduzAzirerSetupTest"))),
        files(newWindowsFileHolder()),
        machine{*services, *entry, *links, *elevation, *processes, *files, windowsFolders()},
        env{.io = ConsoleIO{nullptr, nullptr, [this](std::string_view s) { out += s; }},
            .err = [this](std::string_view s) { out += s; },
            .freshReader = {},
            .machine = machine,
            .clock = steadyClock(),
            .tech = realTechGateway(),
            .tree = nativeTreeOps(),
            .enroll = {},
            .provisioning = {},
            .exePath = fs::exePath,
            .version = "0.3.21",
            .defaultGateway = "gw",
            .serviceName = uniqueName("QvaSetupProbe")} {}

  std::unique_ptr<Services> services;
  std::unique_ptr<UninstallEntry> entry;
  std::unique_ptr<ShortcutMaker> links;
  std::unique_ptr<Elevation> elevation;
  std::unique_ptr<Processes> processes;
  std::unique_ptr<FileHolder> files;
  Machine machine;
  std::string out;
  SetupEnv env;
};

class ServiceManagerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Nothing of the probe stays in the prefix, whatever happened.
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!m) return;
    if (SC_HANDLE s = OpenServiceW(m, widen(rig.env.serviceName).c_str(), SERVICE_STOP | DELETE)) {
      SERVICE_STATUS st{};
      ControlService(s, SERVICE_CONTROL_STOP, &st);
      DeleteService(s);
      CloseServiceHandle(s);
    }
    CloseServiceHandle(m);
  }

  std::optional<ServiceState> state() {
    auto m = rig.services->connect();
    if (!m) return std::nullopt;
    auto s = (*m)->open(rig.env.serviceName);
    if (!s) return std::nullopt;
    auto st = (*s)->query();
    return st ? std::optional<ServiceState>(*st) : std::nullopt;
  }

  std::size_t startsSeen(const std::string& cfg) {
    auto text = fs::readFile(cfg + ".seen");
    if (!text) return 0;
    return static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n'));
  }

  WindowsRig rig;
  qva::testing::TempDir tmp;
};

TEST_F(ServiceManagerTest, InstalledWithItsSettingsRestartedReplacedAndRemoved) {
  const std::string dir = fs::join(tmp.path(), "Quelmar Veraduz Azirer");
  ASSERT_TRUE(fs::makeDirs(dir));
  const std::string exe = fs::join(dir, "quelmar-veraduz-azirer.exe");
  ASSERT_TRUE(copyFile(nativePath(QVA_SERVICE_PROBE), exe));
  const std::string cfg = fs::join(dir, "config.json");
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + widen(rig.env.serviceName);

  auto r = installService(rig.env, exe, cfg);
  ASSERT_TRUE(r) << r.error().message();
  const std::string line = "\"" + exe + "\" --service --config \"" + cfg + "\"";
  EXPECT_EQ(regString(HKEY_LOCAL_MACHINE, key, L"ImagePath").value_or("<missing>"), line);
  EXPECT_EQ(regNumber(HKEY_LOCAL_MACHINE, key, L"Start"), std::optional<DWORD>(2));
  EXPECT_EQ(regNumber(HKEY_LOCAL_MACHINE, key, L"ErrorControl"), std::optional<DWORD>(0));
  EXPECT_EQ(regNumber(HKEY_LOCAL_MACHINE, key, L"Type"), std::optional<DWORD>(16));
  EXPECT_EQ(regString(HKEY_LOCAL_MACHINE, key, L"ObjectName").value_or("<missing>"), "LocalSystem");
  EXPECT_EQ(regString(HKEY_LOCAL_MACHINE, key, L"DisplayName").value_or("<missing>"), "Quelmar Veraduz Azirer");
  EXPECT_EQ(regString(HKEY_LOCAL_MACHINE, key, L"Description").value_or("<missing>"),
            "Quelmar Connect office host (secure remote access).");
  EXPECT_EQ(regNumber(HKEY_LOCAL_MACHINE, key, L"DelayedAutostart").value_or(0), 0u);
  ASSERT_TRUE(waitFor([&] { return startsSeen(cfg) == 1; })) << "the probe was not started";
  EXPECT_EQ(fs::readFile(cfg + ".seen").value_or(""), line + "\n") << "started with the quoted command line";
  EXPECT_TRUE(waitFor([&] { return state() == ServiceState::running; }));

  const auto began = std::chrono::steady_clock::now();
  r = restartService(rig.env);
  ASSERT_TRUE(r) << r.error().message();
  std::printf("measured: restartService took %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  EXPECT_TRUE(waitFor([&] { return startsSeen(cfg) == 2; }));

  // Again over the running service: stopped, deleted and made anew.
  r = installService(rig.env, exe, cfg);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(waitFor([&] { return startsSeen(cfg) == 3; }));
  EXPECT_TRUE(waitFor([&] { return state() == ServiceState::running; }));

  stopExistingService(rig.env);
  EXPECT_TRUE(waitFor([&] { return !keyExists(HKEY_LOCAL_MACHINE, key); })) << "the service is deleted";
  auto m = rig.services->connect();
  ASSERT_TRUE(m);
  auto gone = (*m)->open(rig.env.serviceName);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), std::optional<std::uint32_t>(1060));
  // Nothing installed: both are quiet no-ops, and restarting says what is missing.
  stopExistingService(rig.env);
  r = restartService(rig.env);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("the Quelmar Veraduz Azirer service is not installed: "))
      << r.error().message();
}

TEST(SetupLock, OneAtATime) {
  auto a = newWindowsProcesses(uniqueName("QvaLockTest"));
  auto b = newWindowsProcesses(uniqueName("QvaLockTest"));
  auto first = a->claimSetupLock();
  ASSERT_TRUE(first) << first.error().message();
  // Held by another thread (a mutex is owned per thread), as another process would hold it.
  Result<std::unique_ptr<SetupLock>> second = fail("not tried");
  std::thread([&] { second = b->claimSetupLock(); }).join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another setup of Quelmar Veraduz Azirer is running on this computer");
  first->reset();
  std::thread([&] {
    auto third = b->claimSetupLock();
    EXPECT_TRUE(third);
  }).join();
}

TEST(Remover, TheDetachedCommandRemovesTheFolderAfterItsPause) {
  qva::testing::TempDir tmp;
  const std::string dir = fs::join(tmp.path(), "Quelmar Veraduz Azirer");
  ASSERT_TRUE(fs::makeDirs(fs::join(dir, "logs")));
  ASSERT_TRUE(fs::writeFile(fs::join(dir, "quelmar-veraduz-azirer.exe"), "MZ"));
  ASSERT_TRUE(fs::writeFile(fs::join(fs::join(dir, "logs"), "host.log"), "x"));
  const MachineFolders f = windowsFolders();
  auto line = removerCommandLine(dir);
  ASSERT_TRUE(line);
  auto procs = newWindowsProcesses(uniqueName("QvaRemoverTest"));
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(procs->startDetached(fs::join(f.systemDir, "cmd.exe"), *line, f.systemDir));
  const bool stillThereAtOnce = fs::exists(dir);
  ASSERT_TRUE(waitFor([&] { return !fs::exists(dir); }, 30s)) << "the folder stayed";
  std::printf("measured: the remover took %.1f s to remove the folder (ping -n 4 waits about 3 s)\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  EXPECT_TRUE(stillThereAtOnce) << "removed only after the pause";
}

TEST(ProcessesUnderWine, WhatThisSystemDoes) {
  const MachineFolders f = windowsFolders();
  auto procs = newWindowsProcesses(uniqueName("QvaFactsTest"));
  auto code = procs->runHidden(fs::join(f.systemDir, "cmd.exe"), {"/c", "exit 7"});
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 7u);

  // taskkill with the PID filter against a running copy named as the program.
  qva::testing::TempDir tmp;
  const std::string copy = fs::join(tmp.path(), "quelmar-veraduz-azirer.exe");
  ASSERT_TRUE(copyFile(nativePath(QVA_SLEEP_PROBE), copy));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"\"" + widen(copy) + L"\"";
  ASSERT_TRUE(CreateProcessW(widen(copy).c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                             nullptr, &si, &pi));
  std::this_thread::sleep_for(500ms);
  const bool deleted = DeleteFileW(widen(copy).c_str());
  const DWORD deleteError = deleted ? 0 : GetLastError();
  const bool renamed = MoveFileExW(widen(copy).c_str(), widen(copy + ".old-x").c_str(), 0);
  if (renamed) MoveFileExW(widen(copy + ".old-x").c_str(), widen(copy).c_str(), 0);
  auto killed = procs->runHidden(fs::join(f.systemDir, "taskkill.exe"), taskkillArgs(procs->ownProcessId()));
  const bool survived = WaitForSingleObject(pi.hProcess, 2000) == WAIT_TIMEOUT;
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  auto ps = procs->runHidden(f.powershell, {"-NoProfile", "-NonInteractive", "-Command", "exit 3"});
  std::printf(
      "measured: elevated %s; a running exe: delete %s (error %lu), rename %s; taskkill /F /IM ... /FI \"PID ne N\": "
      "exit %s, the other copy %s; powershell -Command \"exit 3\": %s\n",
      newTokenElevation()->isElevated() ? "yes" : "no", deleted ? "works" : "fails", deleteError,
      renamed ? "works" : "fails", killed ? std::to_string(*killed).c_str() : killed.error().message().c_str(),
      survived ? "survived" : "was ended", ps ? ("exit " + std::to_string(*ps)).c_str() : ps.error().message().c_str());
  EXPECT_FALSE(deleted) << "a running executable cannot be deleted";
}

// A held file cannot be written, renamed or deleted by anybody until it is let go, and what is read is
// read through the held handle; the running executable can be held so too.
TEST(HeldFiles, NoWriterNoRenameNoDeleteWhileHeld) {
  qva::testing::TempDir tmp;
  const std::string path = fs::join(tmp.path(), "quelmar-veraduz-azirer.exe");
  const std::string bytes = std::string(70000, 'x') + std::string("\0\xff", 2);
  ASSERT_TRUE(fs::writeFile(path, bytes));
  auto holder = newWindowsFileHolder();
  auto held = holder->hold(path);
  ASSERT_TRUE(held) << held.error().message();

  const std::wstring w = widen(path);
  HANDLE writer = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  const DWORD writeError = writer == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  const bool renamed = MoveFileExW(w.c_str(), (w + L".swapped").c_str(), 0);
  const DWORD renameError = renamed ? 0 : GetLastError();
  const bool deleted = DeleteFileW(w.c_str());
  const DWORD deleteError = deleted ? 0 : GetLastError();
  // A reader that shares as the holder does still gets in (PowerShell reading a held script).
  HANDLE reader = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  const bool readerIn = reader != INVALID_HANDLE_VALUE;
  if (readerIn) CloseHandle(reader);
  auto read = (*held)->readAll(1 << 20);
  auto again = (*held)->readAll(1 << 20);  // from the start each time
  auto small = (*held)->readAll(10);

  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(writeError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(renamed);
  EXPECT_EQ(renameError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(deleted);
  EXPECT_EQ(deleteError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(readerIn);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(*read == bytes);
  EXPECT_TRUE(again && *again == bytes);
  EXPECT_FALSE(small);

  held->reset();
  EXPECT_TRUE(MoveFileExW(w.c_str(), (w + L".swapped").c_str(), 0)) << "let go, it can be renamed again";

  auto self = fs::exePath();
  ASSERT_TRUE(self);
  auto image = holder->hold(*self);
  ASSERT_TRUE(image) << image.error().message();
  auto imageBytes = (*image)->readAll(std::int64_t{1} << 30);
  ASSERT_TRUE(imageBytes) << imageBytes.error().message();
  EXPECT_TRUE(*imageBytes == fs::readFile(*self, std::int64_t{1} << 30).value_or("-"));
  const std::wstring ws = widen(*self);
  const bool imageRenamed = MoveFileExW(ws.c_str(), (ws + L".swapped").c_str(), 0);
  if (imageRenamed) MoveFileExW((ws + L".swapped").c_str(), ws.c_str(), 0);
  EXPECT_FALSE(imageRenamed) << "the held running image was renamed";
  EXPECT_FALSE(holder->hold(fs::join(tmp.path(), "missing.exe")));
}

// Wine has no signed files and no subject interface for scripts: what it shows is that an unsigned
// script and an unsigned program both have no signer, so setup hands over to neither.
TEST(HeldFiles, UnsignedFilesHaveNoSigner) {
  qva::testing::TempDir tmp;
  const std::string script = fs::join(tmp.path(), "SETUP-HERE.ps1");
  ASSERT_TRUE(fs::writeFile(script, "Write-Host 'planted'\r\n"));
  auto holder = newWindowsFileHolder();
  auto self = fs::exePath();
  ASSERT_TRUE(self);
  for (const std::string& path : {script, *self}) {
    SCOPED_TRACE(path);
    auto held = holder->hold(path);
    ASSERT_TRUE(held) << held.error().message();
    auto signer = (*held)->verifiedSigner();
    ASSERT_FALSE(signer);
    std::printf("measured: %s\n", signer.error().message().c_str());
  }
}

std::vector<std::wstring> pendingRenames() {
  std::vector<std::wstring> items;
  wchar_t buf[32768];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                   L"PendingFileRenameOperations", RRF_RT_REG_MULTI_SZ | RRF_NOEXPAND, nullptr, buf, &size) != ERROR_SUCCESS)
    return items;
  const std::size_t n = size / sizeof(wchar_t);
  for (std::size_t at = 0; at < n;) {
    std::wstring item(buf + at);
    at += item.size() + 1;
    items.push_back(item);
  }
  return items;
}

bool pendingNames(const std::string& path) {
  const std::wstring want = widen(path);
  for (const auto& item : pendingRenames())
    if (item.size() >= want.size() && _wcsicmp(item.c_str() + item.size() - want.size(), want.c_str()) == 0) return true;
  return false;
}

TEST(RestartDeletion, MarkedAndTakenBackOneByOne) {
  qva::testing::TempDir tmp;
  const std::string dir = fs::join(tmp.path(), "Quelmar Veraduz Azirer");
  const std::string exe = fs::join(dir, "quelmar-veraduz-azirer.exe");
  ASSERT_TRUE(fs::makeDirs(dir));
  ASSERT_TRUE(fs::writeFile(exe, "MZ"));
  auto procs = newWindowsProcesses(uniqueName("QvaRestartTest"));
  ASSERT_TRUE(procs->deleteAtReboot(exe));
  ASSERT_TRUE(procs->deleteAtReboot(dir));
  EXPECT_TRUE(pendingNames(exe));
  EXPECT_TRUE(pendingNames(dir));

  auto kept = procs->keepAtReboot(exe);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_FALSE(pendingNames(exe));
  EXPECT_TRUE(pendingNames(dir)) << "only the one asked for is taken back";
  ASSERT_TRUE(procs->keepAtReboot(dir));
  EXPECT_FALSE(pendingNames(dir));
  EXPECT_TRUE(procs->keepAtReboot(dir)) << "nothing marked is success";
  EXPECT_TRUE(fs::exists(exe));
}

}  // namespace
}  // namespace qva::setup
