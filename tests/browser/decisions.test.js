// A result changes only when a tester chose it: a decision on a conflict
// holds through a closed tab, an open conflict through a reload, a note left
// at once is kept whole, a note and a status made at the same moment are both
// kept, a click lands where it was aimed from the first frame, and the words
// on the page say what is true. Every check reads the session back.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const env = h.setup();
const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };
const conflictOf = (page, id) => h.row(page, id).locator('.conflict');
const stored = async (page, db, stage, id) => {
  const r = (await h.serverResults(page, db)).test_results[stage];
  const v = r && r[id];
  return v ? [v.status, v.notes, v.tester] : null;
};
async function named(page, name) {
  await h.openMenu(page);
  await page.getByLabel('Your name').fill(name);
  await page.getByLabel('Your name').blur();
}
// Alice on a desktop, and Bruno on a phone whose page has not polled since it opened.
async function twoTesters(project) {
  const alice = await h.newPage(env);
  const db = await h.startSession(alice, project, 'alice');
  const bruno = await h.pageThatDoesNotPoll(env, alice.url(), PHONE);
  await named(bruno, 'bruno');
  return { alice, bruno, db };
}

test('"Take theirs" stays taken when the tab is closed and the session opened again', async () => {
  const { alice, bruno, db } = await twoTesters('Theirs');
  await h.row(alice, '1.10').getByRole('button', { name: 'Failed' }).click();
  await h.allSaved(alice);
  await h.row(bruno, '1.10').getByRole('button', { name: 'Passed' }).click();
  await conflictOf(bruno, '1.10').getByRole('button', { name: 'Take theirs' }).click();
  await h.allSaved(bruno);
  assert.deepEqual(await h.pressed(bruno, '1.10'), ['Failed']);
  assert.deepEqual(await h.keptCopy(bruno), {});

  const context = bruno.context(), link = bruno.url();
  await bruno.close();
  const again = await h.openPage(context, link);
  await h.allSaved(again);
  assert.deepEqual(await h.pressed(again, '1.10'), ['Failed']);
  assert.equal(await conflictOf(again, '1.10').isVisible(), false);
  assert.deepEqual(await stored(again, db, '1', '1.10'), ['Failed', '', 'alice']);
  assert.deepEqual([...alice.scriptErrors, ...again.scriptErrors], []);
});

test('a conflict left open is still open after a reload, and nothing is written until it is settled', async () => {
  const { alice, bruno, db } = await twoTesters('Open conflict');
  await h.row(alice, '2.5').getByLabel('Notes').fill('alice: uplink 5 GHz');
  await h.row(alice, '2.5').getByLabel('Notes').blur();
  await h.allSaved(alice);
  await h.row(bruno, '2.5').getByLabel('Notes').fill('bruno: uplink 2.4 GHz');
  await h.row(bruno, '2.5').getByLabel('Notes').blur();
  await conflictOf(bruno, '2.5').waitFor();

  for (const round of [1, 2]) {
    await h.reload(bruno);
    const conflict = conflictOf(bruno, '2.5');
    await conflict.waitFor();
    assert.deepEqual(await conflict.locator('.conflict-value').allTextContents(), ['bruno: uplink 2.4 GHz', 'alice: uplink 5 GHz'], 'reload ' + round);
    await h.eventually(async () => assert.match(await conflict.textContent(), /^Changed by alice at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d while you were changing it here/));
    assert.equal(await bruno.locator('#sync-saves').textContent(), '1 conflict to settle');
    assert.deepEqual(await stored(bruno, db, '2', '2.5'), ['Not Started', 'alice: uplink 5 GHz', 'alice']);
  }
  await conflictOf(bruno, '2.5').scrollIntoViewIfNeeded();
  await h.screenshot(bruno, 'conflict-after-reload-390');
  await bruno.setViewportSize({ width: 1280, height: 900 });
  await conflictOf(bruno, '2.5').scrollIntoViewIfNeeded();
  await h.screenshot(bruno, 'conflict-after-reload-1280');

  await conflictOf(bruno, '2.5').getByRole('button', { name: 'Keep mine' }).click();
  await h.allSaved(bruno);
  assert.deepEqual(await stored(bruno, db, '2', '2.5'), ['Not Started', 'bruno: uplink 2.4 GHz', 'alice']);
  assert.deepEqual(await h.keptCopy(bruno), {});
});

test('a note left with Escape straight after its last key is stored whole, and reopens with no conflict', async () => {
  const page = await h.newPage(env);
  const db = await h.startSession(page, 'Quick notes', 'alice');
  const note = 'dhcp lease renewed 40 s late';
  await h.row(page, '1.3').locator('h3').click();
  await page.keyboard.press('2');
  await page.keyboard.press('n');
  await page.keyboard.type(note, { delay: 40 });
  await page.waitForTimeout(100);
  await page.keyboard.press('Escape');
  await h.allSaved(page);
  assert.deepEqual(await stored(page, db, '1', '1.3'), ['Failed', note, 'alice']);
  assert.deepEqual(await h.keptCopy(page), {});

  const context = page.context(), link = page.url();
  await page.close();
  const again = await h.openPage(context, link);
  await h.allSaved(again);
  assert.equal(await conflictOf(again, '1.3').isVisible(), false);
  assert.equal(await h.row(again, '1.3').getByLabel('Notes').inputValue(), note);
  assert.deepEqual(await stored(again, db, '1', '1.3'), ['Failed', note, 'alice']);
});

