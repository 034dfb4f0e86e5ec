// Drives headless Chromium over the DevTools protocol (Node's built-in WebSocket,
// no packages) against the status page:
//   node --experimental-websocket browser_check.mjs CONFIG_JSON
// CONFIG_JSON: {"chromium", "url", "screenshot", "counter", "bump": [argv], "stop": [argv]}.
// Loads the page, waits for the version, runs `bump`, waits until a refresh shows
// the counter moved, takes a screenshot, runs `stop` and waits for "Error!".
// Prints one JSON line with what it saw; exits 1 on any failure.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const cfg = JSON.parse(process.argv[2]);
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'veyrun-chromium-'));
const flags = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`,
  '--remote-debugging-port=0', '--window-size=1600,900', 'about:blank'];
if (process.getuid && process.getuid() === 0) flags.unshift('--no-sandbox');
const browser = spawn(cfg.chromium, flags, { stdio: ['ignore', 'ignore', 'pipe'] });

let finished = false;
function cleanUp() {
  if (!browser.killed) browser.kill('SIGKILL');
  fs.rmSync(profile, { recursive: true, force: true });
}
function fail(message) {
  if (finished) return;
  finished = true;
  console.log(JSON.stringify({ error: String(message) }));
  cleanUp();
  process.exit(1);
}
setTimeout(() => fail('overall deadline passed'), 60000).unref();

const endpoint = await new Promise((resolve, reject) => {
  let seen = '';
  browser.stderr.on('data', (chunk) => {
    seen += chunk;
    const m = seen.match(/DevTools listening on (ws:\/\/\S+)/);
    if (m) resolve(m[1]);
  });
  browser.on('exit', (code) => reject(new Error(`chromium exited with ${code}: ${seen}`)));
  setTimeout(() => reject(new Error('chromium did not start: ' + seen)), 20000);
}).catch(fail);

const ws = new WebSocket(endpoint);
await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; }).catch(fail);
let nextId = 1;
const pending = new Map();
ws.onmessage = (event) => {
  const msg = JSON.parse(event.data);
  if (msg.id && pending.has(msg.id)) {
    const { resolve, reject } = pending.get(msg.id);
    pending.delete(msg.id);
    if (msg.error) reject(new Error(JSON.stringify(msg.error)));
    else resolve(msg.result);
  }
};
// A browser that goes away fails what still waits for it: an await that never
// settles would end node with status 13 instead.
ws.onclose = () => {
  for (const { reject } of pending.values()) reject(new Error('the DevTools connection closed'));
  pending.clear();
};
function send(method, params = {}, sessionId = undefined) {
  const id = nextId++;
  ws.send(JSON.stringify({ id, method, params, sessionId }));
  return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
try {
  const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  const page = (method, params) => send(method, params, sessionId);
  await page('Page.enable');
  await page('Emulation.setDeviceMetricsOverride', { width: 1600, height: 900, deviceScaleFactor: 1, mobile: false });

  // What the page shows, read from the rendered DOM.
  const probe = `(() => {
    const text = (id) => (document.getElementById(id) || {}).textContent || '';
    const metric = [...document.querySelectorAll('#stats .metric')]
      .find((m) => m.querySelector('.metric-label').textContent === 'proxy_frontend.${cfg.counter}:');
    return JSON.stringify({
      panel: text('statspanel'),
      counter: metric ? metric.querySelector('.metric-value').textContent : null,
      stats: [...document.querySelectorAll('#stats .metric-label')].map((l) => l.textContent),
      servers: [...document.querySelectorAll('#servers .server')].map((s) => s.textContent),
      serverElements: document.querySelectorAll('#servers .server *').length,
      injected: document.querySelectorAll('#servers b, #servers img, #servers script').length,
      title: document.title,
    });
  })()`;
  const look = async () => JSON.parse((await page('Runtime.evaluate', { expression: probe, returnByValue: true })).result.value);
  async function waitFor(what, test, ms) {
    const until = Date.now() + ms;
    for (;;) {
      const seen = await look();
      if (test(seen)) return seen;
      if (Date.now() > until) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(seen)}`);
      await sleep(100);
    }
  }

  await page('Page.navigate', { url: cfg.url });
  const first = await waitFor('the version', (s) => s.panel.includes('proxy.version:') && s.counter !== null, 15000);
  spawnSync(cfg.bump[0], cfg.bump.slice(1), { stdio: 'ignore' });  // its exit status is not the point
  const bumpedAt = Date.now();
  const moved = await waitFor('a refresh with the moved counter', (s) => s.counter !== first.counter, 10000);
  const refreshMs = Date.now() - bumpedAt;
  const shot = await page('Page.captureScreenshot', { format: 'png' });
  fs.writeFileSync(cfg.screenshot, Buffer.from(shot.data, 'base64'));
  spawnSync(cfg.stop[0], cfg.stop.slice(1), { stdio: 'ignore' });
  const failed = await waitFor('Error!', (s) => s.panel === 'Error!', 10000);
  finished = true;
  console.log(JSON.stringify({ title: first.title, panel: first.panel, stats: first.stats,
    counterBefore: first.counter, counterAfter: moved.counter, refreshMs, servers: moved.servers,
    serverElements: moved.serverElements, injected: moved.injected, panelAfterStop: failed.panel }));
  // What was seen is printed; a busy browser that is slow to close is killed.
  try {
    await Promise.race([send('Browser.close').catch(() => {}), sleep(2000)]);
  } catch {}
  cleanUp();
  process.exit(0);
} catch (e) {
  fail(e.message || e);
}
