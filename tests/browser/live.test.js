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

// A page that shows only what it read when it opened: its clock stands still,
// so it does not poll, and a save is sent on blur or click alone.
async function pageThatDoesNotPoll(link) {
  const context = await h.newContext(env);
  await context.clock.install();
  const page = await h.openPage(context, link);
  await page.clock.pauseAt(Date.now() + 1000);
  return page;
}
const conflictOf = (page, id) => h.row(page, id).locator('.conflict');

test('a status clicked over a result not yet shown erases nothing, and a browser without a name asks for one first', async () => {
  const alice = await h.newPage(env);
  const db = await h.startSession(alice, 'Team', 'alice');
  const bob = await pageThatDoesNotPoll(alice.url());
  assert.equal(await bob.getByLabel('Your name').inputValue(), '', 'the session tester belongs to the browser that started it');
  assert.equal(await h.row(bob, '4.1').getByLabel('Tester').inputValue(), '');

  await h.row(alice, '4.1').getByRole('button', { name: 'Failed' }).click();
  await h.row(alice, '4.1').getByLabel('Notes').fill('Root cause: agent 1 drops the backhaul');
  await h.row(alice, '4.1').getByLabel('Notes').blur();
  await h.allSaved(alice);

  await h.row(bob, '4.1').getByRole('button', { name: 'Blocked' }).click();
  const prompt = bob.getByRole('dialog', { name: 'Who is recording?' });
  await prompt.waitFor();
  assert.equal(await h.row(bob, '4.1').locator('.tc-state').textContent(), 'Not saved yet: waiting for your name');
  await h.screenshot(bob, 'name-prompt');
  await prompt.getByLabel('Name').fill('bob');
  await prompt.getByRole('button', { name: 'Save name and record' }).click();

  // Bob never saw alice's status: both are put before him, and her note is already on his screen.
  const conflict = conflictOf(bob, '4.1');
  await conflict.waitFor();
  assert.match(await conflict.textContent(), /Changed by alice at .*StatusYoursBlockedTheirs \(alice\)Failed/);
  assert.equal(await h.row(bob, '4.1').getByLabel('Notes').inputValue(), 'Root cause: agent 1 drops the backhaul');
  let stored = (await h.serverResults(bob, db)).test_results['4']['4.1'];
  assert.deepEqual([stored.status, stored.notes, stored.tester], ['Failed', 'Root cause: agent 1 drops the backhaul', 'alice']);

  await conflict.getByRole('button', { name: 'Keep mine' }).click();
  await h.allSaved(bob);
  stored = (await h.serverResults(bob, db)).test_results['4']['4.1'];
  assert.deepEqual([stored.status, stored.notes, stored.tester], ['Blocked', 'Root cause: agent 1 drops the backhaul', 'bob']);
  await h.eventually(async () => {
    assert.deepEqual(await h.pressed(alice, '4.1'), ['Blocked']);
    assert.equal(await h.row(alice, '4.1').getByLabel('Notes').inputValue(), 'Root cause: agent 1 drops the backhaul');
  }, 12000);

  // Asked once: bob's next result goes straight out under his name.
  await h.row(bob, '4.2').getByRole('button', { name: 'Passed' }).click();
  await h.allSaved(bob);
  assert.equal(await prompt.isVisible(), false);
  assert.equal((await h.serverResults(bob, db)).test_results['4']['4.2'].tester, 'bob');
  assert.equal(await bob.getByLabel('Your name').inputValue(), 'bob');
  assert.deepEqual([...alice.scriptErrors, ...bob.scriptErrors], []);
});

