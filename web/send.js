// The Send card: choosing, options, the code, progress.

import { describeFailure } from './agent.js';
import { formatBytes, formatCode, RateMeter } from './format.js';
import { uploadArchive, uploadFile } from './upload.js';

const $ = (id) => document.getElementById(id);

let items = [];
let busy = false;

function show(stage) {
  $('send-pick').hidden = stage !== 'pick';
  $('send-ready').hidden = stage !== 'ready';
  $('send-active').hidden = stage !== 'active';
}

function showError(message) {
  const box = $('send-error');
  box.textContent = message;
  box.hidden = !message;
}

function choose(list) {
  items = list.filter((item) => item.file);
  showError('');
  if (items.length === 0) {
    show('pick');
    return;
  }
  const total = items.reduce((sum, item) => sum + item.file.size, 0);
  $('send-summary').textContent =
    items.length === 1
      ? `${items[0].file.name} · ${formatBytes(total)}`
      : `${items.length} files · ${formatBytes(total)}`;
  // Compression applies to a selection archive; live, as offered here, to one file.
  $('opt-compress-row').hidden = items.length === 1;
  $('opt-live-row').hidden = items.length !== 1;
  $('opt-compress').checked = false;
  $('opt-live').checked = false;
  show('ready');
  $('send-start').focus();
}

function fromInput(input) {
  return Array.from(input.files, (file) => ({ file, path: file.webkitRelativePath || file.name }));
}

// Files of a dropped folder, read through the entries API, with their paths in the folder.
async function readEntry(entry, prefix, out) {
  if (entry.isFile) {
    const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
    out.push({ file, path: prefix + entry.name });
    return;
  }
  if (!entry.isDirectory) return;
  const reader = entry.createReader();
  for (;;) {
    const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    if (batch.length === 0) break;
    for (const child of batch) await readEntry(child, `${prefix}${entry.name}/`, out);
  }
}

async function fromDrop(dataTransfer) {
  const entries = Array.from(dataTransfer.items || [])
    .map((item) => (item.webkitGetAsEntry ? item.webkitGetAsEntry() : null))
    .filter(Boolean);
  if (entries.length === 0) return Array.from(dataTransfer.files, (file) => ({ file, path: file.name }));
  const out = [];
  for (const entry of entries) await readEntry(entry, '', out);
  return out;
}

async function start() {
  if (busy || items.length === 0) return;
  busy = true;
  showError('');
  const meter = new RateMeter();
  const progress = $('send-progress');
  const status = $('send-status');
  const live = items.length === 1 && $('opt-live').checked;
  const compress = items.length > 1 && $('opt-compress').checked;
  $('send-start').disabled = true;
  $('send-again').hidden = true;
  const events = {
    onCode(code) {
      $('send-code').textContent = formatCode(code);
      $('send-code').dataset.code = code;
      progress.value = 0;
      status.textContent = live ? 'Waiting for the receiver to start the download… keep this page open.' : 'Uploading to the agent…';
      show('active');
      $('copy-code').focus();
    },
    onProgress(done, total) {
      meter.add(done);
      progress.value = total > 0 ? done / total : 1;
      status.textContent = `${live ? 'Streaming' : 'Uploading'}: ${meter.describe(done, total)}`;
    },
  };
  try {
    if (items.length === 1 && items[0].path === items[0].file.name) {
      await uploadFile(items[0].file, { live }, events);
    } else {
      await uploadArchive(items, { compress, live }, events);
    }
    progress.value = 1;
    status.textContent = live
      ? 'Sent. The receiver has the whole file.'
      : 'Ready. The receiver can download it while this page and the agent stay open.';
    status.dataset.state = 'done';
  } catch (err) {
    status.textContent = 'The transfer failed.';
    status.dataset.state = 'failed';
    showError(describeFailure(err));
  } finally {
    busy = false;
    $('send-start').disabled = false;
    $('send-again').hidden = false;
  }
}

async function copyCode() {
  const code = $('send-code').dataset.code || '';
  try {
    await navigator.clipboard.writeText(code);
    $('copy-code').textContent = 'Copied';
  } catch {
    const range = document.createRange();
    range.selectNodeContents($('send-code'));
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    $('copy-code').textContent = 'Selected';
  }
  setTimeout(() => ($('copy-code').textContent = 'Copy'), 2000);
}

export function setupSend() {
  show('pick');
  for (const id of ['send-files', 'send-folder']) {
    $(id).addEventListener('change', (e) => {
      choose(fromInput(e.target));
      e.target.value = '';
    });
  }
  const drop = $('drop');
  const card = $('send');
  card.addEventListener('dragover', (e) => {
    e.preventDefault();
    drop.classList.add('over');
  });
  card.addEventListener('dragleave', () => drop.classList.remove('over'));
  card.addEventListener('drop', async (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    if (busy) return;
    try {
      choose(await fromDrop(e.dataTransfer));
    } catch (err) {
      showError(`Cannot read what was dropped: ${err.message || err}`);
    }
  });
  $('send-start').addEventListener('click', start);
  $('send-cancel').addEventListener('click', () => choose([]));
  $('send-again').addEventListener('click', () => {
    choose([]);
    $('send-files').focus();
  });
  $('copy-code').addEventListener('click', copyCode);
}

export function setSendEnabled(enabled) {
  $('send-start').disabled = !enabled || busy;
}
