/*
 * Takes the single-agent claim as an exclusive lock on a host.lock file, which the kernel drops
 * when the process ends, so a leftover file blocks nobody.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "agent/singleinstance.h"
#include "base/fs.h"
#include "base/logger.h"
#include "base/standins.h"
#include "base/system.h"

namespace qva {

InstanceClaim claimHostInstance() {
  auto dir = standInDir();
  if (!dir) {
    log::printf("host: could not claim the single-instance lock: {}", dir.error().message());
    return InstanceClaim::claimed;
  }
  const std::string path = fs::join(*dir, "host.lock");
  // O_CLOEXEC matters because a flock belongs to the open file: a program started by the agent
  // would otherwise inherit it and could keep the lock after the agent ended.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::printf("host: could not claim the single-instance lock: {}", wrap(lastSystemError(), "open " + path).message());
    return InstanceClaim::claimed;
  }
  // LOCK_NB turns a held lock into an immediate EWOULDBLOCK instead of a wait.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      ::close(fd);
      return InstanceClaim::refused;
    }
    log::printf("host: could not claim the single-instance lock: {}", wrap(lastSystemError(), "lock " + path).message());
    ::close(fd);
  }
  return InstanceClaim::claimed;  // fd stays open: the lock lasts until the process ends
}

}  // namespace qva
