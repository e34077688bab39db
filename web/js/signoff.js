// The printable sign-off: what a test lead signs at the end of a campaign.
// Built when the page is printed; on screen it is never shown.
import { STATUSES, STATUS, $, el, baseName, displayTime, shown } from './base.js';
import { app, rollupOf, countRows, stageBlockers, heldSentence, baselineStatuses, baselineStatus, comparisonOf,
         comparisonCounts } from './model.js';
import { stageViews, renderBar, cmpCountList } from './stages.js';
import { renderProgress } from './progress.js';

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
