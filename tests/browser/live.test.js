// Two testers on one session, and saves that fail: nothing typed is lost.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const env = h.setup();

test('a second tester on the shared link sees saves without a reload, and keeps the field being edited', async () => {
  const alice = await h.newPage(env);
  const db = await h.startSession(alice, 'Shared', 'alice');
  await alice.getByRole('button', { name: 'Share link' }).click();
  const link = await alice.getByLabel('Link to this session').inputValue();
  assert.equal(new URL(link).searchParams.get('db'), db);

  const bob = await h.newPage(env, link);
  await bob.locator('#campaign').waitFor();
  assert.equal(await bob.locator('#info-project').textContent(), 'Shared');
  await bob.getByLabel('Your name').fill('bob');

  // Bob writes into 1.6 and stays in the field.
  const bobNotes = h.row(bob, '1.6').getByLabel('Notes');
  await bobNotes.fill('draft from bob');
  await h.allSaved(bob);
  await bobNotes.focus();

  // Alice writes over bob's draft once her page has shown it (an unseen draft would be a conflict).
  await h.eventually(async () => assert.equal(await h.row(alice, '1.6').getByLabel('Notes').inputValue(), 'draft from bob'), 12000);
  await h.row(alice, '1.6').getByLabel('Notes').fill('from alice');
  await h.row(alice, '1.6').getByLabel('Notes').blur();
  await h.allSaved(alice);
  await h.row(alice, '1.5').getByRole('button', { name: 'Failed' }).click();
  await h.row(alice, '1.5').getByLabel('Notes').fill('VAP mac differs');
  await h.row(alice, '1.5').getByLabel('Notes').blur();
  await h.allSaved(alice);

  // Once bob sees alice's later save, he has been sent her notes on 1.6 too.
  await h.eventually(async () => {
    assert.deepEqual(await h.pressed(bob, '1.5'), ['Failed']);
    assert.equal(await h.row(bob, '1.5').getByLabel('Notes').inputValue(), 'VAP mac differs');
  }, 12000);
  assert.equal((await h.serverResults(bob, db)).test_results['1']['1.6'].notes, 'from alice');
  assert.equal(await bobNotes.inputValue(), 'draft from bob', 'the field under the cursor is left alone');
  assert.equal(await bob.locator('#stage-2 .gate').textContent(), '⚠ Stage 2 is blocked by test case 1.5 (Failed).');
  await h.screenshot(bob, 'second-tester');

  // Bob's own status carries his name as tester.
  await h.row(bob, '1.7').getByRole('button', { name: 'Passed' }).click();
  await h.allSaved(bob);
  assert.equal((await h.serverResults(bob, db)).test_results['1']['1.7'].tester, 'bob');
});

test('a failed save keeps the values, shows why, and goes through once the server answers again', async () => {
  const page = await h.newPage(env);
  const db = await h.startSession(page, 'Flaky', 'ivy');
  const r = h.row(page, '2.0');
  const state = r.locator('.tc-state');

  await page.route('**/api/save-test', route => route.fulfill({ json: { success: false, error: 'database is locked' } }));
  await r.getByRole('button', { name: 'Blocked' }).click();
  await state.filter({ hasText: 'Not saved: database is locked' }).waitFor();
  assert.equal(await page.locator('#sync-saves').textContent(), '1 change not saved, retrying');

  // The server is gone altogether; notes typed meanwhile join the pending save.
  await page.unroute('**/api/save-test');
  await page.route('**/api/save-test', route => route.abort('connectionrefused'));
  await r.getByLabel('Notes').fill('typed while offline');
  await r.getByRole('button', { name: 'Retry' }).click();
  await state.filter({ hasText: 'Not saved: Cannot reach the server' }).waitFor();
  // Results still arrive meanwhile; they must not replace what is waiting to be saved.
  const checked = await page.locator('#sync-live').textContent();
  await h.eventually(async () => assert.notEqual(await page.locator('#sync-live').textContent(), checked), 10000);
  assert.deepEqual(await h.pressed(page, '2.0'), ['Blocked']);
  assert.equal(await r.getByLabel('Notes').inputValue(), 'typed while offline');
  await h.screenshot(page, 'save-failed');

  await page.unroute('**/api/save-test');
  await state.filter({ hasText: /^Saved at / }).waitFor({ timeout: 15000 });
  const saved = (await h.serverResults(page, db)).test_results['2']['2.0'];
  assert.deepEqual([saved.status, saved.notes, saved.tester], ['Blocked', 'typed while offline', 'ivy']);

  // Closing the tab while a save fails loses nothing: the next visit sends it.
  await page.route('**/api/save-test', route => route.abort('connectionrefused'));
  await h.row(page, '2.1').getByLabel('Notes').fill('kept in the browser');
  await h.row(page, '2.1').getByRole('button', { name: 'Passed' }).click();
  await h.row(page, '2.1').locator('.tc-state', { hasText: 'Cannot reach the server' }).waitFor();
  const context = page.context();
  await page.close();
  const again = await h.openPage(context, env.server.url);
  await h.allSaved(again);
  assert.equal(await h.row(again, '2.1').getByLabel('Notes').inputValue(), 'kept in the browser');
  const later = (await h.serverResults(again, db)).test_results['2']['2.1'];
  assert.deepEqual([later.status, later.notes], ['Passed', 'kept in the browser']);
});
