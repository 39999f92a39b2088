/*
 * Holds the launcher's control page as one constant string, with its styles and script inline, and
 * hands it out unchanged. Once loaded, the page drives itself: it fetches /status at once and then
 * every second, and redraws the status text, cache figures and buttons from the reply. A button
 * sends a POST to /run, /stop or /clear-cache, ignores the reply's content and refreshes, so what
 * the user sees comes from /status alone. The paths are relative, so the server that delivers the
 * page must answer these routes too.
 */
#include "src/desktop/control_page.hpp"

namespace moravine {

namespace {

// The literal ends at the closing parenthesis followed by html and a quote, so the script's own
// quotes and parentheses need no escaping. show() expects state, message, cacheBytes and
// cacheFiles. Run is enabled in "stopped" and "error", Stop in "starting" and "running", Clear
// when Run is and files are cached; any other state disables all three. A clicked button is
// disabled at once, and show() alone enables it again, so it stays off until a refresh succeeds.
// formatBytes divides by 1024 and stops at TB: 1023 gives "1023 B", 1536 gives "1.5 KB".
constexpr std::string_view page = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Moravine Connect</title>
<style>
  :root { --accent: #2563eb; --ink: #1f2937; --muted: #5b6472; --page: #eef2f7; }
  * { box-sizing: border-box; }
  body { margin: 0; background: var(--page); color: var(--ink);
         font: 15px system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
  main { max-width: 650px; margin: 0 auto; padding: 32px 20px; }
  header { display: flex; align-items: center; gap: 14px; margin-bottom: 24px; }
  .logo { width: 48px; height: 48px; border-radius: 14px; background: var(--accent); color: #fff;
          display: grid; place-items: center; font-size: 24px; font-weight: 700; }
  h1 { margin: 0; font-size: 22px; }
  .tagline { margin: 2px 0 0; color: var(--muted); }
  .card { background: #fff; border-radius: 18px; padding: 20px 22px; margin-bottom: 18px;
          box-shadow: 0 6px 24px rgba(31, 41, 55, 0.08); }
  .label { font-size: 11px; font-weight: 600; letter-spacing: 0.12em; color: var(--muted);
           text-transform: uppercase; margin: 0 0 12px; }
  #status { background: #eff4ff; color: var(--accent); border-radius: 12px; padding: 12px 14px;
            margin-bottom: 14px; min-height: 44px; }
  .buttons { display: flex; gap: 10px; flex-wrap: wrap; }
  button { font: inherit; border-radius: 12px; padding: 10px 16px; cursor: pointer;
           border: 1px solid #d1d5db; background: #fff; color: var(--ink); }
  button.primary { background: var(--accent); border-color: var(--accent); color: #fff; font-weight: 600; }
  button.accent-text { color: var(--accent); }
  button:disabled { opacity: 0.45; cursor: default; }
  #cacheSize { font-size: 28px; font-weight: 700; }
  #cacheFiles { color: var(--muted); margin: 2px 0 14px; }
  .note { color: var(--muted); font-size: 13px; margin: 14px 0 0; }
  footer { text-align: center; color: var(--muted); font-size: 13px; }
</style>
</head>
<body>
<main>
  <header>
    <div class="logo" aria-hidden="true">M</div>
    <div>
      <h1>Moravine</h1>
      <p class="tagline">Private file transfer</p>
    </div>
  </header>

  <section class="card" aria-labelledby="connection-label">
    <p class="label" id="connection-label">Connection</p>
    <div id="status" role="status" aria-live="polite">Checking…</div>
    <div class="buttons">
      <button id="run" class="primary">Run &amp; open Moravine</button>
      <button id="stop">Stop agent</button>
    </div>
  </section>

  <section class="card" aria-labelledby="cache-label">
    <p class="label" id="cache-label">Temporary cache</p>
    <div id="cacheSize">0 B</div>
    <div id="cacheFiles">0 cached files</div>
    <button id="clear" class="accent-text">Clear cache</button>
    <p class="note">Live transfers do not create a full disk copy. Stop the agent before manually clearing crash leftovers.</p>
  </section>

  <footer>Moravine Connect · v1.4.0</footer>
</main>
<script>
  'use strict';

  const units = ['B', 'KB', 'MB', 'GB', 'TB'];

  function formatBytes(n) {
    let value = n;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit++;
    }
    return unit === 0 ? `${value} B` : `${value.toFixed(1)} ${units[unit]}`;
  }

  const $ = (id) => document.getElementById(id);

  function show(s) {
    $('status').textContent = s.message;
    $('cacheSize').textContent = formatBytes(s.cacheBytes);
    $('cacheFiles').textContent = `${s.cacheFiles} cached file${s.cacheFiles === 1 ? '' : 's'}`;
    const idle = s.state === 'stopped' || s.state === 'error';
    $('run').disabled = !idle;
    $('stop').disabled = !(s.state === 'starting' || s.state === 'running');
    $('clear').disabled = !(idle && s.cacheFiles !== 0);
  }

  async function refresh() {
    try {
      const reply = await fetch('/status', { cache: 'no-store' });
      show(await reply.json());
    } catch (err) {
      // The launcher may have ended; the next refresh tries again.
    }
  }

  function action(id, path) {
    $(id).addEventListener('click', async () => {
      $(id).disabled = true;
      try {
        await fetch(path, { method: 'POST' });
      } catch (err) {
        // Shown by the next refresh.
      }
      await refresh();
    });
  }

  action('run', '/run');
  action('stop', '/stop');
  action('clear', '/clear-cache');
  refresh();
  setInterval(refresh, 1000);
</script>
</body>
</html>
)html";

}  // namespace

// The view points into a string literal, so it stays valid for the whole run and callers need no
// copy. Nothing is filled in per request: the version in the footer is part of the text and
// changes only with a rebuild.
std::string_view controlPageHTML() {
    return page;
}

}  // namespace moravine
