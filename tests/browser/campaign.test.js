// Recording a campaign in the page: results, reloads, stage gating, finding,
// the keyboard, and values that hold markup.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const env = h.setup();

test('statuses and notes are saved, and shown again after a reload and in a new tab', async () => {
  const page = await h.newPage(env);
  await h.screenshot(page, 'start');
  const db = await h.startSession(page, 'Lab A mesh', 'alice');
  assert.match(db, /mesh_test_\d{14}\.db$/);
  assert.equal(await page.locator('#info-project').textContent(), 'Lab A mesh');
  assert.equal(await page.locator('#info-tester').textContent(), 'alice');
  assert.match(await page.locator('#info-date').textContent(), /^\d{4}-\d\d-\d\d$/);
  assert.equal(await page.locator('#info-file').textContent(), db.split('/').pop());

  await h.row(page, '1.1').getByRole('button', { name: 'Passed' }).click();
  await h.row(page, '1.10').getByRole('button', { name: 'Blocked' }).click();
  await h.row(page, '1.10').getByLabel('Notes').fill('AP lost power\nretry tomorrow');
  await h.row(page, '1.10').getByLabel('Tester').fill('bob');
  // Notes alone, without a status, are kept as "Not Started".
  await h.row(page, '5.2').getByLabel('Notes').fill('build server queued');
  await h.row(page, '5.2').getByLabel('Notes').blur();
  await h.allSaved(page);
  // One save line: the minute, the full time on hover.
  assert.equal(await h.row(page, '1.1').locator('.tc-state').textContent(), '');
  assert.match(await h.row(page, '1.10').locator('.tc-last').textContent(), /^Saved \d\d:\d\d by you$/);
  assert.match(await h.row(page, '1.10').locator('.tc-last time').getAttribute('title'), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);

  const stored = (await h.serverResults(page, db)).test_results;
  assert.deepEqual(Object.keys(stored).sort(), ['1', '5']);
  assert.equal(stored['1']['1.1'].status, 'Passed');
  assert.equal(stored['1']['1.1'].tester, 'alice');
  assert.deepEqual({ ...stored['1']['1.10'], timestamp: null },
                   { status: 'Blocked', notes: 'AP lost power\nretry tomorrow', tester: 'bob', timestamp: null });
  assert.equal(stored['5']['5.2'].status, 'Not Started');

  for (const p of [await h.reload(page), await h.openPage(page.context(), env.server.url)]) {
    assert.deepEqual(await h.pressed(p, '1.1'), ['Passed']);
    assert.deepEqual(await h.pressed(p, '1.10'), ['Blocked']);
    assert.deepEqual(await h.pressed(p, '1.0'), []);
    assert.equal(await h.row(p, '1.10').getByLabel('Notes').inputValue(), 'AP lost power\nretry tomorrow');
    assert.equal(await h.row(p, '1.10').getByLabel('Tester').inputValue(), 'bob');
    const unrecorded = h.row(p, '1.0').getByLabel('Tester');
    assert.deepEqual([await unrecorded.inputValue(), await unrecorded.getAttribute('placeholder')], ['', 'alice'],
                     'an unrecorded row has no tester, and offers this browser\'s name');
    // Who saved is the name the saving page gave, as the history has it, not the Tester field.
    await h.eventually(async () => assert.match(await h.row(p, '1.10').locator('.tc-last').textContent(), /^Saved \d\d:\d\d by alice$/));
    assert.equal(await p.locator('#stage-1 .stage-head .rollup').textContent(), 'Blocked');
    assert.equal(await p.locator('#stage-5 .stage-head .rollup').textContent(), 'Not Started', 'a note alone runs nothing');
    assert.equal(await p.locator('#stage-2 .stage-head .rollup').textContent(), 'Held', 'held back by the blocked 1.10');
    assert.equal(await p.locator('#overall-counts').textContent(), '1 passed0 failed1 blocked1 not started69 not yet recorded');
  }
  await h.screenshot(page, 'recorded');
  assert.deepEqual(page.scriptErrors, []);
});

