// The admin API under /_admin/, for tests driving a gateway in another process.
// Every call needs "Authorization: Bearer <admin token>".
import { BodyTooLarge, bearerToken, isObject, readBody, safeEqual, sendJson } from './util.js';

function since(url) {
  const n = Number(url.searchParams.get('since') ?? 0);
  return Number.isFinite(n) ? n : 0;
}

function target(body) {
  const t = {};
  if (typeof body.computerId === 'string') t.computerId = body.computerId;
  else if (typeof body.practiceId === 'string') t.practiceId = body.practiceId;
  return t;
}

export async function handleAdmin(gw, req, res, url) {
  const token = bearerToken(req);
  if (!token || !safeEqual(token, gw.adminToken)) {
    sendJson(res, 401, { error: 'unauthorized' }, { 'www-authenticate': 'Bearer' });
    return;
  }
  let body = {};
  if (req.method === 'POST' || req.method === 'PUT') {
    let raw;
    try {
      raw = await readBody(req);
    } catch (err) {
      if (err instanceof BodyTooLarge) return sendJson(res, 413, { error: 'body too large' });
      throw err;
    }
    try {
      body = raw === '' ? {} : JSON.parse(raw);
    } catch {
      return sendJson(res, 400, { error: 'body is not JSON' });
    }
    if (!isObject(body)) return sendJson(res, 400, { error: 'body must be a JSON object' });
  }
  const route = `${req.method} ${url.pathname}`;
  try {
    switch (route) {
      case 'GET /_admin/state':
        return sendJson(res, 200, gw.snapshot());
      case 'GET /_admin/events':
        return sendJson(res, 200, gw.state.events.filter((e) => e.seq > since(url)));
      case 'GET /_admin/heartbeats':
        return sendJson(res, 200, gw.state.heartbeats.filter((e) => e.seq > since(url)));
      case 'DELETE /_admin/heartbeats':
        gw.state.heartbeats.length = 0;
        return sendJson(res, 200, { ok: true });
      case 'GET /_admin/trapped':
        return sendJson(res, 200, gw.state.trapped.filter((e) => e.seq > since(url)));
      case 'GET /_admin/requests':
        return sendJson(res, 200, gw.state.requests.filter((e) => e.seq > since(url)));
      case 'GET /_admin/faults':
        return sendJson(res, 200, gw.faults.list());
      case 'PUT /_admin/faults':
        gw.faults.set(body);
        gw.record('faults-changed', { faults: gw.faults.list() });
        return sendJson(res, 200, gw.faults.list());
      case 'DELETE /_admin/faults':
        gw.faults.clear();
        gw.record('faults-changed', { faults: gw.faults.list() });
        return sendJson(res, 200, gw.faults.list());
      case 'POST /_admin/viewers':
        return sendJson(res, 200, gw.addViewer(body));
      case 'POST /_admin/hosts': {
        const { practiceId, ...fields } = body;
        const { computer, token } = gw.addHost(practiceId, fields);
        return sendJson(res, 200, { computerId: computer.id, practiceId: computer.practiceId, token });
      }
      case 'POST /_admin/enroll-codes': {
        const c = gw.addEnrollCode(body);
        return sendJson(res, 200, { code: c.code, practiceId: c.practiceId, uses: c.uses });
      }
      case 'POST /_admin/send': {
        if (!('data' in body)) return sendJson(res, 400, { error: 'data is required' });
        // A string goes out as raw text, anything else as its JSON.
        return sendJson(res, 200, { sent: gw.sendToHost(target(body), body.data) });
      }
      case 'POST /_admin/drop': {
        const mode = body.mode ?? 'close';
        if (mode !== 'close' && mode !== 'terminate') return sendJson(res, 400, { error: 'mode must be close or terminate' });
        return sendJson(res, 200, { dropped: gw.dropHost(target(body), mode) });
      }
      default:
        return sendJson(res, 404, { error: 'no such admin call' });
    }
  } catch (err) {
    if (err instanceof TypeError) return sendJson(res, 400, { error: err.message });
    throw err;
  }
}
