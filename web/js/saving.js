// Saving a row: every save names the result this tester last saw, and the
// server refuses it when someone else has changed that result since; the
// rules of who wins a field are in changes.js. Also the copy of the changes
// kept in this browser, and the tester's name with the dialog that asks for
// it. Every change to a row goes through update(), whose announcement redraws
// what shows it.
import { PAUSE_MS, MAX_RETRY_MS, MAX_REFUSALS, KEY_UNSAVED, KEY_ME, $, clock, displayTime, storage,
         ServerRefusal, Unreachable, call } from './base.js';
import { app, update, setCampaign, hasUnsaved } from './model.js';
import { changeField, chooseStatus, hasSendable, outgoing, acknowledged, refused, decide, keptEntry, keepRow,
         forgetAcknowledged, keptFromStorage, restoreKept } from './changes.js';
import { focusedField, focusNotesEnd } from './rows.js';
import { notify } from './page.js';
import { readHistoryNews } from './history.js';

// The timers of each row's saves: one after a pause in typing, one for the next retry.
const timers = new Map();
function timersOf(row) {
  if (!timers.has(row)) timers.set(row, { pause: 0, retry: 0 });
  return timers.get(row);
}
export function cancelTimers(row) {
  const t = timersOf(row);
  clearTimeout(t.pause); clearTimeout(t.retry);
}

// ---------- the copy kept in this browser ----------
// What is still undecided survives a closed tab or a browser restart: each
// change is written through to localStorage the moment the row's model
// changes, and an acknowledgement or a decision takes it out the same way.
function keptKey(dbPath) { return KEY_UNSAVED + dbPath; }
function readKept(dbPath) {
  try { const doc = JSON.parse(storage.get(keptKey(dbPath)) || '{}'); return doc && typeof doc === 'object' ? doc : {}; } catch { return {}; }
}
function writeKept(dbPath, doc) {
  if (Object.keys(doc).length) storage.set(keptKey(dbPath), JSON.stringify(doc));
  else storage.remove(keptKey(dbPath));
}
function keep(row) {
  if (!app.dbPath) return;
  const entry = keptEntry(row);
  writeKept(app.dbPath, keepRow(readKept(app.dbPath), row.key, entry, row.keptAs));
  row.keptAs = entry;
}
// The changes this browser kept for a session, checked against the results
// the server holds now (already in the rows).
export function restoreKeptRows(dbPath) {
  for (const [key, entry] of Object.entries(readKept(dbPath))) {
    const row = app.byKey.get(key);
    if (!row) continue;
    update(row, r => {
      restoreKept(r, entry, r.server);
      r.keptAs = keptFromStorage(entry);
      keep(r);
    });
  }
}

// ---------- changes made here ----------
export function edited(row, field, value) {
  if (row.value[field] === value && row.mine.has(field)) return;
  update(row, r => {
    r.save.touchedAt = performance.now();
    changeField(r, field, value);
    keep(r);
  });
}
export function schedulePauseSave(row) {
  const t = timersOf(row);
  clearTimeout(t.pause);
  t.pause = setTimeout(() => save(row), PAUSE_MS);
}

export function setStatus(row, word) {
  if (!app.dbPath) return;
  if (row.value.status === word && !row.mine.size && !row.save.error) return;
  // Choosing a status with both values in view settles the status conflict.
  const settles = row.conflicts.has('status');
  update(row, r => {
    chooseStatus(r, word, app.me);
    r.save.touchedAt = performance.now();
    if (!settles) keep(r);
  });
  if (settles) resolveConflict(row, 'status', 'mine'); else save(row);
}

export function resolveConflict(row, f, how) {
  if (!row.conflicts.has(f)) return;
  update(row, r => { decide(r, f, how); keep(r); });
  if (how === 'merge') { focusNotesEnd(row); schedulePauseSave(row); } else save(row);
}

