import assert from 'node:assert/strict';
import http from 'node:http';
import { describe, it } from 'node:test';
import { GARBAGE_FRAMES } from '../gateway.js';
import { Faults } from '../lib/faults.js';
import {
  Client, admin, connectHost, connectViewer, getTicket, join, post, request, start,
} from '../testing/clients.js';

const heartbeat = { agentVersion: '0.3.21', desktopSession: true, exited: false, hostname: 'h', practiceId: 'practice-a', tunnel: { online: false } };

describe('HTTP faults', () => {
  it('answers a fixed status and body on the faulted path only', async (t) => {
    const gw = await start(t);
    const { token } = gw.addHost('practice-a');
    const cases = [
      { path: '/signal/ticket', body: { practiceId: 'practice-a', role: 'host' }, fault: { status: 401 }, text: '{"error":"injected fault"}', type: /^application\/json/ },
      { path: '/agent/heartbeat', body: heartbeat, fault: { status: 500, body: '  <html>down</html>\n', contentType: 'text/html' }, text: '  <html>down</html>\n', type: /^text\/html/ },
      { path: '/agent/enroll', body: { code: 'KVRA-AAAA-2345' }, fault: { status: 201, body: { practiceId: 'p', token: 't' } }, text: '{"practiceId":"p","token":"t"}', type: /^application\/json/ },
      { path: '/agent/tech-login', body: { password: 'x' }, fault: { status: 403, body: { error: 'Your account is locked.' } }, text: '{"error":"Your account is locked."}', type: /^application\/json/ },
      { path: '/agent/provision', body: {}, fault: { status: 502, body: 'Bad gateway' }, text: 'Bad gateway', type: /^text\/plain/ },
    ];
    for (const c of cases) {
      gw.faults.http(c.path, c.fault);
      const r = await post(gw, c.path, c.body, { token });
      assert.equal(r.status, c.fault.status, c.path);
      assert.equal(r.text, c.text, c.path);
      assert.match(r.headers['content-type'], c.type, c.path);
      // Other paths are untouched.
      assert.equal((await post(gw, '/agent/practice-name', { ticket: '', officeNo: '' })).status, 401);
      gw.faults.http(c.path, null);
      const normal = await post(gw, c.path, c.body, { token });
      assert.notEqual(normal.text, c.text, `${c.path} after clearing`);
    }
    assert.equal(gw.state.heartbeats.length, 1, 'a faulted heartbeat is not recorded as accepted');
    assert.equal(gw.state.requests.filter((r) => r.fault).length, cases.length);
  });

  it('applies a fault a given number of times', async (t) => {
    const gw = await start(t);
    const { token } = gw.addHost('practice-a');
    gw.faults.http('/signal/ticket', { status: 503, times: 2 });
    const statuses = [];
    for (let i = 0; i < 4; i++) statuses.push((await post(gw, '/signal/ticket', { practiceId: 'practice-a', role: 'host' }, { token })).status);
    assert.deepEqual(statuses, [503, 503, 200, 200]);
    assert.deepEqual(gw.faults.list().http, {});
  });

  it('delays answers, with or without a status', async (t) => {
    const gw = await start(t);
    const { token } = gw.addHost('practice-a');
    const cases = [
      { fault: { delayMs: 250 }, status: 200 },
      { fault: { delayMs: 250, status: 429 }, status: 429 },
    ];
    for (const c of cases) {
      gw.faults.http('/signal/ticket', c.fault);
      const t0 = Date.now();
      const r = await post(gw, '/signal/ticket', { practiceId: 'practice-a', role: 'host' }, { token });
      assert.ok(Date.now() - t0 >= 240, `${JSON.stringify(c.fault)} took ${Date.now() - t0} ms`);
      assert.equal(r.status, c.status);
    }
  });

  it('never answers a hanging path, and close() still ends', async (t) => {
    const gw = await start(t);
    const { token } = gw.addHost('practice-a');
    gw.faults.http('/agent/heartbeat', { hang: true });
    await assert.rejects(post(gw, '/agent/heartbeat', heartbeat, { token, timeoutMs: 300 }), /no answer within 300 ms/);
    assert.equal(gw.state.requests.at(-1).status, 'hang');
    const since = gw.seq;
    const pending = post(gw, '/agent/heartbeat', heartbeat, { token, timeoutMs: 5000 });
    await gw.waitFor((e) => e.kind === 'fault' && e.path === '/agent/heartbeat', { since });
    const t0 = Date.now();
    await gw.close();
    await assert.rejects(pending);
    assert.ok(Date.now() - t0 < 2000);
  });

  it('redirects to the plain-HTTP trap, which records whatever arrives there', async (t) => {
    const gw = await start(t);
    const { token } = gw.addHost('practice-a');
    const body = { practiceId: 'practice-a', role: 'host' };
    const cases = [{ fault: { redirect: true }, status: 307 }, { fault: { redirect: true, status: 308 }, status: 308 }];
    for (const c of cases) {
      gw.faults.http('/signal/ticket', { ...c.fault, times: 1 });
      // The test client never follows a redirect: nothing reaches the trap.
      const r = await post(gw, '/signal/ticket', body, { token });
      assert.equal(r.status, c.status);
      assert.equal(r.headers.location, `${gw.trapUrl}/signal/ticket`);
      assert.match(gw.trapUrl, /^http:\/\/127\.0\.0\.1:\d+$/);
      assert.equal(gw.state.requests.at(-1).status, c.status);
      assert.deepEqual(gw.state.trapped, []);
      assert.equal((await post(gw, '/signal/ticket', body, { token })).status, 200, 'one time only');
    }

    // A client that does follow it arrives in plain HTTP, and is recorded without its secrets.
    const text = JSON.stringify(body);
    const trapped = await new Promise((resolve, reject) => {
      const req = http.request(`${gw.trapUrl}/signal/ticket`, {
        method: 'POST', headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
      }, (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      });
      req.on('error', reject);
      req.end(text);
    });
    assert.equal(trapped, 404);
    const rec = await gw.waitFor('trap-request');
    assert.deepEqual([rec.method, rec.path, rec.hasAuthorization, rec.bodyBytes], ['POST', '/signal/ticket', true, text.length]);
    const listed = (await admin(gw, 'GET', '/trapped')).json;
    assert.equal(listed.length, 1);
    assert.equal(listed[0].path, '/signal/ticket');
    assert.ok(!JSON.stringify([listed, gw.state.events]).includes(token), 'the token is not recorded');
    assert.equal((await admin(gw, 'GET', `/trapped?since=${listed[0].seq}`)).json.length, 0);
  });

  it('faults the viewer page too', async (t) => {
    const gw = await start(t);
    gw.faults.http('/viewer/', { status: 404, body: 'gone' });
    assert.equal((await request(gw, 'GET', '/viewer/')).text, 'gone');
  });
});