test('a failed or blocked stage blocker warns on the stage it holds back, with links to it', async () => {
  const page = await h.newPage(env);
  await h.startSession(page, 'gating', 'carol');
  const gate = n => page.locator(`#stage-${n} .gate`);
  await h.row(page, '1.3').getByRole('button', { name: 'Failed' }).click();
  await h.row(page, '1.17').getByRole('button', { name: 'Failed' }).click();   // priority Future: holds nothing back
  await h.row(page, '1.9').getByRole('button', { name: 'Blocked' }).click();
  await h.row(page, '2.5').getByRole('button', { name: 'Blocked' }).click();
  await h.row(page, '2.6').getByRole('button', { name: 'Passed' }).click();

  assert.equal(await gate(2).textContent(), '⚠ Stage 2 is blocked by test cases 1.3 (Failed), 1.9 (Blocked).');
  assert.equal(await gate(3).textContent(), '⚠ Stage 3 is blocked by test case 2.5 (Blocked).');
  for (const n of [1, 4, 5]) assert.equal(await gate(n).isVisible(), false);
  // The overview's tiles say "Held", and the stage's sentence on hover; it is said nowhere else.
  const tile = n => page.locator(`#stage-nav a[href="#stage-${n}"]`);
  assert.equal(await tile(2).getAttribute('title'), '⚠ Stage 2 is blocked by test cases 1.3 (Failed), 1.9 (Blocked).');
  assert.equal(await tile(4).locator('.rollup').textContent(), 'Not Started');
  assert.equal(await tile(3).getAttribute('title'), '⚠ Stage 3 is blocked by test case 2.5 (Blocked).');
  assert.equal(await page.getByText('⚠ Stage 3 is blocked', { exact: false }).count(), 1);
  await page.evaluate(() => scrollTo(0, 0));
  await h.screenshot(page, 'overview-held-back');
  await page.locator('#stage-2 .stage-head').evaluate(e => e.scrollIntoView({ block: 'center' }));
  await h.screenshot(page, 'stage-gating');

  await gate(2).getByRole('link', { name: '1.9 (Blocked)' }).click();
  assert.equal(await page.evaluate(() => document.activeElement.dataset.testId), '1.9');

  await h.row(page, '1.3').getByRole('button', { name: 'Passed' }).click();
  await h.row(page, '1.9').getByRole('button', { name: 'Not Started' }).click();
  assert.equal(await gate(2).isVisible(), false);
  assert.equal(await tile(2).getAttribute('title'), '');
  await h.allSaved(page);
  await h.reload(page);
  assert.equal(await gate(3).textContent(), '⚠ Stage 3 is blocked by test case 2.5 (Blocked).');
});

