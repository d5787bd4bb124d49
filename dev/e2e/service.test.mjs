// The service keeps an agent that a browser viewer reaches (the Linux build): `--service` in the
// foreground launches the agent as a child process, the viewer opens its four channels through the
// development gateway, and SIGTERM ends the service with the agent. Runs only in a loopback-only network
// namespace (tools/netns-run).
//   QVA_E2E_EXE=... node --test service.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startGateway } from '../gateway/gateway.js';
import { launchBrowser, loopbackOnly, openViewer } from '../gateway/testing/browser.js';
import { certs } from '../gateway/testing/clients.js';
import { Agent, EXE, PATIENCE_MS, WINE } from './program.mjs';

assert.ok(EXE, 'QVA_E2E_EXE names the program');
assert.ok(!WINE, 'the Linux build: dev/e2e/service_wine_test.py runs the Windows service');
assert.ok(loopbackOnly(), 'run this in a loopback-only network namespace (tools/netns-run)');

let gw;
let browser;
let root;
let program; // the folder, config and stand-ins, as for an agent
let practiceId;
let service;
let exited;

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'qva service e2e '));
  gw = await startGateway({ certs: certs().dir, port: 0 });
  practiceId = gw.dir.practices.values().next().value.id;
  program = new Agent(root, gw, practiceId, gw.addHost(practiceId).token);
  const [file, args] = program.command(['--service', '--config', program.config]);
  service = spawn(file, args, { env: program.env(), stdio: ['ignore', 'ignore', 'ignore'], detached: true });
  exited = new Promise((resolve) => service.on('exit', (code) => resolve(code)));
  browser = await launchBrowser({ serverCert: fs.readFileSync(path.join(certs().dir, 'server.pem'), 'utf8') });
});

after(async () => {
  if (service && service.exitCode === null) process.kill(-service.pid, 'SIGKILL');
  await browser?.close();
  await gw?.close();
  fs.rmSync(root, { recursive: true, force: true });
});

function serviceLines() {
  const log = path.join(program.dir, 'logs', 'service.log');
  return fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : [];
}

test('a viewer reaches the agent the service launched, and SIGTERM ends both', { timeout: 120000 }, async () => {
  await gw.waitFor('host-connected', { timeoutMs: PATIENCE_MS });
  const started = serviceLines().map((l) => /service: agent started \(pid (\d+),/.exec(l)).find(Boolean);
  assert.ok(started, serviceLines().join('\n'));
  const agentPid = Number(started[1]);

  const token = [...gw.dir.viewers.values()].find((v) => !v.identity.staff).token;
  const viewer = await openViewer(browser, gw, { token, practice: practiceId });
  const open = await viewer.waitFor((s) => s.connection === 'connected' && s.channels.length === 4
    && s.channels.every((c) => c.state === 'open'), null, PATIENCE_MS);
  assert.deepEqual(open.channels.map((c) => c.label), ['input', 'control', 'screen', 'files']);
  const first = await viewer.waitFor((s) => s.control.length > 0);
  assert.equal(first.control[0].t, 'displays');

  process.kill(service.pid, 'SIGTERM');
  assert.equal(await Promise.race([exited, new Promise((r) => setTimeout(() => r('timeout'), PATIENCE_MS))]), 0);
  assert.equal(serviceLines().at(-1).replace(/^.*quelmar-veraduz-azirer: /, ''), 'service: stopping');
  assert.throws(() => process.kill(agentPid, 0), { code: 'ESRCH' }, 'the agent was left behind');
  await viewer.close();
});
