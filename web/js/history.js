// The service's change history as the page uses it: who saved each result
// last (for the save line and the clash box), a test case's own entries when
// a tester asks for them, and the session's sign-offs with what changed since
// the newest. What the service answers goes into the models (lastSaver,
// app.signOffs); rows.js and signoff.js draw from there.
import { FIELDS, FIELD_LABEL, el, shown, call } from './base.js';
import { app, update, setSignOffs, onRowChange, saverName } from './model.js';
import { viewOf } from './rows.js';

// The newest entry this page has read of the session: entries are numbered in
// the order they were written, so the next read asks only for what came after.
let head = 0;
let readingNews = null;
let resultsSeen = '';

// A session left: nothing read of it stays.
export function forgetHistory() {
  head = 0; resultsSeen = ''; readingNews = null;
  for (const state of opened.values()) state.box.remove();
  opened.clear();
  setSignOffs(null);
}

// What was added to the history since the last read: each changed case's
// newest saver into its row, and the sign-offs again once anything was added.
// `resultsText`: the session's results as just read; a change there with no
// entry for it (another program's) is checked against the sign-off too.
export function readHistoryNews(resultsText) {
  if (!app.dbPath) return Promise.resolve();
  const changedOutside = resultsText !== undefined && resultsText !== resultsSeen;
  if (resultsText !== undefined) resultsSeen = resultsText;
  if (readingNews) return readingNews;
  const gen = app.gen, dbPath = app.dbPath;
  readingNews = (async () => {
    const reply = await call('/api/history', { db_path: dbPath, after: head, limit: 1 });
    if (gen !== app.gen) return;
    for (const [stage, tests] of Object.entries(reply.last_saved || {})) {
      for (const [id, entry] of Object.entries(tests)) {
        const row = app.byKey.get(stage + '|' + id);
        if (row && !(row.lastSaver && row.lastSaver.id >= entry.id)) update(row, r => { r.lastSaver = entry; });
      }
    }
    const newest = reply.entries && reply.entries[0];
    const added = !!newest && newest.id > head;
    if (added) head = newest.id;
    if (added || changedOutside || !app.signOffs) await readSignOffs();
  })().catch(() => { /* read again with the next poll */ }).finally(() => { if (gen === app.gen) readingNews = null; });
  return readingNews;
}

export async function readSignOffs() {
  const gen = app.gen;
  const reply = await call('/api/sign-offs', { db_path: app.dbPath });
  if (gen === app.gen) setSignOffs(reply);
}

// ---------- a test case's own history ----------
// Opened from the row ("History"), newest first, 20 at a time; drawn again
// when a save of the case is learned of while it is open.
const PAGE = 20;
const opened = new Map();   // row -> { box, entries, more, readFor }

export function toggleCaseHistory(row) {
  const v = viewOf(row); if (!v) return;
  const open = opened.get(row);
  if (open) {
    opened.delete(row);
    open.box.remove();
    v.historyToggle.setAttribute('aria-expanded', 'false');
    return;
  }
  const box = el('div', 'tc-history');
  box.id = v.el.id + '-history';
  box.setAttribute('aria-live', 'polite');
  v.historyToggle.setAttribute('aria-controls', box.id);
  v.historyToggle.setAttribute('aria-expanded', 'true');
  v.lastEl.parentElement.after(box);
  const state = { box, entries: [], more: false, readFor: -1 };
  opened.set(row, state);
  readCaseHistory(row, state, false);
}

async function readCaseHistory(row, state, older) {
  const gen = app.gen;
  const body = { db_path: app.dbPath, stage_id: row.stage, test_id: row.tc.id, limit: PAGE };
  if (older && state.entries.length) body.before = state.entries[state.entries.length - 1].id;
  state.readFor = row.lastSaver ? row.lastSaver.id : 0;
  let reply;
  try { reply = await call('/api/history', body); } catch (e) {
    if (opened.get(row) === state) { state.box.textContent = ''; state.box.append(el('p', 'bad', 'Could not read the history: ' + e.message)); }
    return;
  }
  if (gen !== app.gen || opened.get(row) !== state) return;
  state.entries = older ? state.entries.concat(reply.entries) : reply.entries;
  state.more = reply.more;
  drawCaseHistory(row, state);
}

// "Status: Failed → Passed" for each value the entry changed.
function changesOf(entry) {
  const before = entry.old || {}, after = entry.new || {};
  // A first result shows what it holds; a later one what it changed.
  return FIELDS.filter(f => entry.old ? String(before[f] ?? '') !== String(after[f] ?? '') : String(after[f] ?? '') !== '')
    .map(f => [FIELD_LABEL[f], entry.old ? shown(before[f]) : null, shown(after[f])]);
}
const KIND_WORDS = { create: 'Session started', upload: 'Continued from an uploaded file', copy: 'Database copy saved', 'sign-off': 'Signed off' };

function drawCaseHistory(row, state) {
  const box = state.box;
  box.textContent = '';
  box.append(el('h4', '', 'History of ' + row.tc.id));
  if (!state.entries.length) { box.append(el('p', 'hint', 'Nothing recorded for this test case yet.')); return; }
  const list = el('ol', 'history-list');
  for (const entry of state.entries) {
    const item = el('li');
    const time = el('time', '', entry.time); time.dateTime = entry.time.replace(' ', 'T');
    const who = el('span', 'history-who', saverName(entry));
    if (entry.saved_by) who.title = 'from ' + entry.client;
    item.append(time, ' ', who, entry.kind !== 'save' ? ' (' + (KIND_WORDS[entry.kind] || entry.kind) + ')' : '');
    const changes = el('ul', 'history-changes');
    for (const [label, was, now] of changesOf(entry)) {
      const c = el('li');
      c.append(el('span', 'history-field', label + ': '));
      if (was !== null) c.append(el('span', 'history-old', was), ' → ');
      c.append(el('span', 'history-new', now));
      changes.append(c);
    }
    item.append(changes);
    list.append(item);
  }
  box.append(list);
  if (state.more) {
    const more = el('button', '', 'Show older'); more.type = 'button';
    more.addEventListener('click', () => readCaseHistory(row, state, true));
    box.append(more);
  }
}

onRowChange(row => {
  const state = opened.get(row);
  if (state && row.lastSaver && row.lastSaver.id !== state.readFor) readCaseHistory(row, state, false);
});
