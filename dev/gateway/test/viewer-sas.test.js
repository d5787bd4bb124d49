// The viewer page's Ctrl+Alt+Del reply, without a browser.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { readSasResult, sasRequest, sasText } from '../../viewer/lib/messages.js';

describe('Ctrl+Alt+Del', () => {
  it('asks with a bare sas message', () => {
    assert.equal(JSON.stringify(sasRequest()), '{"t":"sas"}');
  });

  it('reads the office\'s sas-result and words it for the notice', () => {
    const noAnswer = 'the Quelmar Connect service did not answer, so Ctrl+Alt+Delete was not sent';
    const cases = [
      { msg: { t: 'sas-result', ok: true }, want: { ok: true, message: '' }, text: 'Ctrl+Alt+Del was pressed on the office computer.' },
      { msg: { t: 'sas-result', ok: true, message: 'ignored' }, want: { ok: true, message: '' }, text: 'Ctrl+Alt+Del was pressed on the office computer.' },
      { msg: { t: 'sas-result', ok: false, message: noAnswer }, want: { ok: false, message: noAnswer }, text: `Ctrl+Alt+Del failed: ${noAnswer}` },
      { msg: { t: 'sas-result', ok: false }, want: { ok: false, message: '' }, text: 'Ctrl+Alt+Del failed.' },
      { msg: { t: 'sas-result', ok: false, message: 7 }, want: { ok: false, message: '' }, text: 'Ctrl+Alt+Del failed.' },
    ];
    for (const c of cases) {
      const got = readSasResult(c.msg);
      assert.deepEqual(got, c.want, JSON.stringify(c.msg));
      assert.equal(sasText(got), c.text);
    }
  });

  it('ignores what is not a sas-result', () => {
    for (const msg of [null, {}, { t: 'sas' }, { t: 'sas-result' }, { t: 'sas-result', ok: 'true' }, { t: 'displays', ok: true }]) {
      assert.equal(readSasResult(msg), null, JSON.stringify(msg));
    }
  });
});
