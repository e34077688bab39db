// The start screen and a session with every status in it pass axe-core's
// WCAG 2.1 A and AA rules, on a desktop and a phone, light and dark.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./harness');

const env = h.setup();
const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const RULES = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];

async function violations(page) {
  // Evaluated, not added as a script tag, which the page's policy would refuse.
  if (!await page.evaluate(() => 'axe' in window)) await page.evaluate(AXE);
  return page.evaluate(async rules => {
    const r = await window.axe.run(document, { runOnly: { type: 'tag', values: rules } });
    return r.violations.map(v => v.id + ': ' + v.nodes.slice(0, 3).map(n => n.target.join(' ') + ' (' + n.failureSummary.replace(/\s+/g, ' ') + ')').join('; '));
  }, RULES);
}

const SCREENS = [['desktop', { width: 1280, height: 900 }], ['phone', { width: 390, height: 844 }]];
for (const colorScheme of ['light', 'dark']) {
  for (const [screen, viewport] of SCREENS) {
    test(`no WCAG 2.1 AA violation on the start screen and the session page: ${screen}, ${colorScheme}`, async () => {
      const page = await h.newPage(env, null, { viewport, colorScheme, isMobile: screen === 'phone' });
      assert.deepEqual(await violations(page), [], 'first start screen');
      const db = await h.startSession(page, 'Contrast ' + colorScheme, 'ines');
      // Every status, with notes, in every stage: recorded by a rig, then shown.
      await page.evaluate(async db => {
        const words = ['Passed', 'Failed', 'Blocked', 'Not Started', 'Blocked'];
        const catalog = await (await fetch('/api/test-structure')).json();
        let i = 0;
        for (const stage of catalog.stages) {
          for (const tc of catalog.test_cases[String(stage.id)].slice(0, 5)) {
            await fetch('/api/save-test', { method: 'POST', headers: { 'Content-Type': 'application/json' },
              body: JSON.stringify({ db_path: db, stage_id: stage.id, test_id: tc.id, status: words[i++ % words.length], notes: 'rig note ' + i, tester: 'rig-7' }) });
          }
        }
      }, db);
      await h.reload(page);
      assert.deepEqual(await violations(page), [], 'session page');
      await h.openMenu(page);
      assert.deepEqual(await violations(page), [], 'session page, its menu open');
      await page.getByRole('button', { name: 'New session' }).click();
      await page.locator('#recent-list li').first().waitFor();
      assert.deepEqual(await violations(page), [], 'start screen with its list of sessions');
      assert.ok(db);
    });
  }
}
