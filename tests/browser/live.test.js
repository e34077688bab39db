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
  await r.locator('.tc-last', { hasText: /^Saved \d\d:\d\d by you$/ }).waitFor({ timeout: 15000 });
  assert.equal(await state.textContent(), '');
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

const pageThatDoesNotPoll = link => h.pageThatDoesNotPoll(env, link);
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
  await h.eventually(async () => assert.match(await conflict.textContent(), /Changed by alice at .*StatusYoursBlockedTheirsFailed/));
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

test('a page that read a row before another page saved it takes that save in, and overwrites nothing it did not see', async () => {
  const kim = await h.newPage(env);
  const db = await h.startSession(kim, 'Stale', 'kim');
  await h.row(kim, '3.3').getByLabel('Notes').fill('old note');
  await h.row(kim, '3.3').getByLabel('Notes').blur();
  await h.allSaved(kim);
  const dan = await pageThatDoesNotPoll(kim.url());
  await dan.getByLabel('Your name').fill('dan');
  assert.equal(await h.row(dan, '3.3').getByLabel('Notes').inputValue(), 'old note');

  await h.row(kim, '3.3').getByLabel('Notes').fill('new note');
  await h.row(kim, '3.3').getByLabel('Notes').blur();
  await h.allSaved(kim);
  // Dan's page still shows the old note when he records his status.
  await h.row(dan, '3.3').getByRole('button', { name: 'Failed' }).click();
  await h.allSaved(dan);
  assert.equal(await h.row(dan, '3.3').getByLabel('Notes').inputValue(), 'new note');
  assert.equal(await conflictOf(dan, '3.3').isVisible(), false, 'the two changed different fields');
  const stored = (await h.serverResults(dan, db)).test_results['3']['3.3'];
  assert.deepEqual([stored.status, stored.notes, stored.tester], ['Failed', 'new note', 'dan']);
});

