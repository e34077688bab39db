// Comparison with a baseline: another session the server can read (one this
// browser opened, a shared link, or an uploaded copy), remembered per session
// in this browser.
'use strict';

const KEY_BASELINE = 'meshval.baseline:';
// What a test case's status now means against its status in the baseline.
// A status counts as run when it is one of these; "Not Started" is not a run.
const RUN_WORDS = new Set(['Passed', 'Failed', 'Blocked']);
const COMPARISONS = [
  { kind: 'regression', mark: '▼ Regression', one: 'regression', many: 'regressions' },
  { kind: 'fix', mark: '▲ Fix', one: 'fix', many: 'fixes' },
  { kind: 'new', mark: '✚ New result', one: 'new result', many: 'new results' },
  { kind: 'notrun', mark: '… Not re-run', one: 'not re-run', many: 'not re-run' },
];
function compareStatus(then, now) {
  const wasRun = RUN_WORDS.has(then), isRun = RUN_WORDS.has(now);
  if (wasRun && isRun) {
    if (then === 'Passed' && (now === 'Failed' || now === 'Blocked')) return 'regression';
    if ((then === 'Failed' || then === 'Blocked') && now === 'Passed') return 'fix';
    return '';
  }
  return isRun ? 'new' : wasRun ? 'notrun' : '';
}

function sessionLabel(info, dbPath) {
  const i = info || {};
  return shown(i.project_name) + ' (' + shown(i.test_date) + ', ' + baseName(dbPath) + ')';
}
function statusesOf(results) {
  const m = new Map();
  for (const r of app.rows) {
    const stage = (results || {})[String(r.stage)];
    const v = stage && stage[r.tc.id];
    m.set(r.key, v && v.status ? String(v.status) : '');
  }
  return m;
}
async function readBaseline(db) {
  const reply = await call('/api/load-results', { db_path: db });
  return { db, label: sessionLabel(reply.project_info, db), results: reply.test_results || {} };
}
// The baseline remembered for a session, read while the session itself loads.
// Never fails: a baseline that cannot be read is kept, with the reason.
async function loadStoredBaseline(dbPath) {
  let stored = null;
  try { stored = JSON.parse(storage.get(KEY_BASELINE + dbPath) || 'null'); } catch { }
  if (!stored || typeof stored.db !== 'string') return null;
  try { return await readBaseline(stored.db); } catch (e) {
    return { db: stored.db, label: String(stored.label || baseName(stored.db)), results: null, error: e.message };
  }
}

async function setBaseline(db) {
  if (db === app.dbPath) throw new Error('a session cannot be its own baseline');
  const read = await readBaseline(db);
  const baseline = app.baseline = { ...read, statuses: statusesOf(read.results) };
  storage.set(KEY_BASELINE + app.dbPath, JSON.stringify({ db, label: baseline.label }));
  renderBaselinePanel(); updateSummaries(); applyFilter();
  notify('Comparing with ' + baseline.label + '.');
}
function clearBaseline() {
  if (app.dbPath) storage.remove(KEY_BASELINE + app.dbPath);
  app.baseline = null;
  if ($('filter-status').value === 'regression') $('filter-status').value = '';
  renderBaselinePanel(); updateSummaries(); applyFilter();
}

function renderBaselinePanel() {
  const b = app.baseline;
  setText($('baseline-label'), b ? b.label + (b.error ? ' — cannot be read: ' + b.error : '') : 'none');
  $('baseline-clear').hidden = !b;
  $('filter-regression').hidden = $('filter-regression').disabled = !(b && b.statuses);
  const pick = $('baseline-recent');
  pick.textContent = '';
  const others = recentSessions().filter(r => r.db !== app.dbPath);
  for (const r of others) { const o = el('option', '', sessionLabel({ project_name: r.project, test_date: r.date }, r.db)); o.value = r.db; pick.append(o); }
  pick.disabled = $('baseline-use-recent').disabled = !others.length;
  if (!others.length) pick.append(el('option', '', 'No other session opened in this browser yet'));
}

// Marks every row and counts per stage and overall; called with every summary update.
function renderComparison() {
  const statuses = app.baseline && app.baseline.statuses;
  const total = {};
  for (const view of app.stageViews.values()) {
    const counts = {};
    for (const r of view.rows) {
      const then = statuses ? statuses.get(r.key) : '';
      r.cmp = statuses ? compareStatus(then, r.status) : '';
      if (r.cmp) { counts[r.cmp] = (counts[r.cmp] || 0) + 1; total[r.cmp] = (total[r.cmp] || 0) + 1; }
      renderRowComparison(r, statuses ? then : null);
    }
    renderCmpCounts(view.cmp, statuses ? counts : null, 'Against the baseline');
  }
  renderCmpCounts($('overall-cmp'), statuses ? total : null, 'Against ' + (app.baseline ? app.baseline.label : ''));
}
function renderRowComparison(row, then) {
  const key = then === null ? '' : then + '|' + row.cmp;
  if (row.cmpKey === key) return;
  row.cmpKey = key;
  row.cmpEl.textContent = '';
  row.cmpEl.hidden = then === null;
  if (then === null) return;
  const known = STATUS[then];
  row.cmpEl.append(el('span', 'badge baseline', 'Baseline: ' + (then ? (known ? known.icon + ' ' : '') + then : 'not recorded')));
  const c = COMPARISONS.find(x => x.kind === row.cmp);
  if (c) { const m = el('span', 'badge cmp-' + c.kind, c.mark); m.dataset.kind = c.kind; row.cmpEl.append(m); }
}
function renderCmpCounts(box, counts, title) {
  const key = counts ? title + JSON.stringify(counts) : '';
  if (box.dataset.key === key) return;
  box.dataset.key = key;
  box.textContent = '';
  box.hidden = !counts;
  if (!counts) return;
  const list = el('ul', 'counts');
  for (const c of COMPARISONS) {
    const n = counts[c.kind] || 0;
    const li = el('li'); li.dataset.kind = c.kind;
    li.append(el('b', '', String(n)), ' ' + (n === 1 ? c.one : c.many));
    list.append(li);
  }
  box.append(el('span', 'cmp-title', title + ':'), list);
}

async function useBaseline(button, db) {
  await busy(button, async () => {
    try { await setBaseline(db); } catch (e) { notify('Could not use that baseline: ' + e.message, true); }
  });
}
$('baseline-use-recent').addEventListener('click', e => useBaseline(e.currentTarget, $('baseline-recent').value));
$('baseline-use-link').addEventListener('click', e => {
  let db = null;
  try { db = new URL($('baseline-link').value.trim(), location.href).searchParams.get('db'); } catch { }
  if (!db) { notify('That link names no session: it should end in ?db=…', true); return; }
  useBaseline(e.currentTarget, db);
});
$('baseline-use-file').addEventListener('click', e => {
  const file = $('baseline-file').files[0];
  if (!file) { notify('Choose a database file first.', true); return; }
  busy(e.currentTarget, async () => {
    const form = new FormData(); form.append('file', file, file.name);
    try {
      const r = await call('/api/upload-db', form);
      await setBaseline(r.db_path);
      $('baseline-file').value = '';
    } catch (err) { notify('Could not use ' + file.name + ' as the baseline: ' + err.message, true); }
  });
});
$('baseline-clear').addEventListener('click', clearBaseline);
