// Across sessions: a baseline to compare with, the sessions this browser has
// opened, progress over time, and the printed sign-off.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const h = require('./harness');

const env = h.setup();

// Sessions made straight through the API, as another tester's page would.
function api(page, route, body) {
  return page.evaluate(async ([r, b]) => (await fetch(r, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                                         body: JSON.stringify(b) })).json(), [route, body]);
}
async function sessionWith(page, project, results) {
  const { db_path: db } = await api(page, '/api/create-session', { project_name: project, tester_name: 'olga' });
  for (const [id, status, notes] of results) {
    const r = await api(page, '/api/save-test', { db_path: db, stage_id: Number(id.split('.')[0]), test_id: id, status, notes: notes || '', tester: 'olga' });
    assert.equal(r.success, true);
  }
  return db;
}
const BASELINE = [['1.0', 'Passed'], ['1.1', 'Passed'], ['1.2', 'Failed'], ['2.0', 'Passed'], ['2.1', 'Blocked'], ['3.0', 'Passed'], ['3.1', 'Passed']];
const NOW = [['1.0', 'Failed', 'AP reboots under load'], ['1.1', 'Passed'], ['1.2', 'Passed'], ['2.0', 'Blocked', 'no agent image'],
             ['2.1', 'Passed'], ['3.1', 'Passed'], ['4.0', 'Passed'], ['4.1', 'Not Started']];
// regression: 1.0, 2.0; fix: 1.2, 2.1; new: 4.0; not re-run: 3.0
const EXPECTED = {
  overall: { regression: 2, fix: 2, new: 1, notrun: 1 },
  1: { regression: 1, fix: 1, new: 0, notrun: 0 }, 2: { regression: 1, fix: 1, new: 0, notrun: 0 },
  3: { regression: 0, fix: 0, new: 0, notrun: 1 }, 4: { regression: 0, fix: 0, new: 1, notrun: 0 },
  5: { regression: 0, fix: 0, new: 0, notrun: 0 },
};
async function comparisonCounts(page) {
  const read = sel => page.locator(sel + ' li[data-kind]').evaluateAll(lis => Object.fromEntries(lis.map(li => [li.dataset.kind, Number(li.querySelector('b').textContent)])));
  const out = { overall: await read('#overall-cmp') };
  for (const n of [1, 2, 3, 4, 5]) out[n] = await read(`#stage-${n} .stage-head .cmp`);
  return out;
}
const shownIds = page => page.locator('article.tc:visible').evaluateAll(as => as.map(a => a.dataset.testId));

