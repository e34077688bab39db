// Signing a session off: the sign-off recorded in the service's history from
// the page's panel, what changed since the newest one, and the printable
// sign-off, which is built when the page is printed and on screen never shown.
import { STATUSES, STATUS, FIELDS, FIELD_LABEL, $, el, baseName, displayTime, shown, busy, call } from './base.js';
import { app, rollupOf, countRows, stageBlockers, heldSentence, baselineStatuses, baselineStatus, comparisonOf,
         comparisonCounts, onSignOffsChange, onCampaignChange, saverName } from './model.js';
import { stageViews, renderBar, cmpCountList } from './stages.js';
import { renderProgress } from './progress.js';
import { flushAll } from './saving.js';
import { readSignOffs } from './history.js';
import { revealRow } from './navigation.js';
import { notify } from './page.js';

// ---------- the sign-offs recorded ----------
function newestSignOff() { const s = app.signOffs; return s && s.sign_offs.length ? s.sign_offs[0] : null; }
function signedWords(signOff) { return 'Signed off by ' + signOff.signed_by + ' at ' + signOff.time; }
function changedWords(n) { return n + (n === 1 ? ' test case has' : ' test cases have') + ' changed since.'; }
// A changed case's values then and now, field by field, as "Failed → Passed".
function valueChanges(change) {
  const then = change.signed || {}, now = change.current || {};
  return FIELDS.filter(f => String(then[f] ?? '') !== String(now[f] ?? ''))
    .map(f => FIELD_LABEL[f] + ': ' + shown(then[f]) + ' → ' + shown(now[f]));
}
function changedBy(change) {
  const who = [...new Set(change.saves.map(saverName))];
  const last = change.saves[change.saves.length - 1];
  const words = who.length ? who.join(', ') + ' at ' + last.time : '';
  return change.outside ? (words ? words + '; then ' : '') + 'changed in the file by another program' : words;
}
// The service lists the first changes of a long campaign; the rest are counted.
function moreWords(n) { return 'And ' + n + ' more test case' + (n === 1 ? '' : 's') + ' changed.'; }
function caseName(change) { return change.test_id + ' (stage ' + change.stage_id + ')'; }

// The panel on screen: its summary line says where the session stands, open it lists the sign-offs and what changed.
function renderSignOffPanel() {
  const state = $('signoff-state'), record = $('signoff-record'), newest = newestSignOff();
  const changed = newest ? app.signOffs.changed_since : [], count = newest ? app.signOffs.changed_count : 0;
  state.textContent = newest ? signedWords(newest) + (count ? '. ' + changedWords(count) : '') : 'not signed off';
  state.classList.toggle('bad', count > 0);
  record.textContent = '';
  if (!newest) return;
  if (changed.length) {
    const list = el('ul', 'signoff-changed');
    for (const c of changed) {
      const item = el('li'), link = el('a', '', caseName(c));
      link.href = '#tc-' + c.stage_id + '-' + c.test_id; link.dataset.row = c.stage_id + '|' + c.test_id;
      item.append(link, ': ' + valueChanges(c).join('; '));
      const by = changedBy(c);
      if (by) item.append(el('span', 'hint', ' (' + by + ')'));
      list.append(item);
    }
    record.append(el('h3', 'bad', 'Changed since the sign-off by ' + newest.signed_by), list);
    if (count > changed.length) record.append(el('p', 'hint', moreWords(count - changed.length)));
  }
  const all = el('ol', 'signoff-list');
  for (const s of app.signOffs.sign_offs) all.append(el('li', '', signedWords(s) + (s.note ? ': ' + s.note : '')));
  record.append(el('h3', '', 'Sign-offs'), all);
}
onSignOffsChange(renderSignOffPanel);
onCampaignChange(() => { if (!$('signoff-name').value) $('signoff-name').value = app.me; });
$('signoff-record').addEventListener('click', e => {
  const a = e.target.closest('a[data-row]'); if (!a) return;
  const row = app.byKey.get(a.dataset.row); if (!row) return;
  e.preventDefault(); revealRow(row);
});
$('signoff-form').addEventListener('submit', e => {
  e.preventDefault();
  busy($('signoff-button'), async () => {
    // What is signed is what the service holds: this page's changes go first.
    if (!await flushAll()) { notify('Some changes here are not saved yet: sign off once they are.', true); return; }
    const name = $('signoff-name').value.trim(), note = $('signoff-note').value.trim();
    try {
      await call('/api/sign-off', { db_path: app.dbPath, signed_by: name, note });
      $('signoff-note').value = '';
      await readSignOffs();
      notify('Signed off by ' + name + '.');
    } catch (err) { notify('Could not sign off: ' + err.message, true); }
  });
});

