import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { getTicket, post, request, start } from '../testing/clients.js';

const TOKEN_RE = /^[A-Za-z0-9_-]{43}$/;

describe('enrollment with a code', () => {
  it('accepts a known code in the forms setup may send it', async (t) => {
    const gw = await start(t);
    const cases = [
      { code: 'KVRA-AAAA-2345', practiceId: 'practice-a' },
      { code: 'kvra-aaaa-2345', practiceId: 'practice-a' },
      { code: 'AAAA-2345', practiceId: 'practice-a' },
      { code: ' KVRA-BBBB-6789 ', practiceId: 'practice-b' },
    ];
    const tokens = new Set();
    for (const c of cases) {
      const r = await post(gw, '/agent/enroll', { agentVersion: '0.3.21', code: c.code, hostname: 'office-pc' });
      assert.equal(r.status, 200, `${c.code}: ${r.text}`);
      assert.deepEqual(Object.keys(r.json), ['practiceId', 'token', 'gateway', 'heartbeatUrl'], c.code);
      assert.equal(r.json.practiceId, c.practiceId, c.code);
      assert.equal(r.json.gateway, `localhost:${gw.port}`, c.code);
      assert.equal(r.json.heartbeatUrl, '', c.code);
      assert.match(r.json.token, TOKEN_RE, c.code);
      tokens.add(r.json.token);
      // The token authorises the computer's own calls at once.
      const ticket = await getTicket(gw, r.json.token, c.practiceId);
      assert.equal(typeof ticket.ticket, 'string');
    }
    assert.equal(tokens.size, cases.length, 'every enrollment gets its own token');
    const enrolled = gw.dir.publicComputers();
    assert.equal(enrolled.length, cases.length);
    assert.ok(enrolled.every((c) => c.hostname === 'office-pc' && c.agentVersion === '0.3.21' && c.via === 'enroll'));
    assert.ok(enrolled.every((c) => !('tokenDigest' in c)), 'token digests stay private');
  });

  it('refuses bad requests with a JSON error', async (t) => {
    const gw = await start(t);
    const cases = [
      { name: 'unknown code', body: { agentVersion: '0.3.21', code: 'KVRA-ZZZZ-9999', hostname: 'h' }, status: 403 },
      { name: 'empty code', body: { agentVersion: '0.3.21', code: '', hostname: 'h' }, status: 400 },
      { name: 'missing code', body: { agentVersion: '0.3.21', hostname: 'h' }, status: 400 },
      { name: 'code as a number', body: { code: 12345678, hostname: 'h' }, status: 400 },
      { name: 'hostname as a list', body: { code: 'KVRA-AAAA-2345', hostname: ['h'] }, status: 400 },
      { name: 'prefix of a real code', body: { code: 'KVRA-AAAA', hostname: 'h' }, status: 403 },
    ];
    for (const c of cases) {
      const r = await post(gw, '/agent/enroll', c.body);
      assert.equal(r.status, c.status, c.name);
      assert.equal(typeof r.json?.error, 'string', c.name);
      assert.notEqual(r.json.error, '', c.name);
    }
    assert.equal(gw.dir.computers.size, 0, 'nothing was enrolled');
  });

  it('uses up a code with a limited number of uses', async (t) => {
    const gw = await start(t);
    const body = { agentVersion: '0.3.21', code: 'KVRA-ONCE-ONLY', hostname: 'h' };
    assert.equal((await post(gw, '/agent/enroll', body)).status, 200);
    assert.equal((await post(gw, '/agent/enroll', body)).status, 403);
    // A code added at run time works the same way.
    const added = gw.addEnrollCode({ practiceId: 'practice-b', uses: 1 });
    assert.match(added.code, /^KVRA-[A-Z2-9]{4}-[A-Z2-9]{4}$/);
    const r = await post(gw, '/agent/enroll', { ...body, code: added.code });
    assert.equal(r.json.practiceId, 'practice-b');
  });

  it('hands out the gateway and heartbeat address as configured', async (t) => {
    const cases = [
      { options: { heartbeatPath: '/hb/office' }, gateway: (gw) => `localhost:${gw.port}`, heartbeatUrl: (gw) => `https://localhost:${gw.port}/hb/office` },
      { options: { enrollGateway: null }, gateway: () => undefined, heartbeatUrl: () => '' },
      { options: { enrollGateway: 'other.example.test:9443', heartbeatUrl: 'https://localhost:1/x' }, gateway: () => 'other.example.test:9443', heartbeatUrl: () => 'https://localhost:1/x' },
    ];
    for (const c of cases) {
      const gw = await start(t, c.options);
      const r = await post(gw, '/agent/enroll', { agentVersion: 'v', code: 'KVRA-AAAA-2345', hostname: 'h' });
      assert.equal(r.status, 200);
      assert.equal(r.json.gateway, c.gateway(gw), JSON.stringify(c.options));
      assert.equal(r.json.heartbeatUrl, c.heartbeatUrl(gw), JSON.stringify(c.options));
    }
  });
});