describe('WebSocket upgrade faults', () => {
  it('refuses the host\'s upgrade with a status, then recovers', async (t) => {
    const gw = await start(t);
    const cases = [{ settings: {}, status: 503 }, { settings: { status: 403, body: 'no' }, status: 403 }];
    for (const c of cases) {
      gw.faults.upgrade({ ...c.settings, times: 1 });
      await assert.rejects(Client.open(gw.wsUrl), (err) => err.statusCode === c.status);
      const ok = await Client.open(gw.wsUrl);
      await ok.close();
    }
  });

  it('leaves viewers alone', async (t) => {
    const gw = await start(t);
    gw.faults.upgrade({});
    const v = await connectViewer(gw);
    assert.equal(v.welcome.type, 'welcome');
    await assert.rejects(Client.open(gw.wsUrl), (err) => err.statusCode === 503);
  });

  it('hangs or delays the upgrade', async (t) => {
    const gw = await start(t);
    gw.faults.upgrade({ hang: true, times: 1 });
    await assert.rejects(Client.open(gw.wsUrl, { handshakeTimeout: 300 }), /timed out/i);
    gw.faults.upgrade({ delayMs: 200, times: 1 });
    const t0 = Date.now();
    const c = await Client.open(gw.wsUrl);
    assert.ok(Date.now() - t0 >= 190);
    await c.close();
  });
});

describe('stalled host connections', () => {
  it('accepts the upgrade, then never reads, until the host\'s writes back up', async (t) => {
    const gw = await start(t);
    const { token } = gw.addHost('practice-a');
    const { ticket } = await getTicket(gw, token, 'practice-a');
    gw.faults.upgrade({ stall: true, times: 1 });
    const stalled = await Client.open(gw.wsUrl);
    await gw.waitFor('host-stalled');
    stalled.send({ ticket, type: 'hello' });
    // More than the loopback socket buffers on both sides hold (about 4 MB here).
    const chunk = 'x'.repeat(64 * 1024);
    for (let i = 0; i < 256; i++) stalled.send(chunk);
    await new Promise((r) => setTimeout(r, 500));
    assert.ok(stalled.ws.bufferedAmount > 0, 'the writes are blocked');
    assert.equal(gw.state.events.filter((e) => e.kind === 'host-hello').length, 0, 'the hello was never read');
    await stalled.quiet();
    stalled.ws.terminate();

    // The fault was for one connection: the next one is served.
    const host = await connectHost(gw, { practiceId: 'practice-a' });
    await host.close();
  });
});

