// Who may do what: practices, enrollment codes, technicians, viewers, and the
// enrolled computers with their gateway tokens. Tokens are kept only as
// SHA-256 digests, in memory and in the state file.
import fs from 'node:fs';
import crypto from 'node:crypto';
import {
  digest, digestEqual, normaliseCode, randomCode, randomDigits, randomToken,
  safeEqual, writePrivateFile,
} from './util.js';

export const DEFAULT_PRACTICES = [
  { id: 'practice-harbour', officeNo: '1001', name: 'Harbour Street Dental', city: 'Portsmouth', state: 'NH' },
  { id: 'practice-elm', officeNo: '1002', name: 'Elm Grove Clinic', city: '', state: '' },
];

function check(cond, message) {
  if (!cond) throw new TypeError(message);
}

function optionalText(v, what) {
  check(v === undefined || typeof v === 'string', `${what} must be a string`);
}

export class Directory {
  constructor(opts = {}) {
    this.practices = new Map();
    for (const p of opts.practices ?? DEFAULT_PRACTICES) this.addPractice(p);

    this.codes = [];
    const codes = opts.enrollCodes
      ?? [...this.practices.values()].map((p) => ({ code: randomCode(), practiceId: p.id }));
    for (const c of codes) this.addEnrollCode(c);

    this.technicians = [];
    const techs = opts.technicians ?? [
      { who: 'Sam Tech', password: randomToken(12) },
      { who: 'Alex Tech', password: randomToken(12), secondFactor: randomDigits(6) },
    ];
    for (const t of techs) this.addTechnician(t);

    this.viewers = new Map(); // token digest (hex) -> identity
    const viewers = opts.viewers ?? [
      { who: 'Sam Tech', viewer: 'tech-sam', staff: true },
      { who: 'Office Manager', viewer: 'user-office', staff: false },
      { who: 'Somebody', viewer: 'viewer-unknown' },
    ];
    for (const v of viewers) this.addViewer(v);

    this.computers = new Map(); // id -> record with tokenDigest (hex)
    this.byToken = new Map(); // token digest (hex) -> computer id
    this.installTickets = new Map(); // ticket digest (hex) -> { who, expires }
    this.installTicketTtlMs = opts.installTicketTtlMs ?? 15 * 60 * 1000;
    check(Number.isInteger(this.installTicketTtlMs) && this.installTicketTtlMs > 0, 'installTicketTtlMs must be a positive whole number');

    this.stateFile = opts.stateFile ?? null;
    if (this.stateFile) this.load();
  }

  addPractice(p) {
    check(p && typeof p.id === 'string' && p.id !== '', 'practice id must be a non-empty string');
    check(typeof p.officeNo === 'string' && p.officeNo.trim() !== '', `practice ${p.id}: officeNo must be a non-empty string`);
    for (const k of ['name', 'city', 'state']) optionalText(p[k], `practice ${p.id}: ${k}`);
    check(!this.practices.has(p.id), `practice ${p.id} is listed twice`);
    const rec = { id: p.id, officeNo: p.officeNo.trim(), name: p.name ?? p.id, city: p.city ?? '', state: p.state ?? '' };
    this.practices.set(p.id, rec);
    return rec;
  }

  practiceByOffice(officeNo) {
    const want = String(officeNo).trim();
    for (const p of this.practices.values()) if (p.officeNo === want) return p;
    return null;
  }

  addEnrollCode({ code, practiceId, uses } = {}) {
    check(this.practices.has(practiceId), `enrollment code for unknown practice ${practiceId}`);
    const c = code ?? randomCode();
    check(typeof c === 'string' && normaliseCode(c).length >= 8, 'enrollment code must have at least 8 characters besides "KVRA-"');
    check(uses === undefined || uses === null || (Number.isInteger(uses) && uses > 0), 'uses must be a positive whole number');
    const rec = { code: c, key: normaliseCode(c), practiceId, uses: uses ?? null };
    this.codes.push(rec);
    return rec;
  }

  // Accepts the code with or without its "KVRA-" prefix, in any case.
  useCode(code) {
    const key = normaliseCode(code);
    let found = null;
    for (const c of this.codes) {
      if (safeEqual(key, c.key) && !found && (c.uses === null || c.uses > 0)) found = c;
    }
    if (found && found.uses !== null) found.uses -= 1;
    return found;
  }

  addTechnician(t) {
    check(t && typeof t.password === 'string' && t.password !== '', 'technician password must be a non-empty string');
    optionalText(t.who, 'technician who');
    optionalText(t.identifier, 'technician identifier');
    check(t.secondFactor === undefined || (typeof t.secondFactor === 'string' && t.secondFactor !== ''),
      'technician secondFactor must be a non-empty string');
    const rec = { who: t.who ?? 'Technician', identifier: t.identifier ?? '', password: t.password, secondFactor: t.secondFactor ?? '' };
    this.technicians.push(rec);
    return rec;
  }