test('filters by status, priority and text, and finds the next test case not recorded', async () => {
  const page = await h.newPage(env);
  await h.startSession(page, 'filters', 'dave');
  await h.row(page, '1.0').getByRole('button', { name: 'Passed' }).click();
  await h.row(page, '1.1').getByRole('button', { name: 'Passed' }).click();
  await h.row(page, '2.3').getByRole('button', { name: 'Failed' }).click();
  await h.row(page, '4.4').getByRole('button', { name: 'Failed' }).click();
  await h.row(page, '3.5').getByLabel('Notes').fill('flaky Backhaul after reboot');
  await h.allSaved(page);

  const shownIds = () => page.locator('article.tc:visible').evaluateAll(as => as.map(a => a.dataset.testId));
  const cases = [
    [{ status: 'Failed' }, ['2.3', '4.4']],
    [{ status: 'Not Started' }, ['3.5']],
    [{ priority: 'Future' }, ['1.17', '1.18']],
    [{ status: 'Passed', priority: 'stage 2 blocker' }, ['1.0', '1.1']],
    [{ text: 'backhaul' }, ['3.5']],                        // in notes only, any letter case
    [{ text: 'vantril' }, ['1.2', '2.1', '3.1', '4.1', '5.4']],
    [{ text: '1.8.' }, ['1.8.1', '1.8.2', '1.8.3', '1.8.4', '1.8.5']],
    [{ text: 'idle', status: 'none' }, ['1.12', '2.7', '3.7', '4.7']],
  ];
  for (const [f, want] of cases) {
    await page.getByLabel('Status', { exact: true }).selectOption(f.status || '');
    await page.getByLabel('Priority', { exact: true }).selectOption(f.priority || '');
    await page.getByLabel('Find (id, description, notes)').fill(f.text || '');
    await h.eventually(async () => assert.deepEqual(await shownIds(), want, JSON.stringify(f)));
    assert.equal(await page.locator('#shown-count').textContent(), `Showing ${want.length} of 72`);
  }
  await h.screenshot(page, 'filtered');
  // Nothing matches: the page says so and offers the way back.
  await page.getByLabel('Find (id, description, notes)').fill('no such test anywhere');
  const noMatch = page.locator('#no-match');
  await noMatch.waitFor();
  assert.equal(await noMatch.locator('p').textContent(), 'No test case matches these filters.');
  assert.equal(await page.locator('#shown-count').textContent(), 'Showing 0 of 72');
  await noMatch.getByRole('button', { name: 'Clear filters' }).click();
  assert.equal((await shownIds()).length, 72);
  assert.deepEqual(await Promise.all(['Status', 'Priority'].map(l => page.getByLabel(l, { exact: true }).inputValue())), ['', '']);
  assert.equal(await noMatch.isVisible(), false);
  await page.getByLabel('Status', { exact: true }).selectOption('none');
  await page.getByLabel('Find (id, description, notes)').fill('');
  await h.eventually(async () => assert.equal((await shownIds()).length, 72 - 5));
  assert.equal(await page.locator('#stage-1 article[data-test-id="1.0"]').isVisible(), false);

  await page.getByLabel('Status', { exact: true }).selectOption('');
  await h.row(page, '1.1').click();
  const next = page.getByRole('button', { name: 'Next not recorded' });
  await next.click();
  assert.equal(await page.evaluate(() => document.activeElement.dataset.testId), '1.2');
  await h.row(page, '1.2').getByRole('button', { name: 'Passed' }).click();
  await next.click();
  assert.equal(await page.evaluate(() => document.activeElement.dataset.testId), '1.3');
});

test('the keyboard moves between test cases, sets statuses and opens notes', async () => {
  const page = await h.newPage(env);
  const db = await h.startSession(page, 'keys', 'erin');
  await page.locator('body').click({ position: { x: 5, y: 5 } });
  const focused = () => page.evaluate(() => document.activeElement.closest('article')?.dataset.testId);
  await page.keyboard.press('j');
  assert.equal(await focused(), '1.0');
  await page.keyboard.press('1');
  await page.keyboard.press('j');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(), '1.2');
  await page.keyboard.press('2');
  await page.keyboard.press('k');
  await page.keyboard.press('3');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('4');   // 1.0 becomes Not Started
  await page.keyboard.press('j');
  await page.keyboard.press('n');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'tc-1-1.1-notes');
  await page.keyboard.type('typed 1234 jk n');   // keys inside notes are text, not commands
  await page.keyboard.press('Escape');
  assert.equal(await focused(), '1.1');
  assert.equal(await page.evaluate(() => document.activeElement.tagName), 'ARTICLE');

  await page.keyboard.press('?');
  assert.equal(await page.locator('#help').isVisible(), true);
  await h.screenshot(page, 'keyboard-help');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#help').isVisible(), false);

  await h.allSaved(page);
  const r = (await h.serverResults(page, db)).test_results['1'];
  assert.deepEqual(Object.fromEntries(Object.entries(r).map(([id, v]) => [id, v.status + '|' + (v.notes ?? '')])),
                   { '1.0': 'Not Started|', '1.2': 'Failed|', '1.1': 'Blocked|typed 1234 jk n' });
});

