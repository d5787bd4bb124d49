import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { GATEWAY_DIR, certs, post, tempDir } from '../testing/clients.js';

const SCRIPT = path.join(GATEWAY_DIR, 'gateway.js');

// Starts the command line gateway and waits until it has written its info file.
function run(t, args) {
  const child = spawn(process.execPath, [SCRIPT, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { text: '' };
  child.stdout.on('data', (d) => { out.text += d; });
  child.stderr.on('data', (d) => { out.text += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  t.after(() => { if (child.exitCode === null) child.kill('SIGKILL'); });
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`gateway did not start: ${out.text}`)), 10000);
    child.stdout.on('data', () => {
      if (out.text.includes('credentials and admin token in')) {
        clearTimeout(timer);
        resolve();
      }
    });
    exited.then((code) => { clearTimeout(timer); reject(new Error(`gateway exited with ${code}: ${out.text}`)); });
  });
  return { child, out, exited, ready };
}

async function stop(g) {
  g.child.kill('SIGTERM');
  return g.exited;
}

describe('command line', () => {
  it('serves with a config, keeps enrolled computers in the state file and logs no secrets', async (t) => {
    const dir = tempDir(t);
    const info = path.join(dir, 'info.json');
    const state = path.join(dir, 'state', 'gateway-state.json');
    const config = path.join(dir, 'config.json');
    fs.writeFileSync(config, JSON.stringify({
      practices: [{ id: 'practice-cli', officeNo: '77', name: 'CLI Practice' }],
      enrollCodes: [{ code: 'KVRA-CLIX-7777', practiceId: 'practice-cli' }],
      heartbeatPath: '/hb/cli',
    }));
    const args = ['--certs', certs().dir, '--port', '0', '--info', info, '--state', state, '--config', config];

    const first = run(t, args);
    await first.ready;
    assert.equal(fs.statSync(info).mode & 0o777, 0o600);
    const details = JSON.parse(fs.readFileSync(info, 'utf8'));
    const gw = { url: details.url, port: Number(new URL(details.url).port) };
    assert.equal(details.caFile, path.join(certs().dir, 'ca.pem'));
    assert.equal(details.heartbeatUrl, `${details.url}/hb/cli`);
    assert.deepEqual(details.enrollCodes, [{ code: 'KVRA-CLIX-7777', practiceId: 'practice-cli', uses: null }]);
    assert.equal(details.technicians.length, 2, 'default technicians with random passwords');
    assert.ok(details.technicians[1].secondFactor.match(/^\d{6}$/));

    const enrolled = await post(gw, '/agent/enroll', { agentVersion: '0.3.21', code: 'CLIX-7777', hostname: 'cli-pc' });
    assert.equal(enrolled.status, 200);
    const { token } = enrolled.json;
    const login = await post(gw, '/agent/tech-login', { password: details.technicians[0].password });
    assert.equal(login.status, 200);
    const hb = await post(gw, '/hb/cli', { practiceId: 'practice-cli' }, { token });
    assert.equal(hb.status, 204);
    const stateText = fs.readFileSync(state, 'utf8');
    assert.equal(fs.statSync(state).mode & 0o777, 0o600);
    assert.ok(!stateText.includes(token), 'the state file keeps no token');
    assert.equal(JSON.parse(stateText).computers[0].hostname, 'cli-pc');

    assert.equal(await stop(first), 0);
    assert.match(first.out.text, /SIGTERM, stopping/);
    const secrets = [
      token, details.adminToken, 'CLIX-7777', login.json.installTicket,
      ...details.technicians.flatMap((x) => [x.password, x.secondFactor].filter(Boolean)),
      ...details.viewers.map((v) => v.token),
    ];
    for (const s of secrets) assert.ok(!first.out.text.includes(s), 'a secret reached the log');

    // A restart with the same state file still knows the computer.
    const second = run(t, args);
    await second.ready;
    const again = JSON.parse(fs.readFileSync(info, 'utf8'));
    const gw2 = { url: again.url, port: Number(new URL(again.url).port) };
    const ticket = await post(gw2, '/signal/ticket', { practiceId: 'practice-cli', role: 'host' }, { token });
    assert.equal(ticket.status, 200);
    assert.notEqual(again.adminToken, details.adminToken, 'a new admin token each start');
    assert.equal(await stop(second), 0);
  });

  it('refuses bad arguments and configurations', (t) => {
    const dir = tempDir(t);
    const badConfig = path.join(dir, 'bad.json');
    fs.writeFileSync(badConfig, JSON.stringify({ practises: [] }));
    const badValue = path.join(dir, 'bad-value.json');
    fs.writeFileSync(badValue, JSON.stringify({ ticketTtlMs: '2 minutes' }));
    const badState = path.join(dir, 'bad-state.json');
    fs.writeFileSync(badState, '{"computers": [');
    const cases = [
      { args: [], status: 2, text: /--certs is required/ },
      { args: ['--certs', certs().dir, '--bogus'], status: 2, text: /Unknown option/ },
      { args: ['--certs', certs().dir, '--port', '0', '--config', badConfig], status: 1, text: /unknown key "practises"/ },
      { args: ['--certs', certs().dir, '--port', '0', '--config', badValue], status: 1, text: /ticketTtlMs must be a whole number/ },
      { args: ['--certs', certs().dir, '--port', '0', '--state', badState], status: 1, text: /state file .*bad-state\.json/ },
      { args: ['--certs', certs().dir, '--port', 'x'], status: 1, text: /port must be a whole number/ },
      { args: ['--certs', certs().dir, '--port', '0', '--host', '0.0.0.0'], status: 1, text: /host must be localhost/ },
      { args: ['--certs', path.join(dir, 'none'), '--port', '0'], status: 1, text: /make-cert\.sh/ },
      { args: ['--help'], status: 0, text: /usage: node gateway\.js/ },
    ];
    for (const c of cases) {
      const r = spawnSync(process.execPath, [SCRIPT, ...c.args], { encoding: 'utf8', timeout: 10000 });
      assert.equal(r.status, c.status, `${c.args.join(' ')}: ${r.stderr}`);
      assert.match(r.stdout + r.stderr, c.text, c.args.join(' '));
    }
  });
});
