// A rig's JUnit file imported from the session's tools: the rows take the
// results, a person's result stays, the summary names the testcases that
// matched nothing, and a recorded case's link lands on its row.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const env = h.setup();

const RIG_FILE = `<?xml version="1.0" encoding="UTF-8"?>
<testsuites>
  <testsuite name="nightly" hostname="rig-7" timestamp="2026-01-10T09:00:00">
    <testcase name="1.0 boot"><failure message="no beacon"/></testcase>
    <testcase name="[1.8.3] roaming after reboot"/>
    <testcase name="throughput"><properties><property name="test_id" value="4.2"/></properties>
      <failure message="312 Mbit/s, wanted 400"/></testcase>
    <testcase name="roaming after reboot"/>
    <testcase name="soak"><properties><property name="test_id" value="9.9"/></properties></testcase>
  </testsuite>
</testsuites>
`;

test('a file imported from the page fills the rows, keeps a person\'s result and links each case to its row', async () => {
  const page = await h.newPage(env);
  const db = await h.startSession(page, 'Import project', 'gina');
  await h.row(page, '1.0').getByRole('button', { name: 'Passed' }).click();
  await h.allSaved(page);

  await page.locator('#import-panel summary').click();
  await page.getByLabel('JUnit XML file').setInputFiles({ name: 'nightly.xml', mimeType: 'application/xml', buffer: Buffer.from(RIG_FILE) });
  await page.getByRole('button', { name: 'Import', exact: true }).click();

  const summary = page.locator('#import-summary');
  await summary.getByText('nightly.xml: 2 recorded, 1 kept as recorded by a person, 0 unchanged, 2 unmatched.').waitFor();
  const unmatched = await summary.locator('h3:has-text("Unmatched") + ul li').allTextContents();
  assert.deepEqual(unmatched, [
    '“roaming after reboot” (line 8): no test_id or case_id property, and no case id first in its name',
    '“soak” (line 9): its property names 9.9, which is no case of the campaign',
  ]);
  assert.match(await summary.locator('h3:has-text("Kept") + ul li').textContent(), /^1\.0 stays Passed \(gina\); the file says Failed$/);

  // The rows show what was recorded without a reload, and the person's result stays.
  await h.eventually(async () => assert.deepEqual(await h.pressed(page, '4.2'), ['Failed']));
  assert.deepEqual(await h.pressed(page, '1.8.3'), ['Passed']);
  assert.deepEqual(await h.pressed(page, '1.0'), ['Passed']);
  assert.match(await h.row(page, '4.2').getByLabel('Notes').inputValue(), /^312 Mbit\/s, wanted 400\nImported from JUnit/);
  await h.screenshot(page, 'import-summary');

  // A recorded case's link lands on its row, far down the page.
  await summary.getByRole('link', { name: '4.2' }).click();
  await h.eventually(async () => {
    assert.equal(await page.evaluate(() => document.activeElement.dataset.testId), '4.2');
    const box = await h.row(page, '4.2').boundingBox();
    assert.ok(box.y >= 0 && box.y < 900, 'the row is on screen');
  });

  const stored = await h.serverResults(page, db);
  assert.equal(stored.test_results['4']['4.2'].tester, 'gina');
  assert.equal(stored.test_results['1']['1.0'].status, 'Passed');
  assert.deepEqual(page.scriptErrors, []);
});

test('a file the server refuses is named in the notice and changes no row', async () => {
  const page = await h.newPage(env);
  await h.startSession(page, 'Import refusal', 'hana');
  await page.locator('#import-panel summary').click();
  await page.getByLabel('JUnit XML file').setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('all green') });
  await page.getByRole('button', { name: 'Import', exact: true }).click();
  await page.locator('#notice.error', { hasText: 'Could not import notes.txt: The JUnit file is not well-formed XML' }).waitFor();
  assert.equal(await page.locator('#import-summary').textContent(), '');
  assert.deepEqual(await h.pressed(page, '1.0'), []);
});

test('on a phone the menu\'s link opens the import panel, and a case\'s link lands on its row', async () => {
  const page = await h.newPage(env, null, { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
  await h.startSession(page, 'Import on a phone', 'ines');
  await h.openMenu(page);
  await page.getByRole('link', { name: 'Import automated results' }).click();
  assert.equal(await page.locator('#import-panel').evaluate(d => d.open), true);
  await page.getByLabel('JUnit XML file').setInputFiles({ name: 'nightly.xml', mimeType: 'application/xml', buffer: Buffer.from(RIG_FILE) });
  await page.getByRole('button', { name: 'Import', exact: true }).click();
  await page.locator('#import-summary', { hasText: 'nightly.xml: 3 recorded' }).waitFor();
  await h.screenshot(page, 'import-summary-phone');
  await page.locator('#import-summary').getByRole('link', { name: '1.8.3' }).click();
  await h.eventually(async () => assert.equal(await page.evaluate(() => document.activeElement.dataset.testId), '1.8.3'));
  assert.deepEqual(await h.pressed(page, '1.8.3'), ['Passed']);
});
