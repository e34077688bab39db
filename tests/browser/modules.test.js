// The page's modules loaded each as itself, as the browser would run them
// unjoined: a name one module uses without importing it fails here, where the
// build, joining them into one scope, would let it pass.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const env = h.setup();
const WEB = path.join(__dirname, '../../web');

// The markup as written, its style and modules read from web/; the API is the real server's.
async function unjoinedPage() {
  const context = await h.newContext(env);
  await context.route(url => url.pathname === '/' || url.pathname === '/style.css' || url.pathname.startsWith('/js/'), route => {
    const { pathname } = new URL(route.request().url());
    if (pathname === '/') return route.fulfill({ contentType: 'text/html', body: fs.readFileSync(path.join(WEB, 'index.html')) });
    return route.fulfill({ path: path.join(WEB, pathname) });
  });
  return h.openPage(context, env.server.url);
}

test('the page\'s modules, each loaded as itself, record a session through every part of the page', async () => {
  const page = await unjoinedPage();
  assert.equal(await page.locator('script[type="module"][src="js/main.js"]').count(), 1, 'the modules are not the joined page');
  const db = await h.startSession(page, 'Modules', 'mo');
  await h.row(page, '1.1').getByRole('button', { name: 'Failed' }).click();
  await h.row(page, '1.2').getByLabel('Notes').fill('typed');
  await h.row(page, '1.2').getByLabel('Notes').press('Escape');
  await page.keyboard.press('j');
  await page.keyboard.press('1');
  await page.locator('#filter-status').selectOption('Failed');
  await page.locator('#progress-panel summary').click();
  await page.locator('#baseline-panel summary').click();
  await page.getByRole('button', { name: 'Print sign-off' }).evaluate(b => { window.print = () => {}; b.click(); });
  await h.allSaved(page);
  const stored = (await h.serverResults(page, db)).test_results['1'];
  assert.deepEqual([stored['1.1'].status, stored['1.2'].notes, stored['1.3'].status], ['Failed', 'typed', 'Passed']);
  await h.reload(page);
  assert.deepEqual(await h.pressed(page, '1.1'), ['Failed']);
  await page.getByRole('button', { name: 'Leave session' }).click();
  await page.locator('#recent-list li').first().waitFor();
  assert.deepEqual(page.scriptErrors, []);
});