export function save(row) {
  const s = row.save, t = timersOf(row);
  clearTimeout(t.pause); clearTimeout(t.retry);
  if (s.inFlight) { s.again = true; return s.inFlight; }
  if (!app.dbPath || !hasSendable(row)) return Promise.resolve();
  if (!app.me) { askName(row); return Promise.resolve(); }
  const gen = app.gen, dbPath = app.dbPath;
  const { body, sending, expected } = outgoing(row, app.me);
  const flight = (async () => {
    let failure = null;
    try {
      await call('/api/save-test', { db_path: dbPath, stage_id: row.stage, test_id: row.tc.id, ...body, expected, saved_by: app.me });
    } catch (e) { failure = e; }
    if (gen !== app.gen) {       // the session was left meanwhile
      if (!failure) writeKept(dbPath, forgetAcknowledged(readKept(dbPath), row.key, body, sending));
      return;
    }
    update(row, () => {
      s.inFlight = null;
      const refusal = failure instanceof ServerRefusal && failure.reply && 'current' in failure.reply ? failure.reply : null;
      if (refusal && ++s.refusals <= MAX_REFUSALS) {
        readHistoryNews();   // who made the change this save met
        refused(row, refusal.current);
        keep(row);
        s.again = true;
      } else if (failure) {
        s.error = refusal ? 'the result keeps changing elsewhere; try again in a moment' : failure.message;
        s.unreachable = failure instanceof Unreachable;
        s.retryDelay = Math.min(MAX_RETRY_MS, s.retryDelay ? s.retryDelay * 2 : 2000);
        t.retry = setTimeout(() => save(row), s.retryDelay);
      } else {
        saved(row, body, sending);
      }
    });
    if (s.again) { s.again = false; save(row); }
  })();
  update(row, () => { s.inFlight = flight; });
  return flight;
}

// Called within an update() of the row.
function saved(row, body, sending) {
  const s = row.save;
  s.error = null; s.unreachable = false; s.retryDelay = 0; s.refusals = 0;
  s.touchedAt = performance.now();
  s.savedAt = clock();
  acknowledged(row, body, sending, focusedField(row));
  row.server = { ...body, timestamp: displayTime(), here: true };
  row.savedHere = { values: { ...body }, stamp: null };
  keep(row);
}

export async function flushAll() {
  for (let round = 0; round < 3; round++) {
    const busy = app.rows.filter(hasUnsaved);
    if (!busy.length) return true;
    await Promise.all(busy.map(r => r.save.inFlight || save(r)));
    if (app.rows.some(r => r.save.error || r.conflicts.size || r.waitingName)) return false;
  }
  return !app.rows.some(hasUnsaved);
}
export function retryUnreachable() { for (const r of app.rows) if (r.save.error && r.save.unreachable && !r.save.inFlight) save(r); }

// ---------- your name ----------
// The name belongs to this browser, not to the session: a browser that has
// none is asked once, before its first save.
function askName(row) {
  update(row, r => { r.waitingName = true; });
  const ids = app.rows.filter(r => r.waitingName).map(r => r.tc.id);
  $('name-why').textContent = (ids.length === 1 ? 'Your result on ' + ids[0] + ' is' : 'Your results on ' + ids.join(', ') + ' are') +
                              ' saved as soon as you give your name.';
  const d = $('name-dialog');
  if (!d.open) { $('name-input').value = ''; d.showModal(); $('name-input').focus(); }
}
function setMe(name) {
  storage.set(KEY_ME, name);
  setCampaign(a => { a.me = name; });
  for (const r of app.rows) {
    const automatic = r.mine.has('tester') && !r.testerTyped && !r.save.inFlight;
    if (automatic) update(r, () => { r.value.tester = name; keep(r); });
  }
  if (!name) return;
  for (const r of app.rows) if (r.waitingName) { update(r, () => { r.waitingName = false; }); save(r); }
}
$('name-form').addEventListener('submit', e => {
  const name = $('name-input').value.trim();
  if (!name) { e.preventDefault(); return; }
  setMe(name);
});
$('name-dialog').addEventListener('close', () => {
  if (!app.me && app.rows.some(r => r.waitingName)) notify('Nothing is lost: your results wait in this browser until you give your name under “Your name”.', true);
});
// Taken when the field is left, so that no save goes out under half a name.
$('me').addEventListener('change', () => setMe($('me').value.trim()));
