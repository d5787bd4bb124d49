import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { request, start, tempDir } from '../testing/clients.js';

function viewerFolder(t) {
  const root = tempDir(t);
  const page = path.join(root, 'page');
  fs.mkdirSync(path.join(page, 'lib'), { recursive: true });
  fs.writeFileSync(path.join(page, 'index.html'), '<!doctype html><title>viewer</title>');
  fs.writeFileSync(path.join(page, 'app.js'), 'export const x = 1;\n');
  fs.writeFileSync(path.join(page, 'lib', 'index.html'), 'lib index');
  fs.writeFileSync(path.join(page, 'data.bin'), Buffer.from([1, 2, 3]));
  fs.writeFileSync(path.join(root, 'secret.txt'), 'outside');
  fs.symlinkSync(path.join(root, 'secret.txt'), path.join(page, 'link.txt'));
  fs.symlinkSync(root, path.join(page, 'up'));
  return page;
}

describe('viewer page', () => {
  it('serves files from the viewer folder only', async (t) => {
    const gw = await start(t, { viewerDir: viewerFolder(t) });
    const cases = [
      { path: '/viewer/', status: 200, text: '<!doctype html><title>viewer</title>', type: /^text\/html/ },
      { path: '/viewer/app.js', status: 200, text: 'export const x = 1;\n', type: /^text\/javascript/ },
      { path: '/viewer/lib', status: 200, text: 'lib index' },
      { path: '/viewer/data.bin', status: 200, type: /^application\/octet-stream/ },
      { path: '/viewer/%61pp.js', status: 200, text: 'export const x = 1;\n' },
      { path: '/viewer/missing.js', status: 404 },
      { path: '/viewer/../secret.txt', status: 404 },
      { path: '/viewer/%2e%2e/secret.txt', status: 404 },
      { path: '/viewer/lib/%2e%2e/%2e%2e/secret.txt', status: 404 },
      { path: '/viewer/..%5csecret.txt', status: 404 },
      { path: '/viewer/..%2fsecret.txt', status: 404 },
      { path: '/viewer/lib%2f..%2f..%2fsecret.txt', status: 404 },
      { path: '/viewer/link.txt', status: 404 },
      { path: '/viewer/up/secret.txt', status: 404 },
      { path: '/viewer/%00', status: 404 },
      { path: '/viewer/%zz', status: 404 },
      { path: '/secret.txt', status: 404 },
    ];
    for (const c of cases) {
      const r = await request(gw, 'GET', c.path);
      assert.equal(r.status, c.status, c.path);
      if (c.text !== undefined) assert.equal(r.text, c.text, c.path);
      if (c.type) assert.match(r.headers['content-type'], c.type, c.path);
      assert.ok(!r.text.includes('outside'), c.path);
    }
  });

  it('redirects the bare path, answers HEAD and refuses other methods', async (t) => {
    const gw = await start(t, { viewerDir: viewerFolder(t) });
    const bare = await request(gw, 'GET', '/viewer');
    assert.equal(bare.status, 301);
    assert.equal(bare.headers.location, '/viewer/');
    const head = await request(gw, 'HEAD', '/viewer/app.js');
    assert.equal(head.status, 200);
    assert.equal(head.text, '');
    assert.equal(head.headers['content-length'], '20');
    assert.equal((await request(gw, 'POST', '/viewer/app.js', { raw: 'x' })).status, 405);
  });

  it('answers 404 when there is no viewer folder', async (t) => {
    for (const viewerDir of [null, '/nonexistent/viewer']) {
      const gw = await start(t, { viewerDir });
      assert.equal((await request(gw, 'GET', '/viewer/')).status, 404);
    }
  });
});
