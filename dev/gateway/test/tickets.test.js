import crypto from 'node:crypto';
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { Client, connectHost, getTicket, post, request, start } from '../testing/clients.js';

describe('bearer token checks', () => {
  it('refuses calls without the computer\'s own token', async (t) => {
    const gw = await start(t, { heartbeatPath: '/hb' });
    const { computer, token } = gw.addHost('practice-a');
    const revoked = gw.addHost('practice-a');
    gw.revokeHost(revoked.computer.id);
    const ticketBody = { practiceId: 'practice-a', role: 'host' };
    const hbBody = { practiceId: 'practice-a' };
    const headers = [
      { name: 'no header', headers: {} },
      { name: 'basic scheme', headers: { authorization: `Basic ${token}` } },
      { name: 'bearer without token', headers: { authorization: 'Bearer ' } },
      { name: 'token with a character more', headers: { authorization: `Bearer ${token}x` } },
      { name: 'token cut short', headers: { authorization: `Bearer ${token.slice(0, -1)}` } },
      { name: 'token with extra words', headers: { authorization: `Bearer ${token} extra` } },
      { name: 'revoked token', headers: { authorization: `Bearer ${revoked.token}` } },
    ];
    for (const path of ['/signal/ticket', '/agent/heartbeat', '/hb']) {
      for (const h of headers) {
        const r = await request(gw, 'POST', path, { body: path === '/signal/ticket' ? ticketBody : hbBody, headers: h.headers });
        assert.equal(r.status, 401, `${path}, ${h.name}`);
        assert.equal(r.headers['www-authenticate'], 'Bearer', `${path}, ${h.name}`);
        assert.deepEqual(r.json, { error: 'unauthorized' });
      }
      const ok = await request(gw, 'POST', path, { body: path === '/signal/ticket' ? ticketBody : hbBody, headers: { authorization: `bearer ${token}` } });
      assert.ok(ok.status < 300, `${path} with the right token, scheme in lower case`);
    }
    assert.equal(gw.state.heartbeats.length, 2, 'only authorised heartbeats are recorded');
    assert.ok(gw.state.heartbeats.every((h) => h.computerId === computer.id));
  });
});

describe('relay tickets', () => {
  it('checks the ticket request body', async (t) => {
    const gw = await start(t);
    const { token } = gw.addHost('practice-a');
    const cases = [
      { body: { practiceId: 'practice-a', role: 'viewer' }, status: 400 },
      { body: { practiceId: 'practice-a' }, status: 400 },
      { body: { practiceId: 'practice-b', role: 'host' }, status: 403 },
      { body: { role: 'host' }, status: 403 },
      { body: { practiceId: 1, role: 'host' }, status: 400 },
      { body: { practiceId: 'practice-a', role: 'host', extra: [1] }, status: 200 },
    ];
    for (const c of cases) {
      const r = await post(gw, '/signal/ticket', c.body, { token });
      assert.equal(r.status, c.status, JSON.stringify(c.body));
      if (c.status !== 200) assert.equal(typeof r.json.error, 'string');
    }
  });

  it('gives a new ticket and new relay credentials on every call', async (t) => {
    const gw = await start(t);
    const { token } = gw.addHost('practice-a');
    const answers = [];
    for (let i = 0; i < 3; i++) answers.push(await getTicket(gw, token, 'practice-a'));
    assert.equal(new Set(answers.map((a) => a.ticket)).size, 3);
    assert.equal(new Set(answers.map((a) => a.iceServers[1].username)).size, 3);
    assert.equal(new Set(answers.map((a) => a.iceServers[1].credential)).size, 3);
    for (const a of answers) {
      assert.deepEqual(Object.keys(a), ['ticket', 'iceServers']);
      assert.match(a.ticket, /^[A-Za-z0-9_-]{32}$/);
      const [stun, turn] = a.iceServers;
      assert.deepEqual(stun, { urls: 'stun:127.0.0.1:3478' }, 'STUN: one URL as a string, no credential');
      assert.deepEqual(turn.urls, ['turn:127.0.0.1:3478?transport=udp', 'turn:127.0.0.1:3478?transport=tcp']);
      assert.match(turn.username, /^\d+:practice-a:[0-9a-f]{8}$/);
      assert.ok(Number(turn.username.split(':')[0]) > Date.now() / 1000, 'relay user name carries a future expiry');
      assert.match(turn.credential, /^[A-Za-z0-9+/]{27}=$/);
    }
  });

  it('signs relay credentials with the configured relay secret, at the configured relay', async (t) => {
    const relay = { host: '10.231.3.2:3478', secret: 'shared-with-the-relay' };
    const gw = await start(t, { relay });
    const { token } = gw.addHost('practice-a');
    const [stun, turn] = (await getTicket(gw, token, 'practice-a')).iceServers;
    assert.deepEqual(stun, { urls: 'stun:10.231.3.2:3478' });
    assert.deepEqual(turn.urls, ['turn:10.231.3.2:3478?transport=udp', 'turn:10.231.3.2:3478?transport=tcp']);
    // The relay checks base64(HMAC-SHA1(secret, username)) with no user list of its own.
    assert.equal(turn.credential, crypto.createHmac('sha1', relay.secret).update(turn.username).digest('base64'));
    for (const bad of [{ host: 'relay' }, { host: '10.0.0.1:3478', secret: '' }, { host: 'a b:1', secret: 'x' }, 'x']) {
      await assert.rejects(start(t, { relay: bad }), /relay must be/);
    }
  });

  it('hands out configured ICE servers as given', async (t) => {
    const cases = [[], [{ urls: ['stun:[::1]:3478'] }]];
    for (const iceServers of cases) {
      const gw = await start(t, { iceServers });
      const { token } = gw.addHost('practice-a');
      assert.deepEqual((await getTicket(gw, token, 'practice-a')).iceServers, iceServers);
    }
  });
});