describe('technician sign-in', () => {
  it('answers each kind of sign-in as setup expects', async (t) => {
    const gw = await start(t);
    const [plain, careful, named] = gw.fx.technicians;
    const cases = [
      { name: 'password only', body: { password: plain.password }, status: 200, who: 'Plain Tech', mfa: false, ticket: true },
      { name: 'second factor asked', body: { password: careful.password }, status: 200, who: 'Careful Tech', mfa: true, ticket: false },
      { name: 'second factor given', body: { code: careful.secondFactor, password: careful.password }, status: 200, who: 'Careful Tech', mfa: false, ticket: true },
      { name: 'second factor wrong', body: { code: '000000x', password: careful.password }, status: 401 },
      { name: 'code for a tech without a second factor', body: { code: '123', password: plain.password }, status: 200, who: 'Plain Tech', mfa: false, ticket: true },
      { name: 'wrong password', body: { password: `${plain.password}x` }, status: 401 },
      { name: 'empty password', body: { password: '' }, status: 400 },
      { name: 'password of another type', body: { password: 7 }, status: 400 },
      { name: 'identifier that fits', body: { identifier: 'NAMED@example.test', password: named.password }, status: 200, who: 'Named Tech', mfa: false, ticket: true },
      { name: 'identifier that does not fit', body: { identifier: 'other@example.test', password: named.password }, status: 401 },
    ];
    for (const c of cases) {
      const r = await post(gw, '/agent/tech-login', c.body);
      assert.equal(r.status, c.status, `${c.name}: ${r.text}`);
      if (c.status !== 200) {
        assert.equal(typeof r.json.error, 'string', c.name);
        assert.ok(r.json.error.length > 0, c.name);
        continue;
      }
      assert.deepEqual(Object.keys(r.json).sort(), ['installTicket', 'mfaRequired', 'who'], c.name);
      assert.equal(r.json.who, c.who, c.name);
      assert.equal(r.json.mfaRequired, c.mfa, c.name);
      if (c.ticket) assert.match(r.json.installTicket, /^[A-Za-z0-9_-]{32}$/, c.name);
      else assert.equal(r.json.installTicket, '', c.name);
    }
  });
});

async function installTicket(gw) {
  const r = await post(gw, '/agent/tech-login', { password: gw.fx.technicians[0].password });
  assert.equal(r.status, 200);
  return r.json.installTicket;
}

describe('practice name', () => {
  it('looks practices up by office number with a valid install ticket', async (t) => {
    const gw = await start(t);
    const ticket = await installTicket(gw);
    const cases = [
      { officeNo: '2001', status: 200, json: { name: 'Alpha Dental', city: 'Bath', state: 'ME' } },
      { officeNo: ' 2002 ', status: 200, json: { name: 'Beta Clinic', city: '', state: '' } },
      { officeNo: '9999', status: 404 },
      { officeNo: '', status: 404 },
      { officeNo: '2001', ticket: 'not-a-ticket', status: 401 },
      { officeNo: '2001', ticket: '', status: 401 },
      { officeNo: 2001, status: 400 },
    ];
    for (const c of cases) {
      const r = await post(gw, '/agent/practice-name', { officeNo: c.officeNo, ticket: c.ticket ?? ticket });
      assert.equal(r.status, c.status, JSON.stringify(c));
      if (c.json) assert.deepEqual(r.json, c.json);
      else assert.equal(typeof r.json.error, 'string');
    }
  });

  it('refuses an install ticket after it expires', async (t) => {
    const gw = await start(t, { installTicketTtlMs: 50 });
    const ticket = await installTicket(gw);
    assert.equal((await post(gw, '/agent/practice-name', { officeNo: '2001', ticket })).status, 200);
    await new Promise((r) => setTimeout(r, 80));
    const r = await post(gw, '/agent/practice-name', { officeNo: '2001', ticket });
    assert.equal(r.status, 401);
    assert.equal(r.json.error, 'Your sign-in has expired. Sign in again.');
  });
});