describe('after-hello faults', () => {
  async function helloWith(gw) {
    const { computer, token } = gw.addHost('practice-a');
    const { ticket } = await getTicket(gw, token, 'practice-a');
    const client = await Client.open(gw.wsUrl);
    client.send({ ticket, type: 'hello' });
    client.computer = computer;
    client.token = token;
    return client;
  }

  it('drops the host right after hello', async (t) => {
    const gw = await start(t);
    const cases = [
      { settings: { action: 'close' }, code: 4000 },
      { settings: { action: 'close', closeCode: 1000 }, code: 1000 },
      { settings: { action: 'terminate' }, code: 1006 },
    ];
    for (const c of cases) {
      gw.faults.afterHello({ ...c.settings, times: 1 });
      const host = await helloWith(gw);
      assert.equal((await host.closed).code, c.code, JSON.stringify(c.settings));
      assert.equal(host.queue.length, 0, 'nothing was sent before the drop');
      assert.equal(gw.snapshot().hosts.length, 0);
    }
    const ok = await helloWith(gw);
    assert.deepEqual(await ok.next(), { type: 'ready' });
  });

  it('sends garbage, then carries on as normal', async (t) => {
    const gw = await start(t);
    gw.faults.afterHello({ action: 'garbage' });
    const host = await helloWith(gw);
    for (const frame of GARBAGE_FRAMES) {
      const got = await host.next();
      if (Buffer.isBuffer(frame)) assert.deepEqual(got.binary, frame);
      else {
        let parsed;
        try { parsed = JSON.parse(frame); } catch { parsed = { text: frame }; }
        assert.deepEqual(got, parsed);
      }
    }
    assert.deepEqual(await host.next(), { type: 'ready' });
    const v = await connectViewer(gw);
    await join(v, host);
  });

  it('sends chosen messages, with or without ready', async (t) => {
    const gw = await start(t);
    const cases = [
      { settings: { action: 'messages', messages: ['{"type":"client-joined","peerId":7}', { type: 'client-left' }] }, expect: [{ type: 'client-joined', peerId: 7 }, { type: 'client-left' }, { type: 'ready' }] },
      { settings: { action: 'messages', messages: ['x'], noReady: true }, expect: [{ text: 'x' }] },
      { settings: { noReady: true }, expect: [] },
    ];
    for (const c of cases) {
      gw.faults.afterHello({ ...c.settings, times: 1 });
      const host = await helloWith(gw);
      for (const m of c.expect) assert.deepEqual(await host.next(), m);
      await host.quiet();
    }
  });

  it('lets tests drop or message a live host', async (t) => {
    const gw = await start(t);
    const a = await connectHost(gw, { practiceId: 'practice-a' });
    const b = await connectHost(gw, { practiceId: 'practice-b' });
    assert.equal(gw.sendToHost({ practiceId: 'practice-a' }, '{"type":"ready","again":true}'), 1);
    assert.deepEqual(await a.next(), { type: 'ready', again: true });
    assert.equal(gw.dropHost({ computerId: b.computer.id }, 'terminate'), 1);
    assert.equal((await b.closed).code, 1006);
    await a.quiet();
    assert.equal(gw.dropHost({ practiceId: 'practice-a' }), 1);
    assert.equal((await a.closed).code, 4000);
  });
});

describe('fault descriptions', () => {
  it('rejects malformed faults and keeps the earlier ones', () => {
    const f = new Faults();
    f.set({ http: { '/signal/ticket': { status: 500 } } });
    const bad = [
      { http: { '/x': {} } },
      { http: { '/x': { status: 99 } } },
      { http: { '/x': { status: 500.5 } } },
      { http: { '/x': { delayMs: -1 } } },
      { http: { '/x': { hang: 'yes' } } },
      { http: { '/x': { status: 500, times: 0 } } },
      { http: { x: { status: 500 } } },
      { http: { '/_admin/state': { status: 500 } } },
      { http: { '/ok': { status: 500 } }, upgrade: { status: 101 } },
      { http: { '/x': { redirect: true, status: 500 } } },
      { http: { '/x': { redirect: 'yes' } } },
      { http: { '/x': { redirect: true, hang: true } } },
      { upgrade: { redirect: true } },
      { upgrade: { stall: 'yes' } },
      { upgrade: { stall: true, status: 503 } },
      { upgrade: { stall: true, hang: true } },
      { afterHello: { action: 'explode' } },
      { afterHello: { action: 'messages' } },
      { afterHello: { action: 'close', closeCode: 1006 } },
      { sometimes: {} },
      [],
    ];
    for (const b of bad) assert.throws(() => f.set(b), TypeError, JSON.stringify(b));
    assert.deepEqual(f.list(), { http: { '/signal/ticket': { status: 500 } }, upgrade: null, afterHello: null });
  });
});