async function hello(gw, message) {
  const client = await Client.open(gw.wsUrl);
  client.send(typeof message === 'string' ? message : JSON.stringify(message));
  return client;
}

describe('hello', () => {
  it('accepts a ticket once only', async (t) => {
    const gw = await start(t);
    const { token } = gw.addHost('practice-a');
    const { ticket } = await getTicket(gw, token, 'practice-a');
    const first = await hello(gw, { ticket, type: 'hello' });
    assert.deepEqual(await first.next(), { type: 'ready' });
    const second = await hello(gw, { ticket, type: 'hello' });
    assert.equal((await second.next()).type, 'error');
    assert.equal((await second.closed).code, 4401);
    await first.quiet();
    assert.equal(first.closeInfo, undefined, 'the first connection stays up');
  });

  it('rejects hellos that are not right', async (t) => {
    const gw = await start(t, { ticketTtlMs: 100, helloTimeoutMs: 300 });
    const a = gw.addHost('practice-a');
    const gone = gw.addHost('practice-a');
    const goneTicket = (await getTicket(gw, gone.token, 'practice-a')).ticket;
    gw.revokeHost(gone.computer.id);
    const expired = (await getTicket(gw, a.token, 'practice-a')).ticket;
    await new Promise((r) => setTimeout(r, 150));
    const fresh = async () => (await getTicket(gw, a.token, 'practice-a')).ticket;
    const cases = [
      { name: 'unknown ticket', message: { ticket: 'made-up', type: 'hello' }, code: 4401 },
      { name: 'expired ticket', message: { ticket: expired, type: 'hello' }, code: 4401 },
      { name: 'ticket of a revoked computer', message: { ticket: goneTicket, type: 'hello' }, code: 4401 },
      { name: 'wrong type', message: { ticket: await fresh(), type: 'helo' }, code: 4400 },
      { name: 'ticket not a string', message: { ticket: 5, type: 'hello' }, code: 4400 },
      { name: 'not JSON', message: 'hello', code: 4400 },
      { name: 'JSON array', message: [{ type: 'hello' }], code: 4400 },
    ];
    for (const c of cases) {
      const client = await hello(gw, c.message);
      const err = await client.next();
      assert.equal(err.type, 'error', c.name);
      assert.equal(typeof err.error, 'string', c.name);
      assert.equal((await client.closed).code, c.code, c.name);
    }
    const silent = await Client.open(gw.wsUrl);
    assert.equal((await silent.closed).code, 4408, 'no hello in time');
    assert.equal(gw.snapshot().hosts.length, 0);
  });

  it('records the hello without the ticket', async (t) => {
    const gw = await start(t);
    const host = await connectHost(gw);
    const e = gw.state.events.find((x) => x.kind === 'host-hello');
    assert.equal(e.raw, '{"ticket":"***","type":"hello"}\n');
    assert.equal(host.closeInfo, undefined);
  });
});

describe('heartbeats', () => {
  const body = { agentVersion: '0.3.21', desktopSession: true, exited: false, hostname: 'OFFICE-PC', practiceId: 'practice-a', tunnel: { online: true } };

  it('records body, raw text and headers without the token', async (t) => {
    const gw = await start(t, { heartbeatPath: '/hb/custom' });
    const { computer, token } = gw.addHost('practice-a');
    const raw = JSON.stringify(body);
    const cases = [
      { path: '/agent/heartbeat', raw },
      { path: '/hb/custom', raw: JSON.stringify({ ...body, tunnel: undefined, desktopSession: false }) },
    ];
    for (const c of cases) {
      const r = await request(gw, 'POST', c.path, { raw: c.raw, token, headers: { 'x-test': 'yes' } });
      assert.equal(r.status, 204);
      assert.equal(r.text, '');
      const hb = gw.state.heartbeats.at(-1);
      assert.equal(hb.path, c.path);
      assert.equal(hb.raw, c.raw);
      assert.deepEqual(hb.body, JSON.parse(c.raw));
      assert.equal(hb.computerId, computer.id);
      assert.equal(hb.practiceId, 'practice-a');
      assert.equal(hb.status, 204);
      assert.equal(hb.headers['x-test'], 'yes');
      assert.equal(hb.headers['content-type'], 'application/json');
      assert.equal(hb.headers.authorization, undefined);
      assert.doesNotMatch(JSON.stringify(hb), new RegExp(token));
    }
    const e = await gw.waitFor('heartbeat');
    assert.equal(e.online, true);
    assert.equal(e.desktopSession, true);
  });

  it('answers with the configured status and refuses another practice', async (t) => {
    const gw = await start(t, { heartbeatStatus: 200 });
    const { token } = gw.addHost('practice-a');
    const ok = await post(gw, '/agent/heartbeat', body, { token });
    assert.equal(ok.status, 200);
    const other = await post(gw, '/agent/heartbeat', { ...body, practiceId: 'practice-b' }, { token });
    assert.equal(other.status, 403);
    assert.deepEqual(gw.state.heartbeats.map((h) => h.status), [200, 403]);
    const notJson = await request(gw, 'POST', '/agent/heartbeat', { raw: 'online', token });
    assert.equal(notJson.status, 400);
    assert.equal(gw.state.heartbeats.length, 2);
  });
});
