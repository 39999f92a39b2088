// Downloads saved straight to disk through the site's service worker (save-worker.js), which
// answers a hidden frame's navigation with the agent's body as an attachment. The page only
// hears the route and the progress, so its memory stays flat whatever the file's size.
//
// Where the browser has no service worker for this site (no secure context, storage off, a
// private window of some browsers), diskSaveAvailable() says so and the page keeps its Blob path.

import { AgentError } from './agent.js';
import { downloadURL } from './download.js';
import { formatBytes } from './format.js';

const channelName = 'moravine-save';
// While a download runs the page pings the worker, so the browser keeps it running however
// long the download takes.
const keepAliveMs = 10000;
const registerLimitMs = 10000;

let ready = null;

// Registers the worker once; resolves with its registration, or null where there is none.
export function startDiskSave() {
  if (ready) return ready;
  if (!('serviceWorker' in navigator) || !window.isSecureContext || typeof BroadcastChannel !== 'function') {
    ready = Promise.resolve(null);
    return ready;
  }
  // Its scope holds only the download URLs: the page itself stays uncontrolled, so its calls
  // to the agent (the uploads above all) never pass through the worker.
  ready = navigator.serviceWorker
    .register('save-worker.js', { scope: './save/' })
    .then(activated)
    .catch(() => null);
  return ready;
}

// The registration once its worker is active (navigator.serviceWorker.ready waits for a
// worker controlling this page, which this one never does); null if it fails to install.
function activated(registration) {
  if (registration.active) return registration;
  const worker = registration.installing || registration.waiting;
  if (!worker) return null;
  return new Promise((resolve) => {
    worker.addEventListener('statechange', () => {
      if (worker.state === 'activated') resolve(registration);
      if (worker.state === 'redundant') resolve(registration.active ? registration : null);
    });
  });
}

export async function diskSaveAvailable() {
  const registration = await startDiskSave();
  return registration !== null && registration.active !== null;
}

function randomId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// Sends a message to the active worker and waits for its answer.
function ask(worker, message) {
  return new Promise((resolve, reject) => {
    const { port1, port2 } = new MessageChannel();
    const timer = setTimeout(() => reject(new AgentError('the page could not prepare the download')), registerLimitMs);
    port1.onmessage = (e) => {
      clearTimeout(timer);
      resolve(e.data || {});
    };
    worker.postMessage(message, [port2]);
  });
}

function failureText(message, bytes) {
  if (message === 'stalled') return `the transfer stalled: nothing arrived for two minutes (${formatBytes(bytes)} received)`;
  if (message === 'cancelled') return `the download was cancelled after ${formatBytes(bytes)}`;
  if (message === 'unreachable') return 'cannot reach the agent';
  if (message === 'broke') {
    return `the transfer broke off after ${formatBytes(bytes)}: the sender went away, the connection was lost, or the bytes failed their check`;
  }
  return message;
}

// events: onRoute(route), onProgress(doneBytes, totalBytes). Resolves with {route, bytes} once
// the last byte has gone to the browser's download; rejects with AgentError when the agent
// refused, or when the download broke (the browser then shows it as failed).
export async function saveToDisk(code, name, expectedSize, events) {
  const registration = await startDiskSave();
  const worker = registration && registration.active;
  if (!worker) throw new AgentError('this browser cannot save straight to disk here');
  const id = randomId();
  const answer = await ask(worker, { type: 'register', id, source: downloadURL(code), name, size: expectedSize });
  if (!answer.ok) throw new AgentError('the page could not prepare the download');

  const channel = new BroadcastChannel(channelName);
  const frame = document.createElement('iframe');
  frame.hidden = true;
  frame.title = 'download';
  let keepAlive = null;
  try {
    return await new Promise((resolve, reject) => {
      let route = '';
      let total = expectedSize;
      let bytes = 0;
      channel.onmessage = (e) => {
        const m = e.data || {};
        if (m.id !== id) return;
        if (m.type === 'started') {
          route = m.route;
          total = m.total > 0 ? m.total : expectedSize;
          events.onRoute(route);
          events.onProgress(0, total);
        } else if (m.type === 'progress') {
          bytes = m.bytes;
          events.onProgress(bytes, total);
        } else if (m.type === 'done') {
          bytes = m.bytes;
          events.onProgress(bytes, total);
          resolve({ route, bytes });
        } else if (m.type === 'failed') {
          reject(new AgentError(failureText(m.message, bytes), m.status || 0));
        }
      };
      keepAlive = setInterval(() => ask(worker, { type: 'keep-alive' }).catch(() => {}), keepAliveMs);
      frame.src = new URL(`${id}/${encodeURIComponent(name)}`, registration.scope).href;
      document.body.append(frame);
    });
  } finally {
    clearInterval(keepAlive);
    channel.close();
    frame.remove();
  }
}