test('notes changed in two browsers at once show both values: merged by hand, or the other taken', async () => {
  const alice = await h.newPage(env);
  const db = await h.startSession(alice, 'Notes race', 'alice');
  const bob = await pageThatDoesNotPoll(alice.url());
  await bob.getByLabel('Your name').fill('bob');
  for (const [id, text] of [['1.3', 'alice: RSSI -71 dBm'], ['1.4', 'alice: channel 36']]) {
    await h.row(alice, id).getByLabel('Notes').fill(text);
    await h.row(alice, id).getByLabel('Notes').blur();
  }
  await h.allSaved(alice);
  for (const [id, text] of [['1.3', 'bob: RSSI -65 dBm'], ['1.4', 'bob: channel 149']]) {
    await h.row(bob, id).getByLabel('Notes').fill(text);
    await h.row(bob, id).getByLabel('Notes').blur();
  }
  for (const id of ['1.3', '1.4']) await conflictOf(bob, id).waitFor();
  assert.equal(await bob.locator('#sync-saves').textContent(), '2 conflicts to settle');
  const sides = await conflictOf(bob, '1.3').locator('.conflict-value').allTextContents();
  assert.deepEqual(sides, ['bob: RSSI -65 dBm', 'alice: RSSI -71 dBm']);
  await conflictOf(bob, '1.3').scrollIntoViewIfNeeded();
  await h.screenshot(bob, 'conflict');
  const notesOf = async id => (await h.serverResults(bob, db)).test_results['1'][id].notes;
  assert.deepEqual([await notesOf('1.3'), await notesOf('1.4')], ['alice: RSSI -71 dBm', 'alice: channel 36']);

  await conflictOf(bob, '1.3').getByRole('button', { name: 'Merge notes by hand' }).click();
  const merged = h.row(bob, '1.3').getByLabel('Notes');
  assert.equal(await merged.inputValue(), 'alice: RSSI -71 dBm\nbob: RSSI -65 dBm');
  await merged.press('End');
  await merged.pressSequentially(' (after the reboot)');
  await merged.blur();
  await conflictOf(bob, '1.4').getByRole('button', { name: 'Take theirs' }).click();
  await h.allSaved(bob);
  assert.equal(await h.row(bob, '1.4').getByLabel('Notes').inputValue(), 'alice: channel 36');
  assert.deepEqual([await notesOf('1.3'), await notesOf('1.4')],
                   ['alice: RSSI -71 dBm\nbob: RSSI -65 dBm (after the reboot)', 'alice: channel 36']);
  await h.eventually(async () => assert.equal(await h.row(alice, '1.3').getByLabel('Notes').inputValue(),
                                              'alice: RSSI -71 dBm\nbob: RSSI -65 dBm (after the reboot)'), 12000);
});

test('a stale copy written over a save just after it comes back as a conflict, not as a silent loss', async () => {
  const page = await h.newPage(env);
  const db = await h.startSession(page, 'Stale', 'kim');
  const post = body => page.evaluate(b => fetch('/api/save-test', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                                                    body: JSON.stringify(b) }).then(r => r.json()), body);
  assert.equal((await post({ db_path: db, stage_id: 3, test_id: '3.3', status: 'Passed', notes: 'old note', tester: 'carol' })).success, true);
  await h.eventually(async () => assert.equal(await h.row(page, '3.3').getByLabel('Notes').inputValue(), 'old note'), 12000);
  await h.row(page, '3.3').getByLabel('Notes').fill('new note');
  await h.row(page, '3.3').getByLabel('Notes').blur();
  await h.allSaved(page);
  // Another page that read the row before this save now writes its status with the old note.
  await post({ db_path: db, stage_id: 3, test_id: '3.3', status: 'Failed', notes: 'old note', tester: 'dan' });
  const conflict = conflictOf(page, '3.3');
  await conflict.waitFor({ timeout: 12000 });
  assert.deepEqual(await conflict.locator('.conflict-value').allTextContents(), ['new note', 'old note']);
  assert.deepEqual(await h.pressed(page, '3.3'), ['Failed'], 'the other page\'s own change is shown');
  await conflict.getByRole('button', { name: 'Keep mine' }).click();
  await h.allSaved(page);
  const stored = (await h.serverResults(page, db)).test_results['3']['3.3'];
  assert.deepEqual([stored.status, stored.notes, stored.tester], ['Failed', 'new note', 'dan']);
});

test('notices close by themselves, errors stay, and neither lies over the list; the live line says when updates fail', async () => {
  const context = await h.newContext(env);
  await context.clock.install();
  const page = await h.openPage(context, env.server.url);
  await h.startSession(page, 'Notices', 'lee');
  const notice = page.locator('#notice');
  assert.equal(await notice.textContent(), 'Session started for Notices.Dismiss');
  const [box, list] = [await notice.boundingBox(), await page.locator('#campaign').boundingBox()];
  assert.ok(box.y + box.height <= list.y, 'the notice is above the campaign, not over it');
  await page.clock.fastForward(6000);
  await notice.waitFor({ state: 'hidden' });

  await page.route('**/api/export-report', route => route.fulfill({ json: { success: false, error: 'No space left on device' } }));
  await page.getByRole('button', { name: 'Text report' }).click();
  await page.locator('#notice.error').waitFor();
  await page.clock.fastForward(60000);
  assert.equal(await notice.isVisible(), true, 'an error stays until dismissed');
  await notice.getByRole('button', { name: 'Dismiss' }).click();
  assert.equal(await notice.isVisible(), false);

  const live = page.locator('#sync-live');
  await page.route('**/api/load-results', route => route.abort('connectionrefused'));
  await page.clock.fastForward(4500);
  await h.eventually(async () => assert.match(await live.textContent(), /^Updates failing since \d\d:\d\d:\d\d, retrying$/));
  const since = await live.textContent();
  await page.clock.fastForward(4500);
  await h.eventually(async () => assert.equal(await page.evaluate(() => app.polling), false));
  assert.equal(await live.textContent(), since, 'the time the failures began');
  await h.screenshot(page, 'updates-failing');
  await page.unroute('**/api/load-results');
  await page.clock.fastForward(4500);
  await h.eventually(async () => assert.match(await live.textContent(), /^Live, checked \d\d:\d\d:\d\d$/));
});
