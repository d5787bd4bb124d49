// What the measuring scripts share: their set-up (a gateway, the program under test of
// ../e2e/program.mjs, a viewer token and a browser) and the arithmetic of their reports.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startGateway } from '../gateway/gateway.js';
import { launchBrowser } from '../gateway/testing/browser.js';
import { certs } from '../gateway/testing/clients.js';
import { Agent, WINE, endWineServer, freshWineServer, trustCA } from '../e2e/program.mjs';

// What a measuring script runs against: a gateway, the program (not yet started) of one of its
// practices with a viewer token of that practice, and a browser, in a fresh folder named after `name`.
// close() ends them all and removes the folder. `gateway`: more options for the gateway.
export async function measuringRun(name, gateway = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `qva ${name} `));
  const gw = await startGateway({ certs: certs().dir, port: 0, ...gateway });
  const practiceId = gw.dir.practices.values().next().value.id;
  const viewerToken = [...gw.dir.viewers.values()].find((v) => v.identity.staff === false).token;
  freshWineServer();
  if (WINE) trustCA('add');
  const agent = new Agent(root, gw, practiceId, gw.addHost(practiceId).token);
  const browser = await launchBrowser({ serverCert: fs.readFileSync(path.join(certs().dir, 'server.pem'), 'utf8') });
  return {
    root, gw, practiceId, viewerToken, agent, browser,
    async close() {
      await browser.close();
      await agent.stop();
      if (WINE) trustCA('remove');
      endWineServer();
      await gw.close();
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// A process's CPU time so far, user and system, in seconds (Linux: /proc/PID/stat, in USER_HZ ticks).
export function cpuSeconds(pid) {
  const TICKS = 100;
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS; // utime, stime
}

// The agent's resident size in MiB: the program itself, or under Wine the Wine process running it.
export function residentMiB(agent) {
  const rss = (pid) => {
    const m = /^VmRSS:\s+(\d+) kB$/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) / 1024 : 0;
  };
  if (!WINE) return rss(agent.proc.pid);
  const name = path.basename(agent.exe);
  let best = 0;
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (cmd.includes(name) && !cmd.includes('wine-run') && !cmd.includes('xvfb-run')) best = Math.max(best, rss(pid));
    } catch {
      // gone
    }
  }
  return best;
}

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}