test('the page builds from the catalog it kept, and loads anew when the server\'s catalog differs', async () => {
  const page = await h.newPage(env);
  const db = await h.startSession(page, 'catalog', 'uma');
  const description = () => h.row(page, '1.0').locator('.tc-desc').textContent();
  const real = await description();
  await page.evaluate(() => {
    const kept = JSON.parse(localStorage.getItem('meshval.catalog'));
    kept.test_cases['1'][0].description = 'from an older server';
    localStorage.setItem('meshval.catalog', JSON.stringify(kept));
  });
  await h.row(page, '1.1').getByLabel('Notes').fill('typed before the reload');
  await page.reload();
  await h.eventually(async () => assert.equal(await description(), real));
  await h.eventually(async () => assert.equal((await h.serverResults(page, db)).test_results['1']['1.1'].notes, 'typed before the reload'));
  await h.allSaved(page);
  assert.equal(await h.row(page, '1.1').getByLabel('Notes').inputValue(), 'typed before the reload');
});

test('markup in a project name, tester or notes shows as written and never runs', async () => {
  const markup = '<img src=x onerror="window.__ran=1">';
  const page = await h.newPage(env);
  await h.startSession(page, markup, '<b>mallory</b>');
  await h.row(page, '2.2').getByRole('button', { name: 'Failed' }).click();
  await h.row(page, '2.2').getByLabel('Notes').fill('<script>window.__ran=2</script>');
  await h.row(page, '2.2').getByLabel('Notes').blur();
  await h.allSaved(page);
  await h.reload(page);
  await h.row(page, '2.2').scrollIntoViewIfNeeded();
  assert.equal(await page.locator('#info-project').textContent(), markup);
  assert.equal(await page.locator('#info-tester').textContent(), '<b>mallory</b>');
  assert.equal(await h.row(page, '2.2').getByLabel('Notes').inputValue(), '<script>window.__ran=2</script>');
  assert.equal(await h.row(page, '2.2').getByLabel('Tester').inputValue(), '<b>mallory</b>');
  assert.equal(await page.title(), markup + ' · Mesh validation campaign');
  assert.deepEqual(await page.evaluate(() => [document.querySelectorAll('img').length, document.querySelectorAll('script').length,
                                               document.getElementById('info-project').childElementCount,
                                               document.getElementById('info-tester').childElementCount]), [0, 1, 0, 0]);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  await h.screenshot(page, 'markup-as-text');
});

test('the page fits a tablet, in dark mode, and prints the results', async () => {
  const page = await h.newPage(env, null, { viewport: { width: 768, height: 1024 }, colorScheme: 'dark', hasTouch: true });
  await h.startSession(page, 'tablet', 'frank');
  await h.row(page, '1.0').getByRole('button', { name: 'Passed' }).tap();
  await h.row(page, '1.1').getByRole('button', { name: 'Failed' }).tap();
  await h.allSaved(page);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.equal(overflow, 0, 'no sideways scrolling');
  const bar = await page.locator('#toolbar').boundingBox();
  assert.ok(bar.height <= 60, 'the sticky bar is one line: ' + bar.height + ' px');
  await h.screenshot(page, 'tablet-dark');
  await page.emulateMedia({ media: 'print', colorScheme: 'light' });
  assert.equal(await page.getByRole('button', { name: 'Passed' }).first().isVisible(), false);
  await h.screenshot(page, 'print');
});

