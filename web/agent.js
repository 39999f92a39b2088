// The agent on this computer: where it is, whether it answers, and its replies.
//
// The address comes from "?agent=host:port", else from this browser's saved setting, else the
// default. Only loopback hosts are used: a link that named another host would otherwise send
// the user's files to whoever runs it.

export const defaultAgent = '127.0.0.1:8941';
const storageKey = 'moravine.agent';

export function isLoopbackAddress(text) {
  const m = /^(127\.0\.0\.1|localhost):(\d{1,5})$/.exec(String(text).trim());
  return m !== null && Number(m[2]) > 0 && Number(m[2]) < 65536;
}

export function agentAddress() {
  const fromQuery = new URLSearchParams(location.search).get('agent');
  if (fromQuery && isLoopbackAddress(fromQuery)) return fromQuery.trim();
  let saved = null;
  try {
    saved = localStorage.getItem(storageKey);
  } catch {
    // Storage may be off; the default then applies.
  }
  if (saved && isLoopbackAddress(saved)) return saved;
  return defaultAgent;
}

export function saveAgentAddress(text) {
  if (!isLoopbackAddress(text)) return false;
  try {
    localStorage.setItem(storageKey, text.trim());
  } catch {
    return false;
  }
  return true;
}

export function agentURL(path) {
  return `http://${agentAddress()}${path}`;
}

// What the agent said when a request failed: its {"error": ...} text, or its plain text.
export async function errorText(response) {
  const body = await response.text().catch(() => '');
  try {
    const parsed = JSON.parse(body);
    if (parsed && typeof parsed.error === 'string') return parsed.error;
  } catch {
    // Not JSON: the plain text follows.
  }
  return body.trim() || `HTTP ${response.status}`;
}

export class AgentError extends Error {
  constructor(message, status = 0) {
    super(message);
    this.status = status;
  }
}

// A failure as the page shows it: the agent's own words when it answered, else what the page
// saw happen.
export function describeFailure(err) {
  const text = String((err && err.message) || err);
  if (err instanceof AgentError && err.status > 0) return `The agent reports: ${text}`;
  return `${text.charAt(0).toUpperCase()}${text.slice(1)}.`;
}

// fetch with a time limit; network failures become AgentError with status 0.
export async function call(path, { method = 'GET', json, timeoutMs = 30000 } = {}) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  let response;
  try {
    response = await fetch(agentURL(path), {
      method,
      headers: json === undefined ? undefined : { 'Content-Type': 'application/json' },
      body: json === undefined ? undefined : JSON.stringify(json),
      signal: controller.signal,
      cache: 'no-store',
    });
  } catch (err) {
    throw new AgentError(controller.signal.aborted ? 'the agent did not answer in time' : 'cannot reach the agent');
  } finally {
    clearTimeout(timer);
  }
  if (!response.ok) throw new AgentError(await errorText(response), response.status);
  return response.json();
}

// Sends one body with XMLHttpRequest, which reports upload progress (fetch does not).
// Resolves with the parsed JSON reply; rejects with AgentError (status 0: the request never
// got an answer, worth one more try).
export function put(path, body, onProgress, { signal } = {}) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('PUT', agentURL(path));
    xhr.setRequestHeader('Content-Type', 'application/octet-stream');
    xhr.upload.onprogress = (e) => onProgress(e.loaded);
    xhr.onload = () => {
      let reply = null;
      try {
        reply = JSON.parse(xhr.responseText);
      } catch {
        // handled below
      }
      if (xhr.status >= 200 && xhr.status < 300) {
        resolve(reply || {});
      } else {
        const text = reply && typeof reply.error === 'string' ? reply.error : xhr.responseText.trim();
        reject(new AgentError(text || `HTTP ${xhr.status}`, xhr.status));
      }
    };
    xhr.onerror = () => reject(new AgentError('the connection to the agent broke', 0));
    xhr.onabort = () => reject(new AgentError('cancelled', -1));
    if (signal) signal.addEventListener('abort', () => xhr.abort(), { once: true });
    xhr.send(body);
  });
}