  findTechnician(password, identifier) {
    let found = null;
    for (const t of this.technicians) {
      const ok = safeEqual(password, t.password);
      const idOk = identifier === '' || (t.identifier !== '' && identifier.toLowerCase() === t.identifier.toLowerCase());
      if (ok && idOk && !found) found = t;
    }
    return found;
  }

  issueInstallTicket(tech) {
    const now = Date.now();
    for (const [k, v] of this.installTickets) if (v.expires <= now) this.installTickets.delete(k);
    const ticket = randomToken(24);
    this.installTickets.set(digest(ticket).toString('hex'), { who: tech.who, expires: now + this.installTicketTtlMs });
    return ticket;
  }

  installTicket(ticket) {
    if (!ticket) return null;
    const d = digest(ticket).toString('hex');
    const t = this.installTickets.get(d);
    if (!t || t.expires <= Date.now()) return null;
    return t;
  }

  // staff: true, false, null (sent as JSON null) or left out (unknown kind).
  addViewer(v = {}) {
    check(v.staff === undefined || v.staff === null || typeof v.staff === 'boolean', 'viewer staff must be true, false, null or left out');
    optionalText(v.who, 'viewer who');
    optionalText(v.viewer, 'viewer identity');
    const token = v.token ?? randomToken(24);
    check(typeof token === 'string' && token.length >= 16, 'viewer token must have at least 16 characters');
    const identity = {};
    if (v.staff !== undefined) identity.staff = v.staff;
    if (v.viewer !== undefined) identity.viewer = v.viewer;
    if (v.who !== undefined) identity.who = v.who;
    this.viewers.set(digest(token).toString('hex'), { token, identity });
    return { token, ...identity };
  }

  viewerByToken(token) {
    const d = digest(token);
    const rec = this.viewers.get(d.toString('hex'));
    return rec && digestEqual(d, digest(rec.token)) ? rec.identity : null;
  }

  // Issues a fresh gateway token for a new computer, or for a known one when
  // `replace` names it.
  addComputer(practiceId, fields = {}, replace = null) {
    check(this.practices.has(practiceId), `unknown practice ${practiceId}`);
    const token = randomToken(32);
    const tokenDigest = digest(token).toString('hex');
    let rec;
    if (replace) {
      this.byToken.delete(replace.tokenDigest);
      rec = replace;
      Object.assign(rec, fields, { tokenDigest, updatedAt: new Date().toISOString() });
    } else {
      rec = {
        id: `computer-${crypto.randomBytes(6).toString('hex')}`,
        practiceId,
        hostname: '',
        agentVersion: '',
        computerName: '',
        computerType: '',
        via: '',
        ...fields,
        createdAt: new Date().toISOString(),
        tokenDigest,
      };
      this.computers.set(rec.id, rec);
    }
    this.byToken.set(tokenDigest, rec.id);
    this.save();
    return { computer: rec, token };
  }

  computerByName(practiceId, computerName) {
    const want = computerName.toLowerCase();
    for (const c of this.computers.values()) {
      if (c.practiceId === practiceId && c.computerName !== '' && c.computerName.toLowerCase() === want) return c;
    }
    return null;
  }

  hostByToken(token) {
    if (!token) return null;
    const d = digest(token);
    const id = this.byToken.get(d.toString('hex'));
    const c = id && this.computers.get(id);
    return c && digestEqual(d, Buffer.from(c.tokenDigest, 'hex')) ? c : null;
  }

  revokeComputer(id) {
    const c = this.computers.get(id);
    if (!c) return false;
    this.byToken.delete(c.tokenDigest);
    this.computers.delete(id);
    this.save();
    return true;
  }

  publicComputers() {
    return [...this.computers.values()].map(({ tokenDigest, ...rest }) => rest);
  }

  load() {
    let text;
    try {
      text = fs.readFileSync(this.stateFile, 'utf8');
    } catch (err) {
      if (err.code === 'ENOENT') return;
      throw err;
    }
    let data;
    try {
      data = JSON.parse(text);
    } catch (err) {
      throw new Error(`state file ${this.stateFile}: ${err.message}`);
    }
    for (const c of data.computers ?? []) {
      if (typeof c.id !== 'string' || typeof c.tokenDigest !== 'string' || !/^[0-9a-f]{64}$/.test(c.tokenDigest)) continue;
      if (!this.practices.has(c.practiceId)) continue;
      this.computers.set(c.id, c);
      this.byToken.set(c.tokenDigest, c.id);
    }
  }

  save() {
    if (!this.stateFile) return;
    const data = { version: 1, computers: [...this.computers.values()] };
    writePrivateFile(this.stateFile, `${JSON.stringify(data, null, 2)}\n`);
  }
}