// Two testers on one test case, changing its fields in random order, a few
// milliseconds apart. Neither page polls, so each sees the other's work only
// through the server refusing a save made over a result it has not seen.
test('two pages racing on the fields of one test case lose nothing: each field holds the later change, or the loser shows the conflict', async () => {
  const ann = await h.newPage(env);
  const db = await h.startSession(ann, 'Race', 'ann');
  const pages = { ann: await pageThatDoesNotPoll(ann.url()), ben: await pageThatDoesNotPoll(ann.url()) };
  await ann.close();
  await pages.ann.getByLabel('Your name').fill('ann');
  await pages.ben.getByLabel('Your name').fill('ben');
  await pages.ben.getByLabel('Your name').blur();
  // Each types a tester once, so that a status recorded later leaves the tester alone.
  for (const name of ['ann', 'ben']) {
    await h.row(pages[name], '2.4').getByLabel('Tester').fill(name);
    await h.row(pages[name], '2.4').getByLabel('Tester').blur();
  }
  await conflictOf(pages.ben, '2.4').getByRole('button', { name: 'Keep mine' }).click();
  await h.allSaved(pages.ben);
  const words = ['Passed', 'Failed', 'Blocked', 'Not Started'];
  let seed = 26;
  const random = n => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  const stored = async () => (await h.serverResults(pages.ann, db)).test_results['2']['2.4'];
  const settled = page => h.eventually(async () => assert.match(await page.locator('#sync-saves').textContent(), /^(All changes saved|1 conflict to settle)$/), 10000);

  async function change(name, field, value) {
    const r = h.row(pages[name], '2.4');
    if (field === 'status') await r.getByRole('button', { name: value, exact: true }).click();
    else { await r.getByLabel(field === 'notes' ? 'Notes' : 'Tester').fill(value); await r.getByLabel(field === 'notes' ? 'Notes' : 'Tester').blur(); }
  }
  const conflictOn = async name => {
    const box = conflictOf(pages[name], '2.4');
    if (!await box.isVisible()) return null;
    const fields = await box.locator('.conflict-field').evaluateAll(fs => fs.map(f => f.dataset.field));
    return { fields, mine: await box.locator('.conflict-mine .conflict-value').allTextContents() };
  };
  for (let round = 0; round < 100; round++) {
    const before = await stored() || {};
    const shown = {};
    for (const name of ['ann', 'ben']) {
      const r = h.row(pages[name], '2.4');
      shown[name] = { status: (await h.pressed(pages[name], '2.4'))[0] || '', notes: await r.getByLabel('Notes').inputValue(),
                      tester: await r.getByLabel('Tester').inputValue() };
    }
    const plan = [];
    for (const name of ['ann', 'ben']) {
      const field = ['status', 'notes', 'tester'][random(3)];
      let value = name + ' ' + field + ' ' + round;
      if (field === 'status') {
        const showing = (await h.pressed(pages[name], '2.4'))[0];
        value = words.filter(w => w !== showing)[random(3)];
      }
      plan.push({ name, field, value, delay: random(30) });
    }
    await Promise.all(plan.map(async p => { await sleep(p.delay); await change(p.name, p.field, p.value); }));
    await Promise.all(Object.values(pages).map(settled));
    const result = await stored();
    const what = `round ${round}: ${JSON.stringify(plan)} over ${JSON.stringify(before)} -> ${JSON.stringify(result)}`;
    // A field nobody changed in this round keeps its value: no page wrote over what it had not seen.
    for (const f of ['status', 'notes', 'tester']) {
      if (!plan.some(p => p.field === f)) assert.equal(result[f], before[f], what + ': ' + f + ' unchanged');
    }
    // Every change is stored, or shown as "Yours" beside the value it would have
    // replaced unseen, or was replaced by a change made over that same value.
    for (const p of plan) {
      if (result[p.field] === p.value) continue;
      const over = plan.find(q => q !== p && q.field === p.field && result[q.field] === q.value && shown[q.name][q.field] === p.value);
      if (over) continue;
      const c = await conflictOn(p.name);
      assert.ok(c && c.fields.includes(p.field) && c.mine[c.fields.indexOf(p.field)] === p.value, what + ': ' + p.name + ' lost ' + p.field);
    }
    // Each conflict, settled either way, ends as chosen. A conflict may come back
    // once, with a value the other page stored after the one first shown.
    for (const p of plan) {
      for (let settling = 0; await conflictOn(p.name); settling++) {
        assert.ok(settling < 2, what + ': ' + p.name + ' cannot settle');
        const keep = random(2) === 0, theirs = (await stored())[p.field];
        await conflictOf(pages[p.name], '2.4').getByRole('button', { name: keep ? 'Keep mine' : 'Take theirs' }).click();
        await settled(pages[p.name]);
        if (!await conflictOn(p.name)) assert.equal((await stored())[p.field], keep ? p.value : theirs, what + (keep ? ': kept' : ': taken'));
      }
    }
  }
  for (const page of Object.values(pages)) assert.deepEqual(page.scriptErrors, []);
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
  // The live line is busy while a reply is awaited: the second failed read is over.
  await h.eventually(async () => assert.equal(await live.getAttribute('aria-busy'), 'false'));
  assert.equal(await live.textContent(), since, 'the time the failures began');
  await h.screenshot(page, 'updates-failing');
  await page.unroute('**/api/load-results');
  await page.clock.fastForward(4500);
  await h.eventually(async () => assert.match(await live.textContent(), /^Live, checked \d\d:\d\d:\d\d$/));
});

test('on a slow link the stages are named before the session\'s results come, and the live line says they are loading', async () => {
  const first = await h.newPage(env);
  await h.startSession(first, 'Slow link', 'sam');
  await h.row(first, '1.0').getByRole('button', { name: 'Failed' }).click();
  await h.allSaved(first);

  const context = await h.newContext(env);
  let release;
  const held = new Promise(resolve => { release = resolve; });
  await context.route('**/api/load-results', async route => { await held; await route.continue(); });
  const page = await context.newPage();
  await page.goto(first.url());
  await page.locator('#stage-nav a[data-stage="5"]', { hasText: '5 · Code Tagging and Build' }).waitFor();
  assert.equal(await page.locator('#sync-live').textContent(), 'Loading the session\'s results…');
  assert.equal(await page.locator('#loading').isVisible(), false);
  assert.equal(await page.locator('article.tc').count(), 0, 'nothing to choose before the results');
  await h.screenshot(page, 'slow-link-structure');

  release();
  await h.eventually(async () => assert.deepEqual(await h.pressed(page, '1.0'), ['Failed']));
  assert.match(await page.locator('#sync-live').textContent(), /^Live, checked /);
  assert.equal(await page.locator('body.loading-results').count(), 0);
});
