// Starts the page: finds the agent, and keeps looking quietly while it is missing.

import { agentAddress, call, saveAgentAddress } from './agent.js';
import { startDiskSave } from './disk-save.js';
import { setupReceive } from './receive.js';
import { setSendEnabled, setupSend } from './send.js';

const $ = (id) => document.getElementById(id);
const retryMs = 3000;

async function checkAgent() {
  let ok = false;
  try {
    const stats = await call('/api/stats', { timeoutMs: 2500 });
    ok = typeof stats.peerId === 'string';
  } catch {
    ok = false;
  }
  $('agent-missing').hidden = ok;
  document.body.dataset.agent = ok ? 'connected' : 'missing';
  $('agent-state').textContent = ok ? `Agent connected at ${agentAddress()}.` : `Looking for the agent at ${agentAddress()}…`;
  setSendEnabled(ok);
  $('receive-find').disabled = !ok;
  setTimeout(checkAgent, retryMs);
}

function setupAgentForm() {
  $('agent-address').value = agentAddress();
  $('agent-address-text').textContent = agentAddress();
  // The reference deployment serves this page from the coordinator itself (relay --site-root).
  for (const span of document.querySelectorAll('.site-origin')) span.textContent = location.origin;
  $('agent-form').addEventListener('submit', (e) => {
    e.preventDefault();
    if (saveAgentAddress($('agent-address').value)) {
      const url = new URL(location.href);
      url.searchParams.delete('agent');
      location.href = url.toString();
    } else {
      $('agent-state').textContent = 'Use 127.0.0.1:PORT or localhost:PORT.';
    }
  });
}

setupAgentForm();
// Ready before the first download, which then goes straight to disk.
startDiskSave();
setupSend();
setupReceive();
checkAgent();
