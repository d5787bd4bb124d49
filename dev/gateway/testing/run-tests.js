#!/usr/bin/env node
// Runs every test of the gateway and the viewer page (`node --test`, plus any arguments given) inside
// a private network namespace with only the loopback interface, where the browser tests can run.
//   node testing/run-tests.js [node --test arguments...]
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { loopbackOnly, netnsCommand } from './netns.js';

const dir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const command = [process.execPath, '--test', ...process.argv.slice(2)];
const [file, args] = loopbackOnly() ? [command[0], command.slice(1)] : netnsCommand(command);
const r = spawnSync(file, args, { cwd: dir, stdio: 'inherit', env: { ...process.env, QVA_BROWSER_TESTS: 'required' } });
if (r.error) {
  console.error(`cannot run the tests in a loopback-only network namespace: ${r.error.message}`);
  process.exit(1);
}
process.exit(r.status ?? 1);
