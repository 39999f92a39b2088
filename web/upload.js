// Offering files through the agent.
//
// One file: "POST /api/upload", then its bytes in parts of 16 MiB, four at a time, each part
// tried once more if its connection breaks (an answer from the agent is final: it has marked
// the upload failed). A live upload streams the whole file as one part, since the agent pipes
// it to the receiver in order. Several files: one selection archive, entries sent one after
// the other (the agent writes them into one tar stream), then "finish".

import { AgentError, call, put } from './agent.js';

// Measured with bench/site_flow.mjs --upload-sweep (1 GiB into a release agent, headless
// Chromium, loopback): Chromium's own work per byte bounds the upload, 7 to 15 CPU-s per GiB
// against the agent's 3 to 5, and it falls as parts grow. 4 and 8 MiB parts reached 50 to 89
// MB/s, 16 and 32 MiB parts 100 to 109 MB/s with four or eight in flight, one or two in flight
// 60 to 82 MB/s. 16 MiB four at a time is as fast as the larger settings and keeps the least
// in flight: a part that breaks is sent again whole, and a receiver following the upload
// waits for the earliest part missing.
export const partSize = 16 * 1024 * 1024;
export const parallelParts = 4;

// events: onCode(code, name), onProgress(doneBytes, totalBytes). `parts` and `inFlight`
// default to the settings above; the site benchmark varies them to measure where time goes.
export async function uploadFile(file, { live = false, parts = partSize, inFlight = parallelParts }, events) {
  const segments = live ? 1 : Math.max(1, Math.ceil(file.size / parts));
  const begun = await call('/api/upload', {
    method: 'POST',
    json: { name: file.name, size: file.size, wireSize: file.size, segments, live },
  });
  const code = begun.code;
  events.onCode(code, file.name);

  const loaded = new Array(segments).fill(0);
  const report = () => events.onProgress(loaded.reduce((a, b) => a + b, 0), file.size);
  const sendPart = async (index) => {
    const offset = index * parts;
    const body = live ? file : file.slice(offset, Math.min(file.size, offset + parts));
    for (let attempt = 0; ; attempt += 1) {
      try {
        await put(`/api/upload/${encodeURIComponent(code)}?offset=${offset}`, body, (n) => {
          loaded[index] = n;
          report();
        });
        loaded[index] = body.size;
        report();
        return;
      } catch (err) {
        loaded[index] = 0;
        report();
        // A live upload cannot resend: the receiver already has the first bytes.
        if (live || attempt > 0 || !(err instanceof AgentError) || err.status !== 0) throw err;
      }
    }
  };

  let next = 0;
  const worker = async () => {
    while (next < segments) {
      const index = next;
      next += 1;
      await sendPart(index);
    }
  };
  const workers = [];
  for (let i = 0; i < Math.min(inFlight, segments); i += 1) workers.push(worker());
  await Promise.all(workers);
  return { code, name: file.name };
}

// The archive's name: the folder's name when every file lies in one folder.
export function selectionName(items) {
  const first = items[0].path.split('/')[0];
  const oneFolder = items.every((item) => item.path.includes('/') && item.path.split('/')[0] === first);
  return oneFolder ? first : 'Moravine-selection';
}

// items: [{file, path}] with "/"-separated paths relative to the selection.
export async function uploadArchive(items, { compress = false, live = false }, events) {
  const total = items.reduce((sum, item) => sum + item.file.size, 0);
  const begun = await call('/api/archive', {
    method: 'POST',
    json: { name: selectionName(items), size: total, compress, live },
  });
  events.onCode(begun.code, begun.name);

  let done = 0;
  for (const item of items) {
    const query = new URLSearchParams({ path: item.path });
    if (item.file.lastModified > 0) query.set('modified', String(item.file.lastModified));
    await put(`/api/archive/${encodeURIComponent(begun.id)}/entry?${query}`, item.file, (n) =>
      events.onProgress(done + n, total),
    );
    done += item.file.size;
    events.onProgress(done, total);
  }
  const finished = await call(`/api/archive/${encodeURIComponent(begun.id)}/finish`, { method: 'POST' });
  return { code: finished.code, name: finished.name };
}