describe('admin API', () => {
  it('needs the admin token', async (t) => {
    const gw = await start(t);
    const { token } = gw.addHost('practice-a');
    for (const bad of [undefined, '', token, `${gw.adminToken}x`]) {
      const r = await request(gw, 'GET', '/_admin/state', { token: bad });
      assert.equal(r.status, 401, String(bad));
    }
    assert.equal((await admin(gw, 'GET', '/state')).status, 200);
  });

  it('switches faults over HTTP', async (t) => {
    const gw = await start(t);
    const { token } = gw.addHost('practice-a');
    const put = await admin(gw, 'PUT', '/faults', { http: { '/agent/heartbeat': { status: 401, times: 1 } }, afterHello: { action: 'close' } });
    assert.equal(put.status, 200);
    assert.deepEqual(put.json.http['/agent/heartbeat'], { status: 401, times: 1 });
    assert.deepEqual((await admin(gw, 'GET', '/faults')).json, put.json);
    assert.equal((await post(gw, '/agent/heartbeat', heartbeat, { token })).status, 401);
    assert.equal((await post(gw, '/agent/heartbeat', heartbeat, { token })).status, 204);

    const bad = await admin(gw, 'PUT', '/faults', { upgrade: { status: 'soon' } });
    assert.equal(bad.status, 400);
    assert.equal((await admin(gw, 'GET', '/faults')).json.afterHello.action, 'close');

    const cleared = await admin(gw, 'DELETE', '/faults');
    assert.deepEqual(cleared.json, { http: {}, upgrade: null, afterHello: null });
  });

  it('adds hosts and viewers, reads records and steers live hosts', async (t) => {
    const gw = await start(t);
    const added = (await admin(gw, 'POST', '/hosts', { practiceId: 'practice-a', hostname: 'ADMIN-PC' })).json;
    assert.match(added.token, /^[A-Za-z0-9_-]{43}$/);
    const viewer = (await admin(gw, 'POST', '/viewers', { who: 'Added', viewer: 'added-1', staff: false })).json;
    const { token: viewerToken, ...identity } = viewer;
    assert.match(viewerToken, /^[A-Za-z0-9_-]{32}$/);
    assert.deepEqual(identity, { staff: false, viewer: 'added-1', who: 'Added' });
    assert.equal((await admin(gw, 'POST', '/viewers', { staff: 'maybe' })).status, 400);
    const code = (await admin(gw, 'POST', '/enroll-codes', { practiceId: 'practice-b' })).json;
    assert.equal((await post(gw, '/agent/enroll', { code: code.code })).json.practiceId, 'practice-b');

    const host = await connectHost(gw, { computer: gw.dir.computers.get(added.computerId), token: added.token });
    const v = await connectViewer(gw, viewer.token);
    const { peerId } = await join(v, host);
    await post(gw, '/agent/heartbeat', { ...heartbeat, tunnel: { online: true } }, { token: added.token });

    const state = (await admin(gw, 'GET', '/state')).json;
    assert.deepEqual(state.peers, [{ peerId, computerId: added.computerId, practiceId: 'practice-a', staff: false, viewer: 'added-1', who: 'Added' }]);
    assert.equal(state.hosts[0].hostname, 'ADMIN-PC');
    assert.ok(state.computers.every((c) => !('tokenDigest' in c)));

    const hbs = (await admin(gw, 'GET', '/heartbeats')).json;
    assert.equal(hbs.length, 1);
    assert.equal(hbs[0].body.tunnel.online, true);
    assert.equal((await admin(gw, 'GET', `/heartbeats?since=${hbs[0].seq}`)).json.length, 0);
    await admin(gw, 'DELETE', '/heartbeats');
    assert.equal((await admin(gw, 'GET', '/heartbeats')).json.length, 0);

    const events = (await admin(gw, 'GET', '/events')).json;
    assert.ok(events.some((e) => e.kind === 'client-joined-sent' && e.peerId === peerId));
    const requests = (await admin(gw, 'GET', '/requests')).json;
    assert.ok(requests.some((r) => r.path === '/agent/enroll' && r.body.code === '***'));

    assert.deepEqual((await admin(gw, 'POST', '/send', { practiceId: 'practice-a', data: { type: 'client-left', peerId } })).json, { sent: 1 });
    assert.deepEqual(await host.next(), { type: 'client-left', peerId });
    assert.equal((await admin(gw, 'POST', '/drop', { computerId: added.computerId, mode: 'sideways' })).status, 400);
    assert.deepEqual((await admin(gw, 'POST', '/drop', { computerId: added.computerId })).json, { dropped: 1 });
    assert.equal((await host.closed).code, 4000);
    assert.equal((await admin(gw, 'GET', '/nothing')).status, 404);

    const everything = JSON.stringify([state, hbs, events, requests]);
    for (const secret of [added.token, viewer.token, code.code, gw.adminToken]) assert.ok(!everything.includes(secret));
  });
});