test('a baseline gives exactly the expected regressions, fixes, new and not re-run results, is remembered and can be cleared', async t => {
  const page = await h.newPage(env);
  const base = await sessionWith(page, 'Build 41', BASELINE);
  const now = await sessionWith(page, 'Build 42', NOW);
  await h.openPage(page.context(), env.server.url + '?db=' + encodeURIComponent(base));   // so this browser knows it
  await page.goto(env.server.url + '?db=' + encodeURIComponent(now));
  await page.locator('#campaign').waitFor();

  await page.locator('#baseline-panel summary').click();
  await page.getByLabel('One of this browser\'s sessions').selectOption({ label: 'Build 41 (' + (await page.locator('#info-date').textContent()) + ', ' + path.basename(base) + ')' });
  await page.getByRole('button', { name: 'Compare', exact: true }).click();
  await page.locator('#overall-cmp').waitFor();
  assert.deepEqual(await comparisonCounts(page), EXPECTED);
  assert.match(await page.locator('#baseline-label').textContent(), /^Build 41 \(/);
  assert.deepEqual(await h.row(page, '1.0').locator('.cmp-badges .badge').allTextContents(), ['Baseline: ✓ Passed', '▼ Regression']);
  assert.deepEqual(await h.row(page, '4.0').locator('.cmp-badges .badge').allTextContents(), ['Baseline: not recorded', '✚ New result']);
  assert.deepEqual(await h.row(page, '1.1').locator('.cmp-badges .badge').allTextContents(), ['Baseline: ✓ Passed']);

  await page.getByLabel('Status', { exact: true }).selectOption('regression');
  await h.eventually(async () => assert.deepEqual(await shownIds(page), ['1.0', '2.0']));
  await page.locator('#overall-cmp').scrollIntoViewIfNeeded();
  await h.screenshot(page, 'comparison');
  await page.getByLabel('Status', { exact: true }).selectOption('');

  // Remembered for this session in this browser; the time until every test case can be recorded is measured here.
  const times = [];
  for (let i = 0; i < 5; i++) {
    await h.reload(page);
    await page.locator('#overall-cmp').waitFor();
    times.push(await page.evaluate(() => [performance.getEntriesByName('meshval-interactive')[0].startTime,
                                          performance.getEntriesByType('navigation')[0].responseEnd]));
  }
  assert.deepEqual(await comparisonCounts(page), EXPECTED);
  const median = list => list.sort((a, b) => a - b)[2].toFixed(0) + ' ms (' + list[0].toFixed(0) + '-' + list[4].toFixed(0) + ')';
  t.diagnostic('open to all 72 test cases interactive with a baseline set: median ' + median(times.map(([i]) => i)) +
               '; of it after the page had arrived: ' + median(times.map(([i, r]) => i - r)));

  await page.locator('#baseline-panel summary').click();
  await page.getByRole('button', { name: 'Clear baseline' }).click();
  assert.equal(await page.locator('#overall-cmp').isVisible(), false);
  assert.equal(await h.row(page, '1.0').locator('.cmp-badges').isVisible(), false);
  assert.equal(await page.locator('#baseline-label').textContent(), 'none');
  await h.reload(page);
  assert.equal(await page.locator('#overall-cmp').isVisible(), false, 'cleared for good');

  // A shared link serves as well.
  await page.locator('#baseline-panel summary').click();
  await page.getByLabel('A shared link').fill(env.server.url + '?db=' + encodeURIComponent(base));
  await page.getByRole('button', { name: 'Compare with this link' }).click();
  await page.locator('#overall-cmp').waitFor();
  assert.deepEqual(await comparisonCounts(page), EXPECTED);
  assert.deepEqual(page.scriptErrors, []);
});

test('the start screen lists the sessions this browser opened, opens one, removes one and marks one that is gone', async () => {
  const page = await h.newPage(env);
  const alpha = await h.startSession(page, 'Alpha', 'pia');
  await h.row(page, '1.0').getByRole('button', { name: 'Passed' }).click();
  await h.row(page, '1.1').getByRole('button', { name: 'Failed' }).click();
  await h.allSaved(page);
  await page.getByRole('button', { name: 'Leave session' }).click();
  const beta = await h.startSession(page, 'Beta', 'pia');
  await page.getByRole('button', { name: 'Leave session' }).click();

  const listed = () => page.locator('#recent-list li').evaluateAll(lis => lis.map(li => li.querySelector('.recent-project').textContent));
  assert.deepEqual(await listed(), ['Beta', 'Alpha'], 'newest first');
  const alphaItem = page.locator('#recent-list li', { hasText: 'Alpha' });
  assert.match(await alphaItem.locator('.recent-meta').textContent(), new RegExp('^pia · \\d{4}-\\d\\d-\\d\\d · ' + path.basename(alpha) + '$'));
  await h.eventually(async () => assert.match(await alphaItem.locator('.bar').getAttribute('aria-label'), /^1 passed, 1 failed, 0 blocked, 0 not started, 70 not yet recorded$/));
  assert.match(await alphaItem.locator('.recent-progress').textContent(), /^2 of 72 recorded · last opened /);

  await alphaItem.getByRole('button', { name: /^Open Alpha/ }).click();
  await page.locator('#campaign').waitFor();
  assert.equal(await page.locator('#info-project').textContent(), 'Alpha');
  assert.deepEqual(await h.pressed(page, '1.1'), ['Failed']);
  await page.getByRole('button', { name: 'Leave session' }).click();
  assert.deepEqual(await listed(), ['Alpha', 'Beta']);

  fs.rmSync(path.join(env.server.tmpdir, path.basename(beta)));
  await h.reload(page);
  const betaItem = page.locator('#recent-list li', { hasText: 'Beta' });
  await betaItem.locator('.recent-state', { hasText: 'This session no longer exists on the server (Invalid database path).' }).waitFor();
  assert.equal(await betaItem.getByRole('button', { name: /^Open Beta/ }).isDisabled(), true);
  await h.screenshot(page, 'recent');
  await betaItem.getByRole('button', { name: /^Remove Beta/ }).click();
  assert.deepEqual(await listed(), ['Alpha']);
  await page.locator('#recent-list li', { hasText: 'Alpha' }).getByRole('button', { name: /^Remove Alpha/ }).click();
  assert.equal(await page.locator('#recent-panel').isVisible(), false);
  assert.equal(fs.existsSync(path.join(env.server.tmpdir, path.basename(alpha))), true, 'removing from the list keeps the file');
});

test('the start screen lists the server\'s other sessions with their progress, finds them by project or file, and opens one', async () => {
  const setup = await h.newPage(env);
  const made = [];
  for (const [project, results] of [['Gateway 7.1', [['1.0', 'Passed'], ['1.1', 'Failed']]], ['Gateway 7.2', [['1.0', 'Passed']]], ['Daisy chain rerun', []]]) {
    made.push(await sessionWith(setup, project, results));
  }
  for (const [viewport, name] of [[{ width: 1280, height: 900 }, 'server-sessions'], [{ width: 390, height: 844 }, 'server-sessions-phone']]) {
    const page = await h.newPage(env, null, { viewport, hasTouch: viewport.width < 500, isMobile: viewport.width < 500 });
    const list = page.locator('#server-list');
    await list.locator('li').first().waitFor();
    const projects = () => list.locator('.recent-project').allTextContents();
    const listed = await projects();
    assert.deepEqual(listed.slice(0, 3), ['Daisy chain rerun', 'Gateway 7.2', 'Gateway 7.1'], 'newest change first');
    const entry = list.locator('li', { hasText: 'Gateway 7.1' });
    assert.equal(await entry.locator('.bar').getAttribute('aria-label'), '1 passed, 1 failed, 0 blocked, 0 not started, 70 not yet recorded');
    assert.match(await entry.locator('.recent-meta').textContent(), new RegExp('^olga · \\d{4}-\\d\\d-\\d\\d · ' + path.basename(made[0]) + '$'));
    assert.ok(!await page.locator('#recent-panel').isVisible(), 'this browser has opened none yet');
    await h.screenshot(page, name);

    await page.getByLabel('Find by project or file name').fill('gateway');
    await h.eventually(async () => assert.deepEqual(await projects(), ['Gateway 7.2', 'Gateway 7.1']));
    await page.getByLabel('Find by project or file name').fill(path.basename(made[2]).slice(-12));
    await h.eventually(async () => assert.deepEqual(await projects(), ['Daisy chain rerun']));
    await page.getByLabel('Find by project or file name').fill('no such campaign');
    await page.locator('#server-none').waitFor();
    await page.getByLabel('Find by project or file name').fill('7.1');
    await list.getByRole('button', { name: /^Open Gateway 7\.1/ }).click();
    await page.locator('#campaign').waitFor();
    assert.equal(await page.locator('#info-project').textContent(), 'Gateway 7.1');
    assert.deepEqual(await h.pressed(page, '1.1'), ['Failed']);
    assert.deepEqual(page.scriptErrors, []);
  }
});

test('the lists group a project\'s sessions, show a copy as one, and leave out a session set aside until it is put back', async () => {
  const setup = await h.newPage(env);
  const first = await sessionWith(setup, 'Lab A', [['1.0', 'Passed']]);
  await sessionWith(setup, 'Lab A', []);
  const other = await sessionWith(setup, 'Roaming rerun', [['2.0', 'Failed']]);
  // A copy of the first, saved and uploaded again, as a tester continuing elsewhere would.
  const copy = await setup.evaluate(async db => {
    const post = (r, b) => fetch(r, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) }).then(x => x.json());
    const saved = await post('/api/save-db', { db_path: db });
    const bytes = await (await fetch('/api/download-report/' + saved.download_path)).blob();
    const form = new FormData(); form.append('file', bytes, 'lab-a-monday.db');
    return (await (await fetch('/api/upload-db', { method: 'POST', body: form })).json()).db_path;
  }, first);
  const otherBytes = fs.readFileSync(other), otherTime = fs.statSync(other).mtimeMs;

  const page = await h.newPage(env);
  const list = page.locator('#server-list');
  const group = list.locator('li.project-group', { hasText: 'Lab A' });
  await group.waitFor();
  assert.match(await group.locator('.group-head').textContent(), /^Lab A · 3 sessions · last change \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.deepEqual(await group.locator('li.recent').evaluateAll(lis => lis.map(li => li.dataset.db)).then(dbs => dbs[0]), copy, 'the newest first');
  assert.match(await group.locator('li.recent', { hasText: path.basename(copy) }).locator('.recent-copy').textContent(),
               /^Copy of lab-a-monday\.db, uploaded \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  await h.screenshot(page, 'start-grouped');

  await list.getByRole('button', { name: 'Set aside Roaming rerun (' + path.basename(other) + ')' }).click();
  await h.eventually(async () => assert.equal(await list.locator('li', { hasText: 'Roaming rerun' }).count(), 0));
  assert.equal(await page.locator('#aside-toggle').textContent(), 'Show 1 session set aside');
  // Kept by the service: another browser does not list it either, nor offers it as a baseline.
  const elsewhere = await h.newPage(env);
  await elsewhere.locator('#server-list li.project-group').waitFor();
  assert.equal(await elsewhere.locator('#server-list li', { hasText: 'Roaming rerun' }).count(), 0);
  await elsewhere.locator(`#server-list li.recent[data-db="${first}"]`).getByRole('button', { name: /^Open / }).click();
  await elsewhere.locator('#campaign').waitFor();
  const offered = await elsewhere.locator('#baseline-recent option').allTextContents();
  assert.ok(offered.length >= 2 && !offered.some(o => o.includes('Roaming rerun')), offered.join(' | '));
  assert.ok(offered.includes('Lab A (' + await elsewhere.locator('#info-date').textContent() + ', ' + path.basename(copy) + '), copy of lab-a-monday.db'),
            offered.join(' | '));

  await page.locator('#aside-toggle').click();
  const aside = page.locator('#aside-list li', { hasText: 'Roaming rerun' });
  await aside.getByRole('button', { name: /^Put back Roaming rerun/ }).click();
  await h.eventually(async () => assert.equal(await list.locator('li.recent', { hasText: 'Roaming rerun' }).count(), 1));
  assert.equal(await page.locator('#aside-toggle').isVisible(), false);
  assert.ok(fs.readFileSync(other).equals(otherBytes), 'the file is as it was');
  assert.equal(fs.statSync(other).mtimeMs, otherTime);

  // A browser that lists a session among its own leaves it out once it is
  // set aside, and lists it again once it is put back.
  const mine = elsewhere.locator(`#recent-list li.recent[data-db="${first}"]`);
  const reopenOther = async from => {
    await elsewhere.locator(`${from} li.recent[data-db="${other}"]`).getByRole('button', { name: /^Open / }).click();
    await elsewhere.locator('#campaign').waitFor();
    await elsewhere.locator('#leave-session').click();
    await elsewhere.locator('#start').waitFor();
  };
  await elsewhere.locator('#leave-session').click();
  await mine.waitFor();
  await list.getByRole('button', { name: 'Set aside Lab A (' + path.basename(first) + ')' }).click();
  await reopenOther('#server-list');
  await h.eventually(async () => assert.equal(await mine.count(), 0));
  if (!(await page.locator('#aside-list').isVisible())) await page.locator('#aside-toggle').click();
  await page.locator('#aside-list li', { hasText: path.basename(first) }).getByRole('button', { name: /^Put back / }).click();
  await h.eventually(async () => assert.equal(await page.locator('#aside-toggle').isVisible(), false));
  await reopenOther('#recent-list');
  await h.eventually(async () => assert.equal(await mine.count(), 1));
  assert.deepEqual([...page.scriptErrors, ...elsewhere.scriptErrors], []);
});

test('the progress chart and the tester table agree with the results, and the printed sign-off holds what a lead signs', async () => {
  const page = await h.newPage(env);
  const base = await sessionWith(page, 'Build 41', BASELINE);
  await h.startSession(page, 'Build 42 sign-off', 'mia');
  for (const [id, status, notes] of NOW.slice(0, 5)) {
    await h.row(page, id).getByRole('button', { name: status }).click();
    if (notes) await h.row(page, id).getByLabel('Notes').fill(notes);
  }
  await h.row(page, '1.2').getByLabel('Tester').fill('ned');
  await h.row(page, '1.2').getByLabel('Tester').blur();
  await h.allSaved(page);
  await page.locator('#baseline-panel summary').click();
  await page.getByLabel('A shared link').fill('?db=' + encodeURIComponent(base));
  await page.getByRole('button', { name: 'Compare with this link' }).click();
  await page.locator('#overall-cmp').waitFor();

  await page.locator('#progress-panel summary').click();
  const chart = page.locator('#progress svg.chart');
  assert.equal(await chart.getAttribute('data-total'), '5');
  const series = await chart.locator('g.series').evaluateAll(gs => gs.map(g => [g.dataset.status, Number(g.dataset.count)]));
  assert.deepEqual(series, [['Passed', 3], ['Failed', 1], ['Blocked', 1], ['Not Started', 0]]);
  assert.deepEqual(await chart.locator('text.series-label').allTextContents(), ['✓ Passed 3', '✗ Failed 1', '⊘ Blocked 1', '5 of 72 recorded']);
  const table = await page.locator('#progress .tester-table tbody tr').evaluateAll(trs => trs.map(tr => [...tr.cells].slice(0, 7).map(c => c.textContent)));
  assert.deepEqual(table, [['mia', '2', '1', '1', '0', '0', '4'], ['ned', '1', '0', '0', '0', '0', '1']]);
  await page.locator('#progress-panel').scrollIntoViewIfNeeded();
  await h.screenshot(page, 'progress-chart');

  await page.emulateMedia({ media: 'print' });
  const pdf = path.join(env.server.tmpdir, 'signoff.pdf');
  await page.pdf({ path: pdf, format: 'A4', printBackground: true });
  const text = execFileSync('pdftotext', ['-layout', pdf, '-'], { encoding: 'utf8' });
  for (const want of ['Release sign-off: Build 42 sign-off', 'Session file', 'Overall', 'Failed and blocked test cases',
                      'AP reboots under load', 'no agent image', 'Against the baseline Build 41', 'Signed off by']) {
    assert.ok(text.includes(want), 'the sign-off holds ' + want);
  }
  assert.match(text, /Overall\s+Failed\s+3\s+1\s+1\s+0\s+67/, 'overall roll-up and counts');
  assert.match(text, /1\.0\s.*Passed\s+Failed\s+AP reboots under load/, 'regression 1.0 beside its baseline');
  assert.match(text, /2\.0\s.*Passed\s+Blocked\s+no agent image/, 'regression 2.0 beside its baseline');
  for (const label of ['Text report', 'CSV report', 'Save database copy', 'Share link', 'Print sign-off', 'New session', 'Leave session',
                       'Next not recorded', 'Hide test cases', 'Clear filters', 'Dismiss', 'Keep mine', 'Compare with', 'Clear baseline']) {
    assert.equal(text.includes(label), false, 'no button label "' + label + '" in print');
  }
  const dir = process.env.SCREENSHOT_DIR;
  if (dir) {
    fs.mkdirSync(dir, { recursive: true });
    execFileSync('pdftoppm', ['-png', '-r', '70', '-f', '1', '-l', '1', '-singlefile', pdf, path.join(dir, 'signoff-pdf')]);
  }
  assert.deepEqual(page.scriptErrors, []);
});

test('the summary sign-off of a full campaign prints on at most two pages and names what is not recorded', async () => {
  const page = await h.newPage(env);
  const catalog = await page.evaluate(async () => (await fetch('/api/test-structure')).json());
  const ids = catalog.stages.flatMap(s => catalog.test_cases[String(s.id)].map(tc => tc.id));
  // 62 of 72 recorded, every sixth a failure or a block with a note of a few lines.
  const results = ids.slice(0, 62).map((id, i) => i % 6 === 0 ? [id, i % 12 ? 'Blocked' : 'Failed', 'seen on run ' + i + '\nlog attached, see the rig\'s report']
                                                                : [id, 'Passed']);
  const db = await sessionWith(page, 'Release 9 summary', results);
  const open = await h.openPage(page.context(), env.server.url + '?db=' + encodeURIComponent(db));
  await open.evaluate(() => { window.print = () => {}; });
  await open.getByRole('button', { name: 'Print summary sign-off' }).click();
  await open.emulateMedia({ media: 'print' });
  const pdf = path.join(env.server.tmpdir, 'summary.pdf');
  await open.pdf({ path: pdf, format: 'A4', printBackground: true });
  const pages = Number(/Pages:\s+(\d+)/.exec(execFileSync('pdfinfo', [pdf], { encoding: 'utf8' }))[1]);
  assert.ok(pages <= 2, 'the summary is ' + pages + ' pages');
  const text = execFileSync('pdftotext', ['-layout', pdf, '-'], { encoding: 'utf8' });
  assert.match(text, /10 of 72 test cases are not recorded\.[\s\S]*Signed off by/);
  for (const want of ['Failed and blocked test cases', 'seen on run 6', 'Overall']) assert.ok(text.includes(want), want);
  assert.equal(text.includes('Progress over time'), false, 'no chart in the summary');
  assert.equal(text.includes(catalog.test_cases['1'][1].description + '\n'), false, 'no page of every case');
  const dir = process.env.SCREENSHOT_DIR;
  if (dir) { fs.mkdirSync(dir, { recursive: true }); execFileSync('pdftoppm', ['-png', '-r', '60', pdf, path.join(dir, 'signoff-summary-pdf')]); }

  // The full print is still all of it.
  await open.evaluate(() => window.dispatchEvent(new Event('afterprint')));
  await open.locator('#print-signoff').evaluate(b => b.click());
  await open.pdf({ path: pdf, format: 'A4', printBackground: true });
  assert.ok(Number(/Pages:\s+(\d+)/.exec(execFileSync('pdfinfo', [pdf], { encoding: 'utf8' }))[1]) > 2);
  assert.deepEqual(open.scriptErrors, []);
});
