// Reports and database copies leave the page as downloads; a copy comes back
// by upload and the session goes on from it.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const env = h.setup();

async function downloadBy(page, buttonName) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: buttonName }).click()]);
  return { name: download.suggestedFilename(), bytes: fs.readFileSync(await download.path()) };
}

test('both reports are exported and downloaded, and an export failure shows the server\'s text', async () => {
  const page = await h.newPage(env);
  await h.startSession(page, 'Report project', 'gina');
  await h.row(page, '5.1').getByRole('button', { name: 'Blocked' }).click();
  // Typed but not yet saved when the export starts: the export waits for it.
  await h.row(page, '5.1').getByLabel('Notes').fill('Waiting for build server');

  const txt = await downloadBy(page, 'Text report');
  assert.match(txt.name, /^mesh_report_\d{14}\.txt$/);
  const lines = txt.bytes.toString('utf8').split('\n');
  assert.equal(lines[0], '='.repeat(80));
  assert.equal(lines[1], 'MESH NETWORK VALIDATION TEST REPORT');
  assert.equal(lines[4], 'Project: Report project');
  assert.ok(lines.includes('  Notes: Waiting for build server'));
  assert.match(await page.locator('#notice-text').textContent(), /^Text report mesh_report_\d{14}\.txt is downloading\.$/);

  const csv = await downloadBy(page, 'CSV report');
  assert.match(csv.name, /^mesh_report_\d{14}\.csv$/);
  const records = csv.bytes.toString('utf8').split('\r\n');
  assert.equal(records[0], 'Stage ID,Test ID,Description,Priority,Status,Notes,Tester,Timestamp');
  assert.match(records[1], /^5,5\.1,Tag code base,Required,Blocked,Waiting for build server,gina,\d{4}-/);

  await page.route('**/api/export-report', route => route.fulfill({ json: { success: false, error: 'No space left on device' } }));
  await page.getByRole('button', { name: 'CSV report' }).click();
  await page.locator('#notice.error', { hasText: 'CSV report failed: No space left on device' }).waitFor();
  await h.screenshot(page, 'export-error');
});

test('a saved database copy is uploaded again and the session goes on from it', async () => {
  const page = await h.newPage(env);
  const first = await h.startSession(page, 'Copy project', 'hal');
  await h.row(page, '3.4').getByRole('button', { name: 'Failed' }).click();
  await h.row(page, '3.4').getByLabel('Notes').fill('no 2.4GHz backhaul');
  await h.allSaved(page);

  const copy = await downloadBy(page, 'Save database copy');
  assert.match(copy.name, /^mesh_validation_\d{14}\.db$/);
  assert.equal(copy.bytes.subarray(0, 16).toString('latin1'), 'SQLite format 3\0');
  const saved = path.join(env.server.tmpdir, 'downloaded-' + copy.name);
  fs.writeFileSync(saved, copy.bytes);

  // Neither a new session nor leaving shows anything of this one in the header, its buttons or the form.
  const left = async () => {
    assert.equal(await page.locator('#session-info').isVisible(), false);
    for (const name of ['Text report', 'CSV report', 'Save database copy', 'Share link']) {
      assert.equal(await page.getByRole('button', { name }).isVisible(), false, name);
    }
    assert.equal(await page.getByLabel('Project name').inputValue(), '');
    assert.equal(await page.title(), 'Mesh validation campaign');
  };
  await page.getByRole('button', { name: 'New session' }).click();
  await left();
  assert.equal(await page.getByLabel('Tester name').inputValue(), 'hal', 'this browser\'s own name');
  await page.getByRole('button', { name: 'Back to the current session' }).click();
  assert.equal(await page.locator('#info-project').textContent(), 'Copy project');
  assert.equal(await page.title(), 'Copy project · Mesh validation campaign');
  await page.getByRole('button', { name: 'Leave session' }).click();
  await left();
  assert.equal(await page.locator('#campaign').isVisible(), false);
  assert.equal(new URL(page.url()).search, '');
  await h.reload(page);
  assert.equal(await page.getByLabel('Project name').isVisible(), true, 'a left session is not resumed');

  // A file that is no database is refused with the server's own words.
  const junk = path.join(env.server.tmpdir, 'notes.txt');
  fs.writeFileSync(junk, 'just some text, not a database at all..........................................................');
  await page.getByLabel('Database copy (.db)').setInputFiles(junk);
  await page.getByRole('button', { name: 'Continue from this file' }).click();
  await page.locator('#notice.error', { hasText: 'Could not continue from notes.txt: file is not a database' }).waitFor();

  await page.getByLabel('Database copy (.db)').setInputFiles(saved);
  await page.getByRole('button', { name: 'Continue from this file' }).click();
  await page.locator('#campaign').waitFor();
  const uploaded = new URL(page.url()).searchParams.get('db');
  assert.match(uploaded, /uploaded_db_\d{14}\.db$/);
  assert.notEqual(uploaded, first);
  assert.equal(await page.locator('#info-project').textContent(), 'Copy project');
  assert.deepEqual(await h.pressed(page, '3.4'), ['Failed']);
  assert.equal(await h.row(page, '3.4').getByLabel('Notes').inputValue(), 'no 2.4GHz backhaul');

  await h.row(page, '3.5').getByRole('button', { name: 'Passed' }).click();
  await h.allSaved(page);
  await h.screenshot(page, 'continued-from-upload');
  await h.reload(page);
  assert.deepEqual(await h.pressed(page, '3.5'), ['Passed']);
  assert.deepEqual(Object.keys((await h.serverResults(page, uploaded)).test_results['3']), ['3.4', '3.5']);
  assert.deepEqual(Object.keys((await h.serverResults(page, first)).test_results['3']), ['3.4'], 'the original stays as it was');
});
