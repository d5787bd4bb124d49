import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { MAKE_CERT, tempDir } from '../testing/clients.js';

const FILES = ['ca.pem', 'server.pem', 'server-key.pem'];

function read(dir) {
  return Object.fromEntries(FILES.map((f) => [f, fs.readFileSync(path.join(dir, f), 'utf8')]));
}

describe('make-cert.sh', () => {
  it('makes a CA and a localhost certificate that fit together', (t) => {
    const dir = path.join(tempDir(t), 'new', 'certs');
    execFileSync(MAKE_CERT, [dir], { stdio: 'pipe' });
    assert.deepEqual(fs.readdirSync(dir).sort(), [...FILES].sort(), 'no CA key or temporary files are left');
    const files = read(dir);
    const ca = new crypto.X509Certificate(files['ca.pem']);
    const cert = new crypto.X509Certificate(files['server.pem']);
    assert.ok(ca.ca);
    assert.ok(!cert.ca);
    assert.ok(cert.verify(ca.publicKey), 'signed by the CA');
    assert.ok(cert.checkIssued(ca));
    assert.equal(cert.checkHost('localhost'), 'localhost');
    assert.equal(cert.checkIP('127.0.0.1'), '127.0.0.1');
    assert.equal(cert.checkIP('::1'), '::1');
    assert.equal(cert.checkHost('example.com'), undefined);
    assert.ok(cert.checkPrivateKey(crypto.createPrivateKey(files['server-key.pem'])));
    assert.ok(new Date(cert.validTo) > new Date(Date.now() + 300 * 86400e3));
    assert.equal(fs.statSync(path.join(dir, 'server-key.pem')).mode & 0o777, 0o600);
  });

  it('keeps current files and replaces a broken set', (t) => {
    const dir = tempDir(t);
    execFileSync(MAKE_CERT, [dir], { stdio: 'pipe' });
    const before = read(dir);
    const again = execFileSync(MAKE_CERT, [dir], { encoding: 'utf8' });
    assert.match(again, /are current/);
    assert.deepEqual(read(dir), before);

    const breakages = [
      { name: 'server certificate missing', do: () => fs.rmSync(path.join(dir, 'server.pem')) },
      { name: 'key of another certificate', do: () => fs.writeFileSync(path.join(dir, 'server-key.pem'), crypto.generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey.export({ type: 'pkcs8', format: 'pem' })) },
      { name: 'CA replaced', do: () => fs.writeFileSync(path.join(dir, 'ca.pem'), before['server.pem']) },
    ];
    for (const b of breakages) {
      const old = read(dir);
      b.do();
      const out = execFileSync(MAKE_CERT, [dir], { encoding: 'utf8' });
      assert.match(out, /new CA/, b.name);
      const now = read(dir);
      assert.notEqual(now['ca.pem'], old['ca.pem'], b.name);
      const cert = new crypto.X509Certificate(now['server.pem']);
      assert.ok(cert.verify(new crypto.X509Certificate(now['ca.pem']).publicKey), b.name);
    }
  });

  it('needs exactly one folder', () => {
    for (const args of [[], ['a', 'b'], ['']]) {
      const r = spawnSync(MAKE_CERT, args, { encoding: 'utf8' });
      assert.equal(r.status, 2, JSON.stringify(args));
      assert.match(r.stderr, /usage/);
    }
  });
});
