import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { Client, connectHost, connectViewer, join, start } from '../testing/clients.js';

describe('viewer sign-in', () => {
  it('welcomes a viewer with its identity and refuses bad tokens', async (t) => {
    const gw = await start(t, { helloTimeoutMs: 300 });
    const v = await connectViewer(gw, gw.fx.viewers[0].token);
    assert.deepEqual(v.welcome, { type: 'welcome', staff: true, viewer: 'staff-sam', who: 'Sam Staff' });
    const bad = [
      { name: 'wrong token', message: { type: 'viewer-hello', token: 'x'.repeat(32) } },
      { name: 'host hello on the viewer path', message: { type: 'hello', ticket: 'x' } },
      { name: 'token missing', message: { type: 'viewer-hello' } },
      { name: 'not JSON', message: 'viewer-hello' },
    ];
    for (const c of bad) {
      const client = await Client.open(gw.viewerWsUrl);
      client.send(c.message);
      assert.equal((await client.next()).code, 'unauthorized', c.name);
      assert.equal((await client.closed).code, 4401, c.name);
    }
    const silent = await Client.open(gw.viewerWsUrl);
    assert.equal((await silent.closed).code, 4408);
  });

  it('tells the viewer of mistakes without closing', async (t) => {
    const gw = await start(t);
    const v = await connectViewer(gw);
    const cases = [
      { message: { type: 'signal', payload: {} }, code: 'not-joined' },
      { message: { type: 'dance' }, code: 'bad-message' },
      { message: [1, 2], code: 'bad-message' },
      { message: { type: 'join' }, code: 'bad-message' },
      { message: { type: 'join', practiceId: 'practice-a', wait: 'yes' }, code: 'bad-message' },
      { message: { type: 'join', practiceId: 'practice-a' }, code: 'offline' },
      { message: { type: 'join', practiceId: 'no-such-practice' }, code: 'offline' },
    ];
    for (const c of cases) {
      v.send(c.message);
      const err = await v.next();
      assert.equal(err.type, 'error', JSON.stringify(c.message));
      assert.equal(err.code, c.code, JSON.stringify(c.message));
    }
    assert.equal(v.closeInfo, undefined);
  });
});

describe('joining', () => {
  it('sends the host client-joined with the viewer\'s identity', async (t) => {
    const gw = await start(t);
    const host = await connectHost(gw);
    const cases = [
      { viewer: 0, expect: { staff: true, viewer: 'staff-sam', who: 'Sam Staff' } },
      { viewer: 1, expect: { staff: false, viewer: 'user-pat', who: 'Pat User' } },
      { viewer: 2, expect: { staff: null, viewer: 'null-nora', who: 'Nora Null' } },
      { viewer: 3, expect: { viewer: 'unknown-kim', who: 'Kim Unknown' } },
      { viewer: 4, expect: {} },
    ];
    const peers = new Set();
    for (const c of cases) {
      const v = await connectViewer(gw, gw.fx.viewers[c.viewer].token);
      const { peerId, joined, clientJoined } = await join(v, host);
      assert.deepEqual(clientJoined, { type: 'client-joined', peerId, ...c.expect });
      const { iceServers, ...rest } = joined;
      assert.deepEqual(rest, { type: 'joined', peerId, practiceId: 'practice-a', computerId: host.computer.id, hostname: 'fake-host' });
      assert.deepEqual(iceServers.map((s) => s.urls), [
        'stun:127.0.0.1:3478', ['turn:127.0.0.1:3478?transport=udp', 'turn:127.0.0.1:3478?transport=tcp']]);
      assert.match(iceServers[1].username, new RegExp(`^\\d+:viewer-${c.expect.viewer ?? 'unknown'}:[0-9a-f]{8}$`));
      assert.match(peerId, /^peer-[0-9a-f]{16}$/);
      peers.add(peerId);
    }
    assert.equal(peers.size, cases.length);
    assert.equal(gw.snapshot().peers.length, cases.length);
  });

  it('lets a viewer wait for a host to come online', async (t) => {
    const gw = await start(t);
    const v = await connectViewer(gw);
    v.send({ type: 'join', practiceId: 'practice-b', wait: true });
    assert.deepEqual(await v.next(), { type: 'waiting', practiceId: 'practice-b' });
    const other = await connectHost(gw, { practiceId: 'practice-a' });
    await v.quiet();
    const host = await connectHost(gw, { practiceId: 'practice-b' });
    const joined = await v.next();
    assert.equal(joined.type, 'joined');
    assert.equal(joined.computerId, host.computer.id);
    assert.equal((await host.next()).peerId, joined.peerId);
    await other.quiet();
  });

  it('joins the most recent host of a practice unless a computer is named', async (t) => {
    const gw = await start(t);
    const older = await connectHost(gw);
    const newer = await connectHost(gw);
    const v = await connectViewer(gw);
    v.send({ type: 'join', practiceId: 'practice-a' });
    assert.equal((await v.next()).computerId, newer.computer.id);
    await newer.next();
    v.send({ type: 'join', practiceId: 'practice-a', computerId: older.computer.id });
    const left = await newer.next();
    assert.equal(left.type, 'client-left', 'joining again leaves the earlier host');
    const joined = await v.next();
    assert.equal(joined.computerId, older.computer.id);
    assert.deepEqual(await older.next(), { type: 'client-joined', peerId: joined.peerId, staff: true, viewer: 'staff-sam', who: 'Sam Staff' });
  });
});

