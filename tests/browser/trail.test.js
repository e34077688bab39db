// Who changed what and when, from the service's change history: a case's
// history, the saver named on the page, and a sign-off that says when the
// results have moved on from what was signed.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const h = require('./harness');

const env = h.setup();

async function named(page, name) {
  await h.openMenu(page);
  await page.getByLabel('Your name').fill(name);
  await page.getByLabel('Your name').blur();
}
async function choose(page, id, status) {
  await h.row(page, id).getByRole('button', { name: status }).click();
  await h.allSaved(page);
}

test('a case\'s history names each saver with old and new values, and "Saved" names who saved last', async () => {
  const alice = await h.newPage(env);
  const db = await h.startSession(alice, 'Trail', 'alice');
  const bruno = await h.newPage(env, alice.url());
  await named(bruno, 'bruno');

  await choose(alice, '1.3', 'Failed');
  await h.eventually(async () => assert.deepEqual(await h.pressed(bruno, '1.3'), ['Failed']), 12000);
  await choose(bruno, '1.3', 'Passed');
  await choose(alice, '1.4', 'Passed');
  // Bruno changes only a note of Alice's result: the Tester field still says alice.
  await h.eventually(async () => assert.deepEqual(await h.pressed(bruno, '1.4'), ['Passed']), 12000);
  await h.row(bruno, '1.4').getByLabel('Notes').fill('rechecked on 5 GHz');
  await h.row(bruno, '1.4').getByLabel('Notes').blur();
  await h.allSaved(bruno);

  await h.eventually(async () => {
    assert.match(await h.row(alice, '1.4').locator('.tc-last').textContent(), /^Saved \d\d:\d\d by bruno$/);
    assert.equal(await h.row(alice, '1.4').getByLabel('Tester').inputValue(), 'alice');
    assert.match(await h.row(alice, '1.3').locator('.tc-last').textContent(), /^Saved \d\d:\d\d by bruno$/);
  }, 12000);
  assert.match(await h.row(bruno, '1.4').locator('.tc-last').textContent(), /^Saved \d\d:\d\d by you$/);

  // Newest first, each with its saver, its time and what it changed.
  await h.row(alice, '1.3').getByRole('button', { name: 'History' }).click();
  const entries = h.row(alice, '1.3').locator('.tc-history .history-list > li');
  await h.eventually(async () => assert.equal(await entries.count(), 2));
  const shown = await entries.evaluateAll(items => items.map(li => ({
    who: li.querySelector('.history-who').textContent,
    time: li.querySelector('time').textContent,
    changes: [...li.querySelectorAll('.history-changes li')].map(c => c.textContent),
  })));
  assert.deepEqual(shown.map(e => e.who), ['bruno', 'alice']);
  for (const e of shown) assert.match(e.time, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.deepEqual(shown[0].changes, ['Status: Failed → Passed', 'Tester: alice → bruno']);
  assert.deepEqual(shown[1].changes, ['Status: Failed', 'Tester: alice']);
  await h.screenshot(alice, 'case-history');

  // The same history from a page opened afterwards, and a new save shows in the open list.
  const again = await h.reload(alice);
  await again.locator('#campaign').waitFor();
  assert.match(await h.row(again, '1.3').locator('.tc-last').textContent(), /^Saved \d\d:\d\d by bruno$/);
  await h.row(again, '1.3').getByRole('button', { name: 'History' }).click();
  await choose(bruno, '1.3', 'Blocked');
  await h.eventually(async () => assert.equal(await h.row(again, '1.3').locator('.history-list > li').count(), 3), 12000);
  assert.equal(await h.row(again, '1.3').locator('.history-list > li .history-who').first().textContent(), 'bruno');
  assert.deepEqual((await h.serverResults(again, db)).test_results['1']['1.3'].status, 'Blocked');
  assert.deepEqual([...alice.scriptErrors, ...bruno.scriptErrors], []);
});

test('a sign-off is recorded, and a change after it is listed on the page and on the printed sign-off', async () => {
  const lead = await h.newPage(env);
  await h.startSession(lead, 'Release 7', 'lena');
  const tester = await h.newPage(env, lead.url());
  await named(tester, 'omar');
  await choose(lead, '2.1', 'Failed');
  await choose(lead, '2.2', 'Passed');

  const panel = lead.locator('#signoff-panel');
  await panel.locator('summary').click();
  assert.equal(await panel.getByLabel('Signed off by').inputValue(), 'lena', 'offered from "Your name"');
  await panel.getByLabel('Note (optional)').fill('RC1 go');
  await panel.getByRole('button', { name: 'Sign off' }).click();
  await h.eventually(async () =>
    assert.match(await lead.locator('#signoff-state').textContent(), /^Signed off by lena at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/));
  assert.match(await panel.locator('.signoff-list').textContent(), /RC1 go/);

  // Omar changes a signed result afterwards.
  await h.eventually(async () => assert.deepEqual(await h.pressed(tester, '2.1'), ['Failed']), 12000);
  await choose(tester, '2.1', 'Passed');
  await h.eventually(async () =>
    assert.match(await lead.locator('#signoff-state').textContent(), /^Signed off by lena at .*\. 1 test case has changed since\.$/), 12000);
  const changed = panel.locator('.signoff-changed li');
  assert.equal(await changed.count(), 1);
  assert.match(await changed.textContent(), /^2\.1 \(stage 2\): Status: Failed → Passed; Tester: lena → omar \(omar at .*\)$/);
  await lead.locator('#signoff-panel').scrollIntoViewIfNeeded();
  await h.screenshot(lead, 'changed-since-signoff');

  // Its link takes the lead to the case.
  await changed.getByRole('link').click();
  assert.equal(await lead.evaluate(() => document.activeElement.closest('article')?.dataset.testId), '2.1');

  await lead.emulateMedia({ media: 'print' });
  const pdf = path.join(env.server.tmpdir, 'changed-since.pdf');
  await lead.pdf({ path: pdf, format: 'A4' });
  const text = execFileSync('pdftotext', ['-layout', pdf, '-'], { encoding: 'utf8' });
  assert.match(text, /Signed off by lena at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d: RC1 go\. 1 test case has changed since\./);
  assert.match(text, /2\.1 \(stage 2\)\s+Status: Failed → Passed; Tester: lena → omar\s+omar at/);

  // Signed again, nothing is listed as changed.
  await lead.emulateMedia({ media: 'screen' });
  await panel.getByRole('button', { name: 'Sign off' }).click();
  await h.eventually(async () => assert.doesNotMatch(await lead.locator('#signoff-state').textContent(), /changed/));
  assert.equal(await panel.locator('.signoff-list li').count(), 2);
  assert.deepEqual([...lead.scriptErrors, ...tester.scriptErrors], []);
});