test('on a phone the sticky bar is one short line, and moving to a test case shows its id and description below it', async () => {
  const page = await h.newPage(env, null, { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
  await h.startSession(page, 'phone', 'jo');
  const status = page.getByLabel('Status', { exact: true });
  assert.equal(await status.isVisible(), false, 'the filters are folded');
  await page.getByRole('button', { name: 'Filter' }).tap();
  assert.equal(await status.isVisible(), true);
  await page.getByRole('button', { name: 'Filter' }).tap();
  assert.equal(await status.isVisible(), false);

  // Id and description of the current test case lie below the sticky bar, inside the
  // window, and are what the browser finds at their own centres (nothing covers them).
  const inView = () => page.evaluate(() => {
    const bar = document.getElementById('toolbar').getBoundingClientRect();
    const art = document.activeElement.closest('article');
    const parts = ['.tc-id', '.tc-desc'].map(sel => {
      const e = art.querySelector(sel), r = e.getBoundingClientRect();
      const atCentre = document.elementFromPoint(r.left + Math.min(r.width / 2, 20), r.top + r.height / 2);
      return r.top >= bar.bottom - 0.5 && r.bottom <= innerHeight && e.contains(atCentre);
    });
    return { id: art.dataset.testId, barHeight: bar.height, parts };
  });
  // The sticky bar's stage menu, with each stage's short name and count.
  const toStage = async n => {
    await page.getByRole('button', { name: 'Stages' }).tap();
    await page.locator('#stage-menu').getByRole('link', { name: new RegExp('^' + n + ' · ') }).tap();
  };
  const moves = [
    ['stage menu to stage 3', () => toStage(3), '3.0'],
    ['j', () => page.keyboard.press('j'), '3.1'],
    ['j', () => page.keyboard.press('j'), '3.2'],
    ['k', () => page.keyboard.press('k'), '3.1'],
    ['stage menu to stage 5', () => toStage(5), '5.1'],
    ['k across a stage', () => page.keyboard.press('k'), '4.13'],
    ['n', () => page.keyboard.press('n'), '4.13'],
  ];
  for (const [what, act, id] of moves) {
    await act();
    const v = await inView();
    assert.deepEqual(v.parts, [true, true], what + ': id and description in view on ' + v.id);
    assert.equal(v.id, id, what);
    assert.ok(v.barHeight <= 60, what + ': sticky bar ' + v.barHeight + ' px');
  }
  assert.equal(await page.evaluate(() => document.activeElement.id), 'tc-4-4.13-notes');
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.locator('#stage-menu a').allTextContents(),
                   ['1 · Gateway + Colocated Agent · 0/23', '2 · Agent 1 · 0/14', '3 · Agent 2 · 0/14', '4 · Agent 3 · 0/14', '5 · Code Tagging and Build · 0/7']);
  // From the bottom of the page, every stage is one menu away.
  for (const [n, first] of [[1, '1.0'], [2, '2.0'], [4, '4.0'], [5, '5.1']]) {
    await page.evaluate(() => scrollTo(0, document.documentElement.scrollHeight));
    await toStage(n);
    const v = await inView();
    assert.deepEqual([v.id, v.parts], [first, [true, true]], 'stage menu to stage ' + n);
  }
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth), 0, 'no sideways scrolling');
  await page.keyboard.press('Escape');
  await h.screenshot(page, 'phone');
  assert.deepEqual(page.scriptErrors, []);
});

