// Shared by the browser tests: the real server on a free loopback port with a
// temporary directory of its own, Debian's chromium, and a few page helpers.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert');
const { before, after, afterEach } = require('node:test');
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
                       '--disable-component-update', '--disable-sync', '--no-first-run'];

function serverBinary() {
  const bin = process.env.MESHVAL_TEST_SERVER;
  if (!bin) throw new Error('MESHVAL_TEST_SERVER must name the test_server binary');
  return bin;
}

// Resolves once the server prints its port; stop() closes its stdin, which ends it.
async function startServer() {
  const tmpdir = fs.mkdtempSync(path.join(os.tmpdir(), 'meshval-browser-'));
  const child = spawn(serverBinary(), [], { env: { ...process.env, TMPDIR: tmpdir }, stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise(resolve => child.once('exit', resolve));
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', chunk => {
      out += chunk;
      const m = /PORT (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.once('exit', code => reject(new Error('test_server ended early with ' + code)));
    child.once('error', reject);
  });
  return {
    port, tmpdir, url: 'http://127.0.0.1:' + port + '/',
    async stop() {
      child.stdin.end();
      await exited;
      fs.rmSync(tmpdir, { recursive: true, force: true });
    },
  };
}

function launchBrowser() {
  // launch() gives every browser a fresh profile directory of its own.
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
}

// Every test file shares one server and one browser; each test gets fresh contexts.
function setup() {
  const env = { contexts: [], foreign: [], violations: [] };
  afterEach(async () => {
    for (const c of env.contexts.splice(0)) await c.close();
    // The page talks to its own server and nothing else (labs are offline, and
    // results must not leave the lab).
    assert.deepStrictEqual(env.foreign.splice(0), []);
    // The page works within its own Content-Security-Policy: the browser
    // blocked nothing it does.
    assert.deepStrictEqual(env.violations.splice(0), []);
  });
  before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser();
  });
  after(async () => {
    if (env.browser) await env.browser.close();
    if (env.server) await env.server.stop();
  });
  return env;
}

async function newContext(env, options) {
  const context = await env.browser.newContext({ acceptDownloads: true, viewport: { width: 1280, height: 900 }, ...options });
  env.contexts.push(context);
  const own = new URL(env.server.url).origin;
  context.on('request', request => {
    const url = new URL(request.url());
    if (url.origin !== own && url.protocol !== 'blob:' && url.protocol !== 'data:') env.foreign.push(request.url());
  });
  context.on('console', message => {
    if (/Content[- ]Security[- ]Policy/i.test(message.text())) env.violations.push(message.text());
  });
  return context;
}

// A page that has loaded the catalog and shows either the start forms or a session.
async function openPage(context, url) {
  const page = await context.newPage();
  page.scriptErrors = [];
  page.on('pageerror', e => page.scriptErrors.push(e));
  await page.goto(url);
  await page.locator('#loading').waitFor({ state: 'hidden' });
  return page;
}

async function newPage(env, url, options) {
  return openPage(await newContext(env, options), url || env.server.url);
}

async function screenshot(page, name) {
  const dir = process.env.SCREENSHOT_DIR;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, name + '.png'), fullPage: false });
}

async function startSession(page, project, tester) {
  await page.getByLabel('Project name').fill(project);
  await page.getByLabel('Tester name').fill(tester);
  await page.getByRole('button', { name: 'Start session' }).click();
  await page.locator('#campaign').waitFor();
  return page.evaluate(() => new URL(location.href).searchParams.get('db'));
}

async function reload(page) {
  await page.reload();
  await page.locator('#loading').waitFor({ state: 'hidden' });
  return page;
}

// On a narrow screen the session's details and tools are behind the header's menu.
async function openMenu(page) {
  const toggle = page.locator('#menu-toggle');
  if (await toggle.isVisible() && await toggle.getAttribute('aria-expanded') === 'false') await toggle.click();
}

function row(page, id) { return page.locator(`article[data-test-id="${id}"]`); }

async function allSaved(page) {
  await page.locator('#sync-saves', { hasText: 'All changes saved' }).waitFor();
}

// Results as the server holds them, asked from inside the page.
function serverResults(page, dbPath) {
  return page.evaluate(async db => {
    const r = await fetch('/api/load-results', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                                 body: JSON.stringify({ db_path: db }) });
    return r.json();
  }, dbPath);
}

// Retries an assertion until it holds, for what the page does in its own time.
async function eventually(check, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try { return await check(); } catch (e) {
      if (Date.now() > end) throw e;
      await new Promise(r => setTimeout(r, 100));
    }
  }
}

// A page that shows only what it read when it opened: its clock stands still,
// so it does not poll, and a save is sent on blur or click alone.
async function pageThatDoesNotPoll(env, link, options) {
  const context = await newContext(env, options);
  await context.clock.install();
  const page = await openPage(context, link);
  await page.clock.pauseAt(Date.now() + 1000);
  return page;
}

// What this browser keeps of a session's unsaved or undecided changes.
function keptCopy(page) {
  return page.evaluate(() => Object.fromEntries(Object.keys(localStorage).filter(k => k.startsWith('meshval.unsaved:'))
                                                 .map(k => [k, JSON.parse(localStorage.getItem(k))])));
}

async function pressed(page, id) {
  return row(page, id).locator('.status-buttons [aria-pressed="true"]').evaluateAll(bs => bs.map(b => b.dataset.word));
}

module.exports = { openMenu, eventually, pressed, pageThatDoesNotPoll, keptCopy, reload, setup, newContext, openPage, newPage, screenshot, startSession, row, allSaved, serverResults, startServer, launchBrowser };
