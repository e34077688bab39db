// Comparison with a baseline: another session the server can read (one this
// browser opened, a shared link, or an uploaded copy), remembered per session
// in this browser.
import { $, el, setText, baseName, shown, storage, busy, call } from './base.js';
import { app, setCampaign, statusesOf } from './model.js';
import { applyFilter } from './navigation.js';
import { notify } from './page.js';
import { recentSessions, loadServerSessions, byProject } from './start.js';

const KEY_BASELINE = 'meshval.baseline:';

function sessionLabel(info, dbPath) {
  const i = info || {};
  return shown(i.project_name) + ' (' + shown(i.test_date) + ', ' + baseName(dbPath) + ')';
}
async function readBaseline(db) {
  const reply = await call('/api/load-results', { db_path: db });
  return { db, label: sessionLabel(reply.project_info, db), results: reply.test_results || {} };
}
// The baseline remembered for a session, read while the session itself loads.
// Never fails: a baseline that cannot be read is kept, with the reason.
export async function loadStoredBaseline(dbPath) {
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
  const baseline = { ...read, statuses: statusesOf(read.results) };
  setCampaign(a => { a.baseline = baseline; });
  storage.set(KEY_BASELINE + app.dbPath, JSON.stringify({ db, label: baseline.label }));
  renderBaselinePanel(); applyFilter();
  notify('Comparing with ' + baseline.label + '.');
}
function clearBaseline() {
  if (app.dbPath) storage.remove(KEY_BASELINE + app.dbPath);
  setCampaign(a => { a.baseline = null; });
  if ($('filter-status').value === 'regression') $('filter-status').value = '';
  renderBaselinePanel(); applyFilter();
}

export function renderBaselinePanel() {
  const b = app.baseline;
  setText($('baseline-label'), b ? b.label + (b.error ? ' — cannot be read: ' + b.error : '') : 'none');
  $('baseline-clear').hidden = !b;
  $('filter-regression').hidden = $('filter-regression').disabled = !(b && b.statuses);
  drawBaselinePicker();
}
// Every other session this browser or the server knows, by project, the
// newest first; a copy says so, and what is set aside is left out.
function drawBaselinePicker() {
  const pick = $('baseline-recent');
  pick.textContent = '';
  const server = app.serverSessions || [];
  const standing = new Map(server.map(s => [s.db_path, s]));
  const recent = recentSessions().map(r => ({ db: r.db, info: { project_name: r.project, test_date: r.date } }));
  const known = new Set(recent.map(r => r.db));
  const others = server.filter(s => !known.has(s.db_path)).map(s => ({ db: s.db_path, info: s }));
  const choices = [...recent, ...others].filter(c => c.db !== app.dbPath && !(standing.get(c.db) || {}).set_aside);
  for (const [project, members] of byProject(choices, c => c.info.project_name)) {
    const g = el('optgroup'); g.label = shown(project);
    for (const c of members) {
      const from = (standing.get(c.db) || {}).uploaded_from;
      const o = el('option', '', sessionLabel(c.info, c.db) + (from ? ', copy of ' + from : '')); o.value = c.db;
      g.append(o);
    }
    pick.append(g);
  }
  pick.disabled = $('baseline-use-recent').disabled = !choices.length;
  if (pick.disabled) pick.append(el('option', '', 'No other session yet'));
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
// The server's sessions are asked for when the picker is opened.
$('baseline-panel').addEventListener('toggle', () => {
  if ($('baseline-panel').open) loadServerSessions().then(drawBaselinePicker, () => {});
});
