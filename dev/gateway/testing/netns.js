// Loopback-only network namespaces for tests that run browsers or WebRTC: inside one, nothing but
// 127.0.0.1 and ::1 can be reached, so ICE gathers and checks only those.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
// A shared wrapper that tools may provide; used instead of unshare when it exists.
export const NETNS_RUN = path.join(REPO, 'tools', 'netns-run');

// Whether every network interface this process sees is a loopback one.
export function loopbackOnly() {
  return Object.values(os.networkInterfaces()).every((addrs) => addrs.every((a) => a.internal));
}

// [file, args] that run `command` (an array) in a new loopback-only network namespace.
export function netnsCommand(command) {
  if (fs.existsSync(NETNS_RUN)) return [NETNS_RUN, command];
  const inner = ['sh', '-c', 'ip link set lo up && exec "$@"', 'sh', ...command];
  // root needs no user namespace; anyone else maps themselves to root inside one
  const userns = process.getuid && process.getuid() !== 0 ? ['--user', '--map-root-user'] : [];
  return ['unshare', [...userns, '--net', ...inner]];
}
