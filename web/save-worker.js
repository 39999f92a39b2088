// The site's service worker: saves a download straight to disk.
//
// The page registers a download here (an id, the agent's download URL and the file's name),
// then points a hidden frame at "<id>/<name>" under this worker's scope ("save/"). The worker answers that
// navigation with the agent's body as an attachment, so the browser's own download writes it to
// disk as it arrives and no byte is held by the page. On the way it counts the bytes and tells
// the page the route and the progress over a BroadcastChannel.
//
// A body that breaks, ends short, or goes two minutes without a byte errors the stream: the
// browser's download then fails, never ends looking whole. The agent holds back the end of
// the body until the transfer's digest matched, so a failed check reaches here as a cut body.
//
// Only downloads the page registered are served, each once: a link to "save/..." from anywhere
// else gets 404, so no other page can make the agent claim a code through this worker.

const channelName = 'moravine-save';
const stallLimitMs = 120000;
// Progress goes to the page at most this often; the page shows a rate, not every chunk.
const progressEveryMs = 100;
// A registered download that no frame fetches within this time is forgotten.
const pendingLimitMs = 60000;

const channel = new BroadcastChannel(channelName);
const pending = new Map();

function isAgentDownloadURL(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  return (
    url.protocol === 'http:' &&
    (url.hostname === '127.0.0.1' || url.hostname === 'localhost') &&
    url.pathname.startsWith('/api/download/')
  );
}

self.addEventListener('install', () => self.skipWaiting());

self.addEventListener('message', (event) => {
  const m = event.data || {};
  const reply = event.ports && event.ports[0];
  if (m.type === 'register') {
    const ok = typeof m.id === 'string' && /^[0-9a-f]{32}$/.test(m.id) && isAgentDownloadURL(m.source);
    if (ok) {
      pending.set(m.id, { source: m.source, name: String(m.name || 'download'), size: Number(m.size) || 0 });
      setTimeout(() => pending.delete(m.id), pendingLimitMs);
    }
    if (reply) reply.postMessage({ ok });
  } else if (reply) {
    // Anything else (the page's keep-alive while a download runs) just gets an answer.
    reply.postMessage({ ok: true });
  }
});

// RFC 6266: a plain ASCII fallback and the exact name in UTF-8.
function contentDisposition(name) {
  const ascii = name.replace(/[^\x20-\x7e]|["\\]/g, '_');
  return `attachment; filename="${ascii}"; filename*=UTF-8''${encodeURIComponent(name)}`;
}

async function agentErrorText(response) {
  const body = await response.text().catch(() => '');
  try {
    const parsed = JSON.parse(body);
    if (parsed && typeof parsed.error === 'string') return parsed.error;
  } catch {
    // Not JSON: the plain text follows.
  }
  return body.trim() || `HTTP ${response.status}`;
}

function failure(id, message, status = 0) {
  channel.postMessage({ id, type: 'failed', message, status });
}

// The agent's body as a stream the browser saves: every chunk passed on as it comes, an error
// of the source (or a stall) made an error of this stream, and an end only when the source ended.
function countedBody(id, source) {
  const reader = source.getReader();
  let bytes = 0;
  let lastReport = 0;
  let stallTimer = null;
  let stalled = false;
  let settled = false;
  const arm = () => {
    clearTimeout(stallTimer);
    stallTimer = setTimeout(() => {
      stalled = true;
      reader.cancel('stalled').catch(() => {});
    }, stallLimitMs);
  };
  const settle = () => {
    settled = true;
    clearTimeout(stallTimer);
  };
  return new ReadableStream(
    {
      start() {
        arm();
      },
      async pull(controller) {
        let chunk;
        try {
          chunk = await reader.read();
          if (stalled) throw new Error('stalled');
        } catch {
          settle();
          channel.postMessage({ id, type: 'progress', bytes });
          failure(id, stalled ? 'stalled' : 'broke', 0);
          controller.error(new Error('the download broke off'));
          return;
        }
        if (chunk.done) {
          settle();
          controller.close();
          channel.postMessage({ id, type: 'done', bytes });
          return;
        }
        arm();
        bytes += chunk.value.byteLength;
        controller.enqueue(chunk.value);
        const now = performance.now();
        if (now - lastReport >= progressEveryMs) {
          lastReport = now;
          channel.postMessage({ id, type: 'progress', bytes });
        }
      },
      cancel(reason) {
        if (settled) return;
        settle();
        reader.cancel(reason).catch(() => {});
        failure(id, 'cancelled', 0);
      },
    },
    // One chunk ahead is enough: the browser's download pulls as fast as the disk takes it.
    { highWaterMark: 1 },
  );
}

async function serve(id) {
  const entry = pending.get(id);
  pending.delete(id);
  if (!entry) return new Response('No such download.', { status: 404 });
  let response;
  try {
    response = await fetch(entry.source, { cache: 'no-store', credentials: 'omit' });
  } catch {
    failure(id, 'unreachable', 0);
    return new Response('Cannot reach the agent.', { status: 502 });
  }
  if (!response.ok) {
    const text = await agentErrorText(response);
    failure(id, text, response.status);
    return new Response(text, { status: response.status });
  }
  const headers = new Headers({
    'Content-Type': 'application/octet-stream',
    'Content-Disposition': contentDisposition(entry.name),
    'Cache-Control': 'no-store',
  });
  // The length the agent declared is the saved file's only when no encoding was undone.
  const declared = response.headers.get('Content-Length');
  const encoded = response.headers.has('Content-Encoding');
  if (declared && !encoded) headers.set('Content-Length', declared);
  channel.postMessage({
    id,
    type: 'started',
    route: response.headers.get('X-Moravine-Route') || '',
    total: declared && !encoded ? Number(declared) : entry.size,
  });
  return new Response(countedBody(id, response.body), { status: 200, headers });
}

self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  const prefix = new URL(self.registration.scope).pathname;
  if (url.origin !== self.location.origin || !url.pathname.startsWith(prefix)) return;
  const id = url.pathname.slice(prefix.length).split('/')[0];
  event.respondWith(serve(id));
});
