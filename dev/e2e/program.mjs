// The program under test for end-to-end scripts: the Linux build, or the Windows exe under Wine,
// copied into a folder of its own and run with a plain development token against a gateway. How it is
// copied and run (natively or under Wine, in the test environment) is e2e_support.py's, which the
// Python tests share: this file runs it as a command.
//   QVA_E2E_EXE=path [QVA_E2E_WINE=tools/wine-run QVA_E2E_PREFIX=dir QVA_E2E_TRUST_CA=exe]
//   [QVA_E2E_PYTHON=python3] [QVA_E2E_NETNS=name: run the program in that network namespace, as the
//   network lab's office; under Wine with a copy of the prefix whose server starts there]
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { certs } from '../gateway/testing/clients.js';

export const EXE = process.env.QVA_E2E_EXE;
export const WINE = process.env.QVA_E2E_WINE;
// In a network namespace of its own, Wine's prefix becomes a private copy (freshWineServer).
export let PREFIX = process.env.QVA_E2E_PREFIX;
const TRUST_CA = process.env.QVA_E2E_TRUST_CA;
export const PATIENCE_MS = WINE ? 60000 : 20000;
// e2e_support.py is started without site packages (-S): it needs the standard library alone, and
// starts faster so.
const PYTHON = process.env.QVA_E2E_PYTHON || 'python3';
const NETNS = process.env.QVA_E2E_NETNS ?? process.env.QVA_LAB_OFFICE_NS; // in the network lab: its office
const SUPPORT = path.join(path.dirname(fileURLToPath(import.meta.url)), 'e2e_support.py');
const LINE = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} quelmar-veraduz-azirer: (.*)$/;

export const native = (p) => (WINE ? `Z:${p.replaceAll('/', '\\')}` : p);

// [file, args] that run `exe` (the program, a helper such as qva-desk-tool, or a Wine tool such as reg)
// natively or under Wine, with the stand-ins folder if given; for spawn and execFileSync.
export function programCommand(exe, args, standIns) {
  const wine = WINE ? ['--wine', WINE, '--prefix', PREFIX] : [];
  const dev = standIns ? ['--stand-ins', standIns] : [];
  const command = [PYTHON, '-S', SUPPORT, 'run', ...wine, ...dev, '--', exe, ...args];
  return NETNS ? ['ip', ['netns', 'exec', NETNS, ...command]] : [command[0], command.slice(1)];
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

export async function until(what, fn, ms = PATIENCE_MS) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`no ${what} within ${ms} ms`);
    await sleep(50);
  }
}

// The program, copied into a folder of its own, run with a plain development token.
export class Agent {
  // settings: extra config.json keys, such as askPermission.
  constructor(root, gw, practiceId, token, settings = {}) {
    this.root = root;
    this.dir = path.join(root, 'program with blanks');
    this.exe = execFileSync(PYTHON, ['-S', SUPPORT, 'copy', EXE, this.dir], { encoding: 'utf8' }).trim();
    this.standIns = path.join(root, 'stand-ins');
    fs.mkdirSync(this.standIns);
    fs.writeFileSync(path.join(this.standIns, 'displays'), '1920x1080+0+0 1280x1024+1920+0\n');
    this.config = path.join(root, 'config.json');
    fs.writeFileSync(this.config, JSON.stringify({
      gateway: gw.gatewayHost, serverPort: 0, practiceId, token, tokenEnc: '', heartbeatUrl: '', ...settings,
    }));
    this.stderr = '';
  }

  // What command() adds to: the development CA for Go on Linux (the rest is e2e_support.py's).
  env() {
    const env = { ...process.env };
    if (!WINE) {
      env.SSL_CERT_FILE = path.join(certs().dir, 'ca.pem');
      env.SSL_CERT_DIR = certs().dir;
    }
    return env;
  }

  command(args) {
    return programCommand(this.exe, args, this.standIns);
  }

  start() {
    const [file, args] = this.command(['--config', native(this.config), '--desktop', 'Default']);
    this.proc = spawn(file, args, { env: this.env(), stdio: ['ignore', 'ignore', 'pipe'], detached: true });
    this.proc.stderr.setEncoding('utf8');
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code) => resolve(code)));
  }

  lines() {
    return this.stderr.split('\n').filter(Boolean).map((l) => {
      const m = LINE.exec(l);
      return m ? m[1] : `(not a log line) ${l}`;
    });
  }

  waitForLine(pred, ms) {
    const test = typeof pred === 'string' ? (l) => l === pred : pred;
    return until(`agent log line ${pred}`, () => this.lines().find(test), ms).catch((err) => {
      err.message += `\nagent log:\n${this.lines().join('\n')}`;
      throw err;
    });
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return this.proc?.exitCode;
    process.kill(-this.proc.pid, 'SIGINT');
    const code = await Promise.race([this.exited, sleep(PATIENCE_MS).then(() => 'timeout')]);
    if (code === 'timeout') {
      process.kill(-this.proc.pid, 'SIGKILL');
      return 'killed';
    }
    return code;
  }
}

export function trustCA(action) {
  execFileSync(...programCommand(TRUST_CA, [action, native(path.join(certs().dir, 'ca.pem'))]), { stdio: 'pipe' });
}

// Under Wine, sockets belong to the prefix's wineserver, and it lives on after its last program for a
// while, in the network namespace it started in. A test with a gateway of its own in a fresh namespace
// first ends any such server, so that the next Wine program starts one here.
// With QVA_E2E_NETNS (or in the network lab) the programs run in another namespace than this script,
// whose server must start there: they get a copy of the prefix, its server started inside that
// namespace, and an X server of their own there when QVA_WINE_DISPLAY=1 and no DISPLAY is given.
// endWineServer() (or this process's exit) ends them and removes the copy.
let namespaceWine = null;

export function freshWineServer() {
  if (!WINE) return;
  if (NETNS) {
    if (namespaceWine) return;
    const folder = fs.mkdtempSync(path.join(process.env.QVA_LAB_DIR ?? os.tmpdir(), 'qva-wine-'));
    const display = process.env.QVA_WINE_DISPLAY === '1' && !process.env.DISPLAY ? ['--display'] : [];
    let out;
    try {
      out = execFileSync(PYTHON, ['-S', SUPPORT, 'wine-server', 'start', '--netns', NETNS, '--wine', WINE,
        '--prefix', PREFIX ?? '', '--folder', folder, ...display], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
    } catch (err) {
      fs.rmSync(folder, { recursive: true, force: true });
      throw err;
    }
    namespaceWine = { folder, ...JSON.parse(out) };
    PREFIX = namespaceWine.prefix;
    if (namespaceWine.display) process.env.DISPLAY = namespaceWine.display;
    process.on('exit', endWineServer);
    return;
  }
  try {
    execFileSync('/usr/lib/wine/wineserver', ['-k'], { env: { ...process.env, WINEPREFIX: PREFIX }, stdio: 'ignore', timeout: 30000 });
  } catch {
    // none was running
  }
}

export function endWineServer() {
  if (!namespaceWine) return;
  const { prefix, xvfb, display, folder } = namespaceWine;
  namespaceWine = null;
  execFileSync(PYTHON, ['-S', SUPPORT, 'wine-server', 'stop', '--prefix', prefix, ...(xvfb ? ['--xvfb', String(xvfb)] : [])],
    { stdio: 'inherit' });
  fs.rmSync(folder, { recursive: true, force: true });
  if (display && process.env.DISPLAY === display) delete process.env.DISPLAY;
}