test('a note typed on one page and a status clicked on another at the same moment are both stored, with no conflict', async () => {
  const alice = await h.newPage(env);
  const db = await h.startSession(alice, 'Same moment', 'alice');
  const pages = { alice: await h.pageThatDoesNotPoll(env, alice.url()), bruno: await h.pageThatDoesNotPoll(env, alice.url(), PHONE) };
  await alice.close();
  await named(pages.alice, 'alice');
  await named(pages.bruno, 'bruno');
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  for (let round = 0; round < 12; round++) {
    const id = '3.' + round, note = 'alice: round ' + round;
    const notes = h.row(pages.alice, id).getByLabel('Notes');
    await Promise.all([
      (async () => { await notes.fill(note); await sleep(round % 3 * 5); await notes.blur(); })(),
      (async () => { await sleep(round % 4 * 4); await h.row(pages.bruno, id).getByRole('button', { name: 'Failed' }).click(); })(),
    ]);
    await h.allSaved(pages.alice);
    await h.allSaved(pages.bruno);
    assert.deepEqual(await stored(pages.alice, db, '3', id), ['Failed', note, 'bruno'], 'round ' + round);
    for (const p of Object.values(pages)) assert.equal(await conflictOf(p, id).isVisible(), false, 'round ' + round);
  }
});

test('a click aimed at a far test case right after the session is shown records that case, and nothing moves', async () => {
  const first = await h.newPage(env);
  const db = await h.startSession(first, 'First frame', 'alice');
  const link = first.url();
  const context = await h.newContext(env, { ...PHONE, deviceScaleFactor: 3 });
  const page = await context.newPage();
  await page.addInitScript(() => {
    localStorage.setItem('meshval.me', 'carol');
    window.__shifts = [];
    new PerformanceObserver(list => {
      // Each shift with what moved, for the message should there be one.
      for (const e of list.getEntries()) {
        if (!e.hadRecentInput) window.__shifts.push({ at: Math.round(e.startTime), moved: (e.sources || []).map(s => s.node && (s.node.id || s.node.nodeName)) });
      }
    }).observe({ type: 'layout-shift', buffered: true });
  });
  const cdp = await context.newCDPSession(page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
  await page.goto(link);
  await page.locator('#campaign').waitFor();
  // Each case is scrolled to by a script and clicked where it then is, as
  // soon as it exists, while the rest of the page is still being built.
  const aims = [['4.12', 'Blocked'], ['5.6', 'Failed'], ['2.3', 'Passed'], ['5.1', 'Passed']];
  for (const [id, word] of aims) {
    const button = h.row(page, id).locator(`.status-buttons button[data-word="${word}"]`);
    await button.waitFor({ state: 'attached' });
    const at = await button.evaluate(b => {
      b.scrollIntoView({ block: 'center' });
      const r = b.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    });
    await page.mouse.click(at.x, at.y);
  }
  await h.allSaved(page);
  for (const [id, word] of aims) assert.equal((await stored(page, db, id[0], id))[0], word, id);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
  await h.screenshot(page, 'far-clicks-390');
  assert.deepEqual(await page.evaluate(() => window.__shifts), [], 'no layout shift that no input caused');
});

test('the page says what is true: how far a stage is, which is held, who saved, and that a case has no tester yet', async () => {
  const page = await h.newPage(env);
  const db = await h.startSession(page, 'Words', 'alice');
  const badge = n => page.locator(`#stage-${n} .stage-head .rollup`);
  await h.row(page, '1.1').getByRole('button', { name: 'Passed' }).click();
  await h.allSaved(page);
  assert.equal(await page.locator('#overall-rollup').textContent(), 'In progress, 1 of 72');
  assert.equal(await badge(1).textContent(), 'In progress, 1 of 23');
  assert.match(await h.row(page, '1.1').locator('.tc-last').textContent(), / by you$/);

  // A failed blocker of stage 2 holds it, and nothing of it is recorded.
  await h.row(page, '1.4').getByRole('button', { name: 'Failed' }).click();
  await h.allSaved(page);
  assert.deepEqual([await badge(1).textContent(), await badge(2).textContent(), await badge(3).textContent()],
                   ['Failed', 'Held', 'Not Started']);
  const tester = h.row(page, '1.0').getByLabel('Tester');
  assert.deepEqual([await tester.inputValue(), await tester.getAttribute('placeholder')], ['', 'alice']);
  await page.locator('.overview').scrollIntoViewIfNeeded();
  await h.screenshot(page, 'early-badges-1280');
  await page.setViewportSize({ width: 390, height: 844 });
  await page.locator('.overview').scrollIntoViewIfNeeded();
  await h.screenshot(page, 'early-badges-390');
  await h.row(page, '1.0').scrollIntoViewIfNeeded();
  await h.screenshot(page, 'unrecorded-row-390');

  // Every case of a stage passed: only then is it called Passed.
  const cases = await page.locator('#stage-5 article.tc').evaluateAll(as => as.map(a => a.dataset.testId));
  for (const id of cases) await h.row(page, id).getByRole('button', { name: 'Passed' }).click();
  await h.allSaved(page);
  assert.equal(await badge(5).textContent(), 'Passed');
  assert.equal((await h.serverResults(page, db)).test_results['5'][cases[0]].status, 'Passed');
  assert.deepEqual(page.scriptErrors, []);
});