describe('provisioning', () => {
  const base = { agentVersion: '0.3.21', computerName: 'Front Desk', computerType: 'workstation', hostname: 'FRONT-01', officeNo: '2001' };

  it('adds a computer, then re-enrolls it under the same name with a new token', async (t) => {
    const gw = await start(t, { heartbeatPath: '/hb' });
    const ticket = await installTicket(gw);
    const first = await post(gw, '/agent/provision', { ...base, ticket });
    assert.equal(first.status, 200, first.text);
    assert.deepEqual(first.json, {
      practiceId: 'practice-a',
      practiceName: 'Alpha Dental',
      computerName: 'Front Desk',
      reused: false,
      addedBy: 'Plain Tech',
      token: first.json.token,
      gateway: `localhost:${gw.port}`,
      heartbeatUrl: `https://localhost:${gw.port}/hb`,
    });
    assert.match(first.json.token, TOKEN_RE);

    const again = await post(gw, '/agent/provision', { ...base, computerName: 'front desk', computerType: 'server', ticket });
    assert.equal(again.status, 200);
    assert.equal(again.json.reused, true);
    assert.notEqual(again.json.token, first.json.token);
    assert.equal(gw.dir.computers.size, 1);
    assert.equal(gw.dir.publicComputers()[0].computerType, 'server');

    const old = await post(gw, '/signal/ticket', { practiceId: 'practice-a', role: 'host' }, { token: first.json.token });
    assert.equal(old.status, 401, 'the replaced token no longer works');
    await getTicket(gw, again.json.token, 'practice-a');
  });

  it('refuses incomplete or wrong registrations', async (t) => {
    const gw = await start(t);
    const ticket = await installTicket(gw);
    const cases = [
      { name: 'bad computer type', body: { computerType: 'laptop' }, status: 400 },
      { name: 'computer type in capitals', body: { computerType: 'Server' }, status: 400 },
      { name: 'empty name', body: { computerName: '  ' }, status: 400 },
      { name: 'unknown office', body: { officeNo: '31337' }, status: 404 },
      { name: 'bad ticket', body: { ticket: 'nope' }, status: 401 },
      { name: 'name of the wrong type', body: { computerName: { a: 1 } }, status: 400 },
    ];
    for (const c of cases) {
      const r = await post(gw, '/agent/provision', { ...base, ticket, ...c.body });
      assert.equal(r.status, c.status, c.name);
      assert.equal(typeof r.json.error, 'string', c.name);
    }
    assert.equal(gw.dir.computers.size, 0);
  });
});

describe('request handling', () => {
  it('answers malformed requests with the right status', async (t) => {
    const gw = await start(t);
    const cases = [
      { name: 'GET on a call', method: 'GET', path: '/agent/enroll', status: 405 },
      { name: 'wrong content type', method: 'POST', path: '/agent/enroll', raw: '{}', headers: { 'content-type': 'text/plain' }, status: 415 },
      { name: 'not JSON', method: 'POST', path: '/agent/enroll', raw: '{"code":', status: 400 },
      { name: 'JSON array', method: 'POST', path: '/agent/tech-login', raw: '[]', status: 400 },
      { name: 'JSON null', method: 'POST', path: '/agent/practice-name', raw: 'null', status: 400 },
      { name: 'too large', method: 'POST', path: '/agent/enroll', raw: `{"code":"${'x'.repeat(70 * 1024)}"}`, status: 413 },
      { name: 'unknown path', method: 'POST', path: '/agent/nothing', raw: '{}', status: 404 },
      { name: 'signaling without upgrade', method: 'GET', path: '/signal', status: 426 },
      { name: 'content type with charset', method: 'POST', path: '/agent/enroll', raw: '{"code":"KVRA-AAAA-2345"}', headers: { 'content-type': 'application/json; charset=utf-8' }, status: 200 },
    ];
    for (const c of cases) {
      const r = await request(gw, c.method, c.path, { raw: c.raw, headers: c.headers });
      assert.equal(r.status, c.status, c.name);
      assert.match(r.headers['content-type'], /^application\/json/, c.name);
    }
  });

  it('records requests with secrets masked and key order kept', async (t) => {
    const gw = await start(t);
    const password = gw.fx.technicians[1].password;
    await request(gw, 'POST', '/agent/tech-login', { raw: `{"code":"123456","password":${JSON.stringify(password)}}` });
    await request(gw, 'POST', '/agent/enroll', { raw: '{ "hostname": "h", "code": "KVRA-AAAA-2345" }', token: 'should-not-be-here' });
    const [login, enroll] = gw.state.requests.slice(-2);
    assert.deepEqual(login.keys, ['code', 'password']);
    assert.deepEqual(login.body, { code: '***', password: '***' });
    assert.equal(login.compact, true);
    assert.equal(login.hasAuthorization, false);
    assert.equal(login.status, 401);
    assert.deepEqual(enroll.keys, ['hostname', 'code']);
    assert.equal(enroll.compact, false);
    assert.equal(enroll.hasAuthorization, true);
    assert.doesNotMatch(JSON.stringify(gw.state), new RegExp(password));
    assert.doesNotMatch(JSON.stringify(gw.state), /should-not-be-here/);
  });
});