function definitionList(pairs) {
  const dl = el('dl', 'signoff-info');
  for (const [k, v] of pairs) { const d = el('div'); d.append(el('dt', '', k), el('dd', '', v)); dl.append(d); }
  return dl;
}
function signoffTable(head, rows, cls) {
  const table = el('table', cls);
  const tr = el('tr'); for (const h of head) tr.append(el('th', '', h));
  const thead = el('thead'); thead.append(tr);
  const tbody = el('tbody');
  for (const cells of rows) {
    const r = el('tr');
    for (const c of cells) { const td = el('td'); if (c instanceof Node) td.append(c); else td.textContent = String(c); r.append(td); }
    tbody.append(r);
  }
  table.append(thead, tbody);
  return table;
}
function section(title, ...content) {
  const s = el('section', 'signoff-part');
  s.append(el('h2', '', title), ...content);
  return s;
}
function rollupRow(name, rows, held) {
  const c = countRows(rows);
  const bar = el('div', 'bar'); renderBar(bar, el('ul'), c);
  return [name, rollupOf(c, held).label, ...STATUSES.map(s => c[s.word]), c.none, bar];
}

// The summary leaves out the chart and every case's page: what is signed fits
// on two pages. The full print adds the campaign after it.
function summaryOnly() { return document.body.classList.contains('print-summary'); }
function renderSignoff() {
  const box = $('signoff');
  box.textContent = '';
  if (!app.dbPath) return;
  const i = app.info || {};
  box.append(el('h1', '', 'Release sign-off: ' + shown(i.project_name)),
    definitionList([['Project', shown(i.project_name)], ['Started by', shown(i.tester_name)], ['Date', shown(i.test_date)],
                    ['Session file', baseName(app.dbPath)], ['Generated', displayTime()]]));

  const rollHead = ['Stage', 'Roll-up', ...STATUSES.map(s => s.word), 'Not recorded', ''];
  const rollRows = [...stageViews.values()].map(v => rollupRow(v.stage.name, v.rows, stageBlockers(v.stage.id).length > 0));
  rollRows.push(rollupRow('Overall', app.rows, false));
  const held = app.stages.map(st => heldSentence(st.id)).filter(Boolean).map(t => el('p', 'signoff-warn', t));
  box.append(section('Roll-up', signoffTable(rollHead, rollRows, 'signoff-rollup'), ...held));

  const problems = app.rows.filter(r => STATUS[r.value.status]?.holds);
  box.append(section('Failed and blocked test cases',
    problems.length ? signoffTable(['Test', 'Description', 'Status', 'Notes', 'Tester'],
                                   problems.map(r => [r.tc.id, r.tc.description, r.value.status, r.value.notes, r.value.tester]), 'signoff-problems')
                    : el('p', '', 'None.')));

  if (baselineStatuses()) {
    const counts = el('div', 'cmp'); counts.append(cmpCountList(comparisonCounts(app.rows)));
    const regressions = app.rows.filter(r => comparisonOf(r) === 'regression');
    box.append(section('Against the baseline ' + app.baseline.label, counts,
      regressions.length ? signoffTable(['Test', 'Description', 'Baseline', 'Now', 'Notes'],
                                        regressions.map(r => [r.tc.id, r.tc.description, baselineStatus(r), r.value.status, r.value.notes]), 'signoff-regressions')
                         : el('p', '', 'No regressions.')));
  }

  if (!summaryOnly()) {
    const chart = el('div', 'signoff-chart');
    renderProgress(chart);
    box.append(section('Progress over time', chart));
  }
  const newest = newestSignOff();
  if (newest) {
    const changed = app.signOffs.changed_since, count = app.signOffs.changed_count;
    box.append(section('Recorded sign-offs',
      el('p', count ? 'signoff-warn' : '', signedWords(newest) + (newest.note ? ': ' + newest.note : '') + '. ' +
                                           (count ? changedWords(count) : 'No result has changed since.')),
      ...(changed.length ? [signoffTable(['Test', 'Changed', 'By'], changed.map(c => [caseName(c), valueChanges(c).join('; '), changedBy(c)]),
                                         'signoff-since')] : []),
      ...(count > changed.length ? [el('p', '', moreWords(count - changed.length))] : []),
      el('p', 'hint', 'Results digest as signed: ' + newest.results_digest)));
  }
  const sign = el('div', 'signoff-lines');
  // What is not recorded stands next to the signature, where it is signed for.
  const unrecorded = countRows(app.rows).none;
  sign.append(el('p', 'signoff-unrecorded' + (unrecorded ? ' signoff-warn' : ''),
                 unrecorded ? unrecorded + ' of ' + app.rows.length + (unrecorded === 1 ? ' test case is' : ' test cases are') + ' not recorded.'
                            : 'Every one of the ' + app.rows.length + ' test cases is recorded.'));
  for (const label of ['Signed off by', 'Date', 'Signature']) { const p = el('p'); p.append(label + ': ', el('span', 'signoff-blank')); sign.append(p); }
  box.append(section('Sign-off', sign));
}
window.addEventListener('beforeprint', renderSignoff);
matchMedia('print').addEventListener('change', e => { if (e.matches) renderSignoff(); });
$('print-signoff').addEventListener('click', () => { document.body.classList.remove('print-summary'); renderSignoff(); print(); });
$('print-summary').addEventListener('click', () => { document.body.classList.add('print-summary'); renderSignoff(); print(); });
window.addEventListener('afterprint', () => document.body.classList.remove('print-summary'));
