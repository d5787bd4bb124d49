// The service keeps an agent that a browser viewer reaches (the Linux build): `--service` in the
// foreground launches the agent as a child process, the viewer opens its four channels through the
// development gateway, and SIGTERM ends the service with the agent; and the agent it starts on the logon
// desktop of a locked computer shares no clipboard and makes no tray. Runs only in a loopback-only
// network namespace (tools/netns-run).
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
import { Agent, EXE, PATIENCE_MS, WINE, until } from './program.mjs';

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
let locked; // the second test's service

// `--service` in the foreground for one program folder, in a process group of its own.
function startService(prog) {
  const [file, args] = prog.command(['--service', '--config', prog.config]);
  const proc = spawn(file, args, { env: prog.env(), stdio: ['ignore', 'ignore', 'ignore'], detached: true });
  return { proc, exited: new Promise((resolve) => proc.on('exit', (code) => resolve(code))) };
}

async function stopService({ proc, exited: done }) {
  if (proc.exitCode !== null) return proc.exitCode;
  process.kill(proc.pid, 'SIGTERM');
  return Promise.race([done, new Promise((r) => setTimeout(() => r('timeout'), PATIENCE_MS))]);
}

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'qva service e2e '));
  gw = await startGateway({ certs: certs().dir, port: 0 });
  practiceId = gw.dir.practices.values().next().value.id;
  program = new Agent(root, gw, practiceId, gw.addHost(practiceId).token);
  ({ proc: service, exited } = startService(program));
  browser = await launchBrowser({ serverCert: fs.readFileSync(path.join(certs().dir, 'server.pem'), 'utf8') });
});

after(async () => {
  for (const s of [service, locked?.proc]) if (s && s.exitCode === null) process.kill(-s.pid, 'SIGKILL');
  await browser?.close();
  await gw?.close();
  fs.rmSync(root, { recursive: true, force: true });
});

function serviceLines(prog = program) {
  const log = path.join(prog.dir, 'logs', 'service.log');
  return fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : [];
}

function hostLines(prog) {
  const log = path.join(prog.dir, 'logs', 'host.log');
  return fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : [];
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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

// The locked computer: somebody is signed in, and the last agent recorded that the logon desktop is in
// front. The service starts the next agent on winsta0\Winlogon without --prelogon; on the logon
// desktop it still shares no clipboard, in either direction, and makes no tray.
test('the agent on the logon desktop of a signed-in computer shares no clipboard and has no tray', { timeout: 120000 }, async () => {
  const host = gw.addHost(practiceId);
  const prog = new Agent(path.join(root, 'locked'), gw, practiceId, host.token);
  fs.writeFileSync(path.join(prog.standIns, 'input-desktop-name'), 'Winlogon');
  fs.mkdirSync(path.join(prog.dir, 'state'));
  fs.writeFileSync(path.join(prog.dir, 'state', 'input-desktop'), 'Winlogon');
  fs.writeFileSync(path.join(prog.standIns, 'clipboard'), 'on the office before');
  locked = startService(prog);

  const started = await until('the agent started', () => serviceLines(prog).map((l) => /service: agent started \(pid \d+, session 1, prelogon=(\w+)\)/.exec(l)).find(Boolean));
  assert.equal(started[1], 'false', serviceLines(prog).join('\n'));
  await until('the agent watching the logon desktop', () => hostLines(prog).find((l) => l.endsWith('agent: watching the input desktop; ours is "winsta0\\\\Winlogon"')));

  const token = [...gw.dir.viewers.values()].find((v) => !v.identity.staff).token;
  const viewer = await openViewer(browser, gw, { token, practice: practiceId, computer: host.computer.id });
  await viewer.waitFor((s) => s.connection === 'connected' && s.channels.length === 4
    && s.channels.every((c) => c.state === 'open'), null, PATIENCE_MS);
  const first = await viewer.waitFor((s) => s.control.length > 0);
  assert.equal(first.control[0].t, 'displays');

  // The viewer's text, sent as a viewer that does not wait for clip-ready would, stays off the office
  // clipboard; the office's new text does not reach the viewer.
  await viewer.page.evaluate((m) => window.viewerTest.sendInputUntracked(m), [{ t: 'clip', id: 1, i: 0, n: 1, s: 'from the viewer' }]);
  fs.writeFileSync(path.join(prog.standIns, 'clipboard'), 'copied on the office');
  // Several rounds of the clipboard watcher's 400 ms look.
  await sleep(2000);
  const settled = await viewer.waitFor(() => true);
  assert.equal(fs.readFileSync(path.join(prog.standIns, 'clipboard'), 'utf8'), 'copied on the office');
  assert.ok(!settled.control.some((m) => m.t === 'clip-ready' || m.t === 'clip'), JSON.stringify(settled.control.map((m) => m.t)));
  assert.equal(settled.clipboard.ready, false);
  assert.deepEqual(settled.clipboard.received, []);
  assert.ok(!fs.existsSync(path.join(prog.standIns, 'tray')), 'a tray on the logon desktop');
  assert.deepEqual(hostLines(prog).filter((l) => / tray: /.test(l)), []);

  assert.equal(await stopService(locked), 0);
  await viewer.close();
});
