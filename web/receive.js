// The Receive card: the code, what it offers, the download.

import { describeFailure } from './agent.js';
import { diskSaveAvailable, saveToDisk } from './disk-save.js';
import { download, downloadURL, lookUp, saveBlob } from './download.js';
import { formatBytes, normalizeCode, RateMeter } from './format.js';

const $ = (id) => document.getElementById(id);

let offer = null;
let busy = false;

function showError(message) {
  const box = $('receive-error');
  box.textContent = message;
  box.hidden = !message;
}

async function find(event) {
  event.preventDefault();
  if (busy) return;
  const code = normalizeCode($('receive-code').value);
  $('receive-code').value = code;
  showError('');
  $('offer').hidden = true;
  offer = null;
  if (code.length !== 6) {
    showError('A code has six digits.');
    $('receive-code').focus();
    return;
  }
  busy = true;
  $('receive-find').disabled = true;
  try {
    const found = await lookUp(code);
    offer = { code, name: found.name, size: found.size, encoding: found.encoding };
    $('offer-name').textContent = found.name;
    $('offer-size').textContent = formatBytes(found.size);
    $('offer-compressed').textContent = found.encoding === 'gzip' ? 'yes (unpacked on the way)' : 'no';
    $('receive-direct').href = downloadURL(code);
    $('receive-progress').hidden = true;
    $('receive-route').textContent = '';
    $('receive-status').textContent = '';
    delete $('receive-status').dataset.state;
    $('offer').hidden = false;
    $('receive-download').disabled = false;
    $('receive-download').focus();
  } catch (err) {
    showError(describeFailure(err));
  } finally {
    busy = false;
    $('receive-find').disabled = false;
  }
}

async function fetchOffer() {
  if (busy || !offer) return;
  busy = true;
  showError('');
  const meter = new RateMeter();
  const progress = $('receive-progress');
  const status = $('receive-status');
  $('receive-download').disabled = true;
  progress.hidden = false;
  progress.value = 0;
  status.textContent = 'Connecting to the sender…';
  delete status.dataset.state;
  const events = {
    onRoute(route) {
      $('receive-route').textContent = `Route: ${route || 'unknown'}`;
    },
    onProgress(done, total) {
      meter.add(done);
      progress.value = total > 0 ? Math.min(1, done / total) : 0;
      status.textContent = `Downloading: ${meter.describe(done, total)}`;
      status.dataset.received = String(done);
    },
  };
  try {
    // Straight to disk where the browser allows it; else gathered in a Blob and saved at the end.
    const toDisk = await diskSaveAvailable();
    status.dataset.path = toDisk ? 'disk' : 'blob';
    let got;
    if (toDisk) {
      got = await saveToDisk(offer.code, offer.name, offer.size, events);
    } else {
      got = await download(offer.code, offer.size, events);
      saveBlob(got.blob, offer.name);
    }
    progress.value = 1;
    status.textContent = `Saved ${offer.name} (${formatBytes(got.bytes)}).`;
    status.dataset.state = 'done';
  } catch (err) {
    status.textContent = 'The download failed.';
    status.dataset.state = 'failed';
    showError(describeFailure(err));
    $('receive-download').disabled = false;
  } finally {
    busy = false;
  }
}

export function setupReceive() {
  $('receive-form').addEventListener('submit', find);
  $('receive-code').addEventListener('paste', () => {
    // Let the paste land, then keep only the digits.
    setTimeout(() => {
      $('receive-code').value = normalizeCode($('receive-code').value).slice(0, 6);
    });
  });
  $('receive-download').addEventListener('click', fetchOffer);
}
