// Saving a row: every save names the result this tester last saw, and the
// server refuses it when someone else has changed that result since; the
// rules of who wins a field are in changes.js. Also the copy of the changes
// kept in this browser, and the tester's name.
'use strict';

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
function restoreKeptRows(dbPath) {
  for (const [key, entry] of Object.entries(readKept(dbPath))) {
    const row = app.byKey.get(key);
    if (!row) continue;
    restoreKept(row, entry, row.server);
    row.keptAs = keptFromStorage(entry);
    keep(row);
    drawRow(row);
  }
}

// ---------- changes made here ----------
function edited(row, field, value) {
  if (row.value[field] === value && row.mine.has(field)) return;
  row.save.touchedAt = performance.now();
  changeField(row, field, value);
  keep(row);
  rowChanged(row);
}
function schedulePauseSave(row) {
  clearTimeout(row.save.pauseTimer);
  row.save.pauseTimer = setTimeout(() => save(row), PAUSE_MS);
}

function setStatus(row, word) {
  if (!app.dbPath) return;
  if (row.value.status === word && !row.mine.size && !row.save.error) return;
  chooseStatus(row, word, app.me);
  row.save.touchedAt = performance.now();
  // Choosing a status with both values in view settles the status conflict.
  if (row.conflicts.has('status')) { resolveConflict(row, 'status', 'mine'); return; }
  keep(row);
  rowChanged(row); summariesChanged();
  save(row);
}

function resolveConflict(row, f, how) {
  if (!decide(row, f, how)) return;
  keep(row);
  rowChanged(row); summariesChanged();
  if (how === 'merge') { focusNotesEnd(row); schedulePauseSave(row); } else save(row);
}

function save(row) {
  const s = row.save;
  clearTimeout(s.pauseTimer); clearTimeout(s.retryTimer);
  if (s.inFlight) { s.again = true; return s.inFlight; }
  if (!app.dbPath || !hasSendable(row)) return Promise.resolve();
  if (!app.me) { askName(row); return Promise.resolve(); }
  const gen = app.gen, dbPath = app.dbPath;
  const { body, sending, expected } = outgoing(row, app.me);
  s.inFlight = (async () => {
    let failure = null;
    try {
      await call('/api/save-test', { db_path: dbPath, stage_id: row.stage, test_id: row.tc.id, ...body, expected });
    } catch (e) { failure = e; }
    if (gen !== app.gen) {       // the session was left meanwhile
      if (!failure) writeKept(dbPath, forgetAcknowledged(readKept(dbPath), row.key, body, sending));
      return;
    }
    s.inFlight = null;
    const refusal = failure instanceof ServerRefusal && failure.reply && 'current' in failure.reply ? failure.reply : null;
    if (refusal && ++s.refusals <= MAX_REFUSALS) {
      refused(row, refusal.current);
      keep(row);
      s.again = true;
    } else if (failure) {
      s.error = refusal ? 'the result keeps changing elsewhere; try again in a moment' : failure.message;
      s.unreachable = failure instanceof Unreachable;
      s.retryDelay = Math.min(MAX_RETRY_MS, s.retryDelay ? s.retryDelay * 2 : 2000);
      s.retryTimer = setTimeout(() => save(row), s.retryDelay);
    } else {
      saved(row, body, sending);
    }
    rowChanged(row); summariesChanged();
    if (s.again) { s.again = false; save(row); }
  })();
  rowChanged(row);
  return s.inFlight;
}

function saved(row, body, sending) {
  const s = row.save;
  s.error = null; s.unreachable = false; s.retryDelay = 0; s.refusals = 0;
  s.touchedAt = performance.now();
  s.savedAt = clock();
  acknowledged(row, body, sending);
  row.server = { ...body, timestamp: displayTime(), here: true };
  row.savedHere = { values: { ...body }, stamp: null };
  keep(row);
}

async function flushAll() {
  for (let round = 0; round < 3; round++) {
    const busy = app.rows.filter(hasUnsaved);
    if (!busy.length) return true;
    await Promise.all(busy.map(r => r.save.inFlight || save(r)));
    if (app.rows.some(r => r.save.error || r.conflicts.size || r.waitingName)) return false;
  }
  return !app.rows.some(hasUnsaved);
}
function retryUnreachable() { for (const r of app.rows) if (r.save.error && r.save.unreachable && !r.save.inFlight) save(r); }

// ---------- your name ----------
// The name belongs to this browser, not to the session: a browser that has
// none is asked once, before its first save.
function askName(row) {
  row.waitingName = true;
  rowChanged(row);
  askForName(app.rows.filter(r => r.waitingName).map(r => r.tc.id));
}
function setMe(name) {
  app.me = name; storage.set(KEY_ME, name);
  for (const r of app.rows) {
    const automatic = r.mine.has('tester') && !r.testerTyped && !r.save.inFlight;
    if (automatic) { r.value.tester = name; keep(r); }
    if (automatic || !r.server) rowChanged(r);    // an unrecorded row offers the name in its Tester field
  }
  meChanged();
  if (!name) return;
  for (const r of app.rows) if (r.waitingName) { r.waitingName = false; rowChanged(r); save(r); }
}