test('a recorded case folds its steps without moving what was tapped, shows them on demand, and prints them', async () => {
  const page = await h.newPage(env, null, { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
  const db = await h.startSession(page, 'folding', 'kim');
  const steps = id => h.row(page, id).locator('.tc-steps');
  const toggle = id => h.row(page, id).locator('.steps-toggle');
  assert.equal(await steps('1.3').isVisible(), true, 'a case to run shows its steps');
  await h.row(page, '1.3').scrollIntoViewIfNeeded();
  const failed = h.row(page, '1.3').getByRole('button', { name: 'Failed' });
  const before = await failed.boundingBox();
  await failed.tap();
  assert.equal(await steps('1.3').isVisible(), false, 'recorded, its steps fold');
  assert.equal(await toggle('1.3').getAttribute('aria-expanded'), 'false');
  const after = await failed.boundingBox();
  assert.ok(Math.abs(after.y - before.y) < 1, `the tapped button stays put: ${before.y} -> ${after.y}`);
  // A second tap lands on the same button: the case is Blocked, not something below it.
  await h.row(page, '1.3').getByRole('button', { name: 'Blocked' }).tap();
  await h.allSaved(page);
  assert.equal((await h.serverResults(page, db)).test_results['1']['1.3'].status, 'Blocked');

  await toggle('1.3').tap();
  assert.equal(await steps('1.3').isVisible(), true, 'shown on demand');
  assert.match(await steps('1.3').textContent(), /\S/);
  await h.row(page, '1.3').getByRole('button', { name: 'Passed' }).tap();
  assert.equal(await steps('1.3').isVisible(), true, 'shown on demand stays shown');

  // Reopened, the recorded case is folded; on paper every case has its steps.
  const again = await h.reload(page);
  assert.equal(await again.locator('article[data-test-id="1.3"] .tc-steps').isVisible(), false);
  await again.evaluate(() => window.dispatchEvent(new Event('beforeprint')));
  await again.emulateMedia({ media: 'print' });
  assert.equal(await again.locator('article[data-test-id="1.3"] .tc-steps').isVisible(), true);
  assert.match(await again.locator('article[data-test-id="1.3"] .tc-steps').textContent(), /\S/);
});

test('on a phone a session opened part way shows its first unrecorded case with its buttons; the keyboard reaches it in two stops', async () => {
  const first = await h.newPage(env);
  const db = await h.startSession(first, 'part way', 'lee');
  await first.evaluate(async db => {
    for (const id of ['1.0', '1.1', '1.2', '1.3', '1.4', '1.5', '1.6'])
      await fetch('/api/save-test', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ db_path: db, stage_id: 1, test_id: id, status: 'Passed', notes: '', tester: 'lee' }) });
  }, db);
  const page = await h.newPage(env, first.url(), { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
  const buttons = h.row(page, '1.7').locator('.status-buttons');
  await h.eventually(async () => {
    const box = await buttons.boundingBox(), bar = await page.locator('#toolbar').boundingBox();
    assert.ok(box && box.y >= bar.y + bar.height - 1 && box.y + box.height <= 844, 'the first unrecorded case\'s buttons are on the first screen');
  });
  assert.equal(await page.locator('#app-bar').evaluate(e => e.getBoundingClientRect().height) <= 60, true, 'the header is one line');
  await h.screenshot(page, 'phone-first-screen');

  // From the top: the skip link, then the case's status buttons, one stop for all four.
  await page.evaluate(() => scrollTo(0, 0));
  await page.locator('#bar-session').click();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'menu-toggle', 'the header is one stop');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'skip-unrecorded', 'the first stop of the page');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.testId), '1.7');
  await page.keyboard.press('Tab');   // the steps' toggle
  await page.keyboard.press('Tab');
  const focused = () => page.evaluate(() => [document.activeElement.closest('article').dataset.testId, document.activeElement.dataset.word || document.activeElement.id]);
  assert.deepEqual(await focused(), ['1.7', 'Passed']);
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await focused(), ['1.7', 'Blocked'], 'arrows move within the group');
  assert.deepEqual(await h.pressed(page, '1.7'), [], 'and choose nothing');
  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(), ['1.7', 'tc-1-1.7-notes'], 'the next stop is the case\'s notes');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Space');
  assert.deepEqual(await h.pressed(page, '1.7'), ['Blocked'], 'Space chooses the one the arrows reached');
});

test('Enter in Find goes to the first case found, and Escape back to the case the tester was on', async () => {
  const page = await h.newPage(env);
  await h.startSession(page, 'finding', 'max');
  await h.row(page, '2.3').getByRole('button', { name: 'Passed' }).click();
  await page.keyboard.press('/');
  await page.keyboard.type('vantril');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.testId), '2.3', 'back to the case the tester was on');
  await page.keyboard.press('/');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.testId), '1.2', 'the first case found');
  assert.deepEqual(await page.locator('#filter-priority option').allTextContents(),
                   ['All', 'stage 2 blocker', 'stage 3 blocker', 'stage 4 blocker', 'stage 5 blocker', 'Required', 'Future']);
  assert.match(await h.row(page, '1.17').locator('.badge.priority').getAttribute('title'), /^Future: /);
});
