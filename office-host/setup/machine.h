#pragma once
// What installation, uninstallation and the ask-permission switch take from Windows, behind a few small
// interfaces: the service manager, the uninstall entry, shortcut files, elevation, starting programs, and
// files held open with their signatures.
// The flows themselves (install.h, uninstall.h, askpermission.h) hold no Windows types; the Windows side is
// in machine_windows.cpp, and tests play these with fakes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/errors.h"

namespace qva::setup {

// Service states as the service manager reports them.
enum class ServiceState : std::uint32_t {
  stopped = 1,
  startPending = 2,
  stopPending = 3,
  running = 4,
  continuePending = 5,
  pausePending = 6,
  paused = 7,
};

// ERROR_SERVICE_MARKED_FOR_DELETE: the old service is still going away while something holds it open.
inline constexpr std::uint32_t serviceMarkedForDeleteCode = 1072;

// What a new service is registered with; the fixed settings (own process, automatic start, error control
// ignore, LocalSystem, no dependencies, no group) are the implementation's.
struct ServiceSettings {
  std::string name;
  std::string displayName;
  std::string description;
  std::string commandLine;  // the image path, quoted already
};

// One service, open; its handle is closed when this goes.
class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  // Sends the stop control; whether it was taken is not reported.
  virtual void sendStop() = 0;
  virtual Result<ServiceState> query() = 0;
  virtual Result<void> markForDeletion() = 0;
  virtual Result<void> start() = 0;
};

// The local service manager, connected; closed when this goes.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Result<std::unique_ptr<ServiceHandle>> open(const std::string& name) = 0;
  virtual Result<std::unique_ptr<ServiceHandle>> create(const ServiceSettings& settings) = 0;
};

class Services {
 public:
  virtual ~Services() = default;
  virtual Result<std::unique_ptr<ServiceManager>> connect() = 0;
};

// A value of the uninstall entry: a string or a 32-bit number.
struct RegValue {
  std::string name;
  std::variant<std::string, std::uint32_t> data;
  bool operator==(const RegValue&) const = default;
};

// The Programs-and-Features entry under HKEY_LOCAL_MACHINE.
class UninstallEntry {
 public:
  virtual ~UninstallEntry() = default;
  // Creates or opens the key (its error returned) and writes the values in order, each write's error ignored.
  virtual Result<void> write(const std::vector<RegValue>& values) = 0;
  virtual Result<void> remove() = 0;
};

// A shell link file with the properties the Start menu shows.
struct Shortcut {
  std::string path;  // the .lnk file
  std::string target;
  std::string arguments;
  std::string workingDir;
  std::string iconPath;
  int iconIndex = 0;
  std::string description;
  int showCommand = 0;
  bool operator==(const Shortcut&) const = default;
};

class ShortcutMaker {
 public:
  virtual ~ShortcutMaker() = default;
  // Writes the file, replacing one that is there.
  virtual Result<void> make(const Shortcut& shortcut) = 0;
};

class Elevation {
 public:
  virtual ~Elevation() = default;
  // The process token is elevated.
  virtual bool isElevated() = 0;
  // Starts this executable again through the elevation prompt with args; whether the person accepts makes
  // no difference to the caller, which ends right after.
  virtual void relaunchElevatedWith(const std::string& args) = 0;
};

// The signer of a file whose Authenticode signature the system accepts (WinVerifyTrust): the signing
// certificate. Two files have one signer when the certificates are the same bytes.
struct Signer {
  std::string certificate;  // DER
  bool operator==(const Signer&) const = default;
};

// A file opened so that nobody can write to it, rename it or delete it while it is held: what setup
// reads or checks through it is what is there until it lets go.
class HeldFile {
 public:
  virtual ~HeldFile() = default;
  // The whole file, from its start, through the held handle; larger than maxBytes is an error.
  virtual Result<std::string> readAll(std::int64_t maxBytes) = 0;
  // The signer when the file carries a valid signature the system trusts; an error when it is unsigned
  // or its signature does not hold.
  virtual Result<Signer> verifiedSigner() = 0;
};

class FileHolder {
 public:
  virtual ~FileHolder() = default;
  virtual Result<std::unique_ptr<HeldFile>> hold(const std::string& path) = 0;
};

// While this lives, closing the console window or pressing Ctrl+C or Ctrl+Break runs its action before
// the process ends.
class ConsoleCloseWatch {
 public:
  virtual ~ConsoleCloseWatch() = default;
};

// Held while one setup or uninstallation runs on this computer.
class SetupLock {
 public:
  virtual ~SetupLock() = default;
};

class Processes {
 public:
  virtual ~Processes() = default;
  // Runs program (a full path) with args, each quoted, with a hidden window and no console, and waits;
  // returns its exit status.
  virtual Result<std::uint32_t> runHidden(const std::string& program, const std::vector<std::string>& args) = 0;
  // Runs program in this console with this process's standard streams, and waits; how it ended is ignored.
  virtual Result<void> runHere(const std::string& program, const std::vector<std::string>& args) = 0;
  // Starts program with a whole command line, detached with a hidden window (CREATE_NO_WINDOW |
  // DETACHED_PROCESS), in workingDir, and does not wait.
  virtual Result<void> startDetached(const std::string& program, const std::string& commandLine,
                                     const std::string& workingDir) = 0;
  // Marks a file or an empty folder for deletion at the next restart.
  virtual Result<void> deleteAtReboot(const std::string& path) = 0;
  // Takes back a deletion at the next restart that deleteAtReboot marked for path (an installation after
  // an uninstallation, before the restart); nothing marked is success.
  virtual Result<void> keepAtReboot(const std::string& path) = 0;
  // Runs action (on a thread of the system's) when the console is closed or Ctrl+C or Ctrl+Break is
  // pressed while the watch lives; the process ends after it.
  virtual Result<std::unique_ptr<ConsoleCloseWatch>> watchConsoleClose(std::function<void()> action) = 0;
  virtual std::uint32_t ownProcessId() = 0;
  // Moves this process's working folder (so it holds no folder that is to be removed).
  virtual void setWorkingDir(const std::string& dir) = 0;
  // One setup at a time: fails while another holds it.
  virtual Result<std::unique_ptr<SetupLock>> claimSetupLock() = 0;
};

// Folders of the machine that setup writes to or removes from.
struct MachineFolders {
  std::string installDir;      // Program Files\Quelmar Veraduz Azirer; the bare name when unknown
  std::string systemDir;       // System32: where cmd, taskkill, schtasks and ping are
  std::string powershell;      // powershell.exe by its full path
  std::string commonPrograms;  // the all-users Start-menu programs folder
  std::string publicDesktop;   // the all-users desktop
};

// All of the machine, as the flows take it.
struct Machine {
  Services& services;
  UninstallEntry& uninstallEntry;
  ShortcutMaker& shortcuts;
  Elevation& elevation;
  Processes& processes;
  FileHolder& files;
  MachineFolders folders;
};

#ifdef _WIN32
// This Windows computer. Folders come from the known folders (Program Files, System32, Common Programs,
// Public Desktop).
Machine& windowsMachine();
#endif

}  // namespace qva::setup
