// Fetching a transfer through the agent.
//
// The body is read here rather than by a plain link so that the page can show the route and
// the progress; it is gathered into a Blob (which the browser keeps on disk when it grows
// large) and handed to the browser's save with the file's name. A download that ends short of
// its length, breaks, or goes two minutes without a byte is an error, never a wait.

import { AgentError, agentURL, call, errorText } from './agent.js';
import { formatBytes } from './format.js';

export const stallLimitMs = 120000;
// Chunks are folded into a Blob every so many bytes, so the page never holds more than that.
const foldBytes = 32 * 1024 * 1024;

export function lookUp(code) {
  return call(`/api/session/${encodeURIComponent(code)}`, { timeoutMs: 60000 });
}

export function downloadURL(code) {
  return agentURL(`/api/download/${encodeURIComponent(code)}`);
}

// events: onRoute(route), onProgress(doneBytes, totalBytes). Resolves with {blob, route, bytes}.
export async function download(code, expectedSize, events) {
  const controller = new AbortController();
  let stalled = false;
  let timer = null;
  const arm = () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      stalled = true;
      controller.abort();
    }, stallLimitMs);
  };
  arm();
  try {
    let response;
    try {
      response = await fetch(downloadURL(code), { signal: controller.signal, cache: 'no-store' });
    } catch {
      throw new AgentError(stalled ? 'the sender did not start sending within two minutes' : 'cannot reach the agent');
    }
    if (!response.ok) throw new AgentError(await errorText(response), response.status);
    const route = response.headers.get('X-Moravine-Route') || '';
    events.onRoute(route);
    const declared = Number(response.headers.get('Content-Length'));
    const total = Number.isFinite(declared) && declared > 0 ? declared : expectedSize;

    const blobs = [];
    let pending = [];
    let pendingBytes = 0;
    let bytes = 0;
    const reader = response.body.getReader();
    for (;;) {
      let chunk;
      try {
        chunk = await reader.read();
      } catch {
        throw new AgentError(
          stalled
            ? `the transfer stalled: nothing arrived for two minutes (${formatBytes(bytes)} received)`
            : `the transfer broke off after ${formatBytes(bytes)}: the sender went away or the connection was lost`,
        );
      }
      if (chunk.done) break;
      arm();
      pending.push(chunk.value);
      pendingBytes += chunk.value.byteLength;
      bytes += chunk.value.byteLength;
      if (pendingBytes >= foldBytes) {
        blobs.push(new Blob(pending));
        pending = [];
        pendingBytes = 0;
      }
      events.onProgress(bytes, total);
    }
    if (response.headers.has('Content-Length') && bytes !== declared) {
      throw new AgentError(`the transfer ended after ${formatBytes(bytes)} of ${formatBytes(declared)}: the sender went away`);
    }
    blobs.push(new Blob(pending));
    return { blob: new Blob(blobs, { type: 'application/octet-stream' }), route, bytes };
  } finally {
    clearTimeout(timer);
  }
}

// Hands a Blob to the browser's save, under the given name.
export function saveBlob(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.hidden = true;
  document.body.append(a);
  a.click();
  a.remove();
  // The save has taken its copy by the time the page is idle again.
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}