describe('signal relay', () => {
  it('carries payloads both ways unchanged', async (t) => {
    const gw = await start(t);
    const host = await connectHost(gw);
    const v = await connectViewer(gw);
    const { peerId } = await join(v, host);
    const payloads = [
      { kind: 'offer', sdp: 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n' },
      { kind: 'candidate', candidate: { candidate: 'candidate:1 1 udp 1 127.0.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: null } },
      { kind: 'answer', sdp: 'ünïcødé ✓' },
      [1, 'two', { three: 3 }],
      'plain text',
      null,
      42,
    ];
    for (const payload of payloads) {
      host.send(`${JSON.stringify({ payload, to: peerId, type: 'signal' })}\n`);
      assert.deepEqual(await v.next(), { type: 'signal', payload });
      v.send({ type: 'signal', payload });
      assert.deepEqual(await host.next(), { type: 'signal', from: peerId, payload });
    }
    const kinds = gw.state.events.filter((e) => e.kind === 'signal-to-viewer').map((e) => e.payloadKind);
    assert.deepEqual(kinds, ['offer', 'candidate', 'answer', null, null, null, null]);
  });

  it('passes consent states to the viewer', async (t) => {
    const gw = await start(t);
    const host = await connectHost(gw);
    const v = await connectViewer(gw);
    const { peerId } = await join(v, host);
    for (const state of ['asking', 'denied', 'timeout']) {
      host.send({ payload: { kind: 'consent', state }, to: peerId, type: 'signal' });
      assert.deepEqual(await v.next(), { type: 'signal', payload: { kind: 'consent', state } });
      const e = await gw.waitFor((x) => x.kind === 'consent' && x.state === state);
      assert.equal(e.peerId, peerId);
    }
  });

  it('drops signals to peers that are not the sender\'s', async (t) => {
    const gw = await start(t);
    const hostA = await connectHost(gw, { practiceId: 'practice-a' });
    const hostB = await connectHost(gw, { practiceId: 'practice-b' });
    const v = await connectViewer(gw);
    const { peerId } = await join(v, hostA);
    const since = gw.seq;
    hostB.send({ payload: { kind: 'offer', sdp: 'x' }, to: peerId, type: 'signal' });
    hostA.send({ payload: { kind: 'offer', sdp: 'x' }, to: 'peer-unknown', type: 'signal' });
    hostA.send({ payload: { kind: 'offer', sdp: 'x' }, type: 'signal' });
    hostA.send({ type: 'client-joined', peerId: 'x' });
    await v.quiet();
    const dropped = gw.state.events.filter((e) => e.seq > since && e.kind === 'signal-dropped');
    assert.equal(dropped.length, 3);
    assert.equal(gw.state.events.filter((e) => e.seq > since && e.kind === 'host-bad-message').length, 1);
  });
});

describe('leaving', () => {
  it('tells the host when a viewer leaves, closes, or was refused', async (t) => {
    const gw = await start(t);
    const host = await connectHost(gw);
    const ways = [
      { name: 'leave message', go: async (v) => { v.send({ type: 'leave' }); assert.equal((await v.next()).type, 'left'); } },
      { name: 'socket closed', go: (v) => v.close() },
      { name: 'socket dropped', go: (v) => { v.ws.terminate(); } },
      {
        name: 'refused, then gone',
        go: async (v, peerId) => {
          host.send({ payload: { kind: 'consent', state: 'denied' }, to: peerId, type: 'signal' });
          assert.equal((await v.next()).payload.state, 'denied');
          await host.quiet(); // refusal alone does not end the peer
          await v.close();
        },
      },
    ];
    for (const w of ways) {
      const v = await connectViewer(gw);
      const { peerId } = await join(v, host);
      await w.go(v, peerId);
      assert.deepEqual(await host.next(), { type: 'client-left', peerId }, w.name);
      assert.equal(gw.snapshot().peers.length, 0, w.name);
    }
  });
});

describe('host connections', () => {
  it('keeps peers across a host reconnect and reports departures late', async (t) => {
    const gw = await start(t);
    const first = await connectHost(gw);
    const stay = await connectViewer(gw);
    const go = await connectViewer(gw, gw.fx.viewers[1].token);
    const { peerId: stayPeer } = await join(stay, first);
    const { peerId: goPeer } = await join(go, first);

    await first.close();
    assert.deepEqual(await stay.next(), { type: 'host-offline', peerId: stayPeer });
    assert.deepEqual(await go.next(), { type: 'host-offline', peerId: goPeer });
    stay.send({ type: 'signal', payload: { kind: 'answer', sdp: 'lost' } });
    assert.equal((await stay.next()).code, 'offline');
    await go.close();

    const second = await connectHost(gw, { computer: first.computer, token: first.token });
    assert.deepEqual(await second.next(), { type: 'client-left', peerId: goPeer });
    assert.deepEqual(await stay.next(), { type: 'host-online', peerId: stayPeer });
    second.send({ payload: { kind: 'offer', sdp: 'again' }, to: stayPeer, type: 'signal' });
    assert.deepEqual(await stay.next(), { type: 'signal', payload: { kind: 'offer', sdp: 'again' } });
    stay.send({ type: 'signal', payload: 'back' });
    assert.deepEqual(await second.next(), { type: 'signal', from: stayPeer, payload: 'back' });
  });

  it('replaces an older connection of the same computer', async (t) => {
    const gw = await start(t);
    const first = await connectHost(gw);
    const v = await connectViewer(gw);
    const { peerId } = await join(v, first);
    const second = await connectHost(gw, { computer: first.computer, token: first.token });
    assert.equal((await first.closed).code, 4001);
    // No offline notice, since the computer stayed connected; but the new
    // connection may be a new process, so the viewer hears of it.
    assert.deepEqual(await v.next(), { type: 'host-online', peerId });
    await v.quiet();
    v.send({ type: 'signal', payload: 1 });
    assert.deepEqual(await second.next(), { type: 'signal', from: peerId, payload: 1 });
    assert.equal(gw.snapshot().hosts.length, 1);
  });

  it('sends ready only when configured to', async (t) => {
    const gw = await start(t, { sendReady: false });
    const host = await connectHost(gw, { expectReady: false });
    await host.quiet();
  });

  it('pings hosts and counts their pongs', async (t) => {
    const gw = await start(t, { pingIntervalMs: 30 });
    await connectHost(gw);
    await new Promise((r) => setTimeout(r, 150));
    assert.ok(gw.snapshot().hosts[0].pongs >= 2);
  });
});
