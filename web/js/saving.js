// Saving a row: every save names the result this tester last saw, and the
// server refuses it when someone else has changed that result since. A refusal
// is merged field by field and the tester's own changes go out again; only a
// field both sides changed is put before the tester. Also the values that
// wait in this browser, and the tester's name.
'use strict';

// ---------- values kept in this browser ----------
function unsavedKey(dbPath) { return KEY_UNSAVED + dbPath; }
function readUnsaved(dbPath) {
  try { return JSON.parse(storage.get(unsavedKey(dbPath)) || '{}') || {}; } catch { return {}; }
}
function writeUnsavedEntries(dbPath, keep) {
  if (Object.keys(keep).length) storage.set(unsavedKey(dbPath), JSON.stringify(keep));
  else storage.remove(unsavedKey(dbPath));
}
// Unsaved values survive a closed tab or a browser restart: they are written
// through to localStorage, with the server's values they were made over, and
// dropped only once the server has taken them.
function writeUnsavedSoon() { clearTimeout(app.unsavedTimer); app.unsavedTimer = setTimeout(writeUnsavedNow, 250); }
function writeUnsavedNow() {
  clearTimeout(app.unsavedTimer);
  if (!app.dbPath) return;
  const keep = readUnsaved(app.dbPath);
  for (const r of app.rows) {
    if (!r.mine.size) continue;
    const mine = {};
    for (const f of r.mine) mine[f] = r.value[f];
    keep[r.key] = { mine, base: r.base, typed: r.testerTyped };
  }
  writeUnsavedEntries(app.dbPath, keep);
}
// Another tab of this browser may have stored newer values for the row since.
function forgetUnsaved(dbPath, key, sent) {
  const keep = readUnsaved(dbPath);
  const entry = keep[key];
  if (!entry) return;
  if (entry.mine && Object.entries(entry.mine).some(([f, v]) => sent[f] !== v)) return;
  delete keep[key];
  writeUnsavedEntries(dbPath, keep);
}
// Values this browser could not save before, put back into their row with the
// server's values they were made over, so that their save is checked against those.
function restoreUnsaved(row, entry) {
  // Entries written before saves went field by field hold the whole row.
  const mine = entry.mine || { status: entry.status, notes: entry.notes, tester: entry.tester };
  if (entry.base !== undefined) row.base = seenOf(entry.base);
  for (const f of FIELDS) {
    if (typeof mine[f] !== 'string' || (f === 'status' && !mine[f])) continue;
    row.mine.add(f);
    row.value[f] = mine[f];
  }
  row.testerTyped = !!entry.typed;
}

// ---------- changes made here ----------
function edited(row, field, value) {
  row.save.touchedAt = performance.now();
  row.value[field] = value;
  row.mine.add(field);
  if (field === 'tester') row.testerTyped = true;
  rowChanged(row);
  writeUnsavedSoon();
}
function schedulePauseSave(row) {
  clearTimeout(row.save.pauseTimer);
  row.save.pauseTimer = setTimeout(() => save(row), PAUSE_MS);
}

function setStatus(row, word) {
  if (!app.dbPath) return;
  if (row.value.status === word && !row.mine.size && !row.save.error) return;
  // Whoever records a status is its tester, unless a tester was typed for this row.
  if (!row.testerTyped) { row.value.tester = app.me; row.mine.add('tester'); }
  row.value.status = word;
  row.mine.add('status');
  row.save.touchedAt = performance.now();
  // Choosing a status with both values in view settles the status conflict.
  if (row.conflicts.has('status')) { resolveConflict(row, 'status', 'mine'); return; }
  rowChanged(row); summariesChanged();
  writeUnsavedSoon();
  save(row);
}

// A field of this tester's that is not sent while a conflict on it is open.
// An automatic tester goes with the status it came with.
function held(row, f) {
  return row.conflicts.has(f) || (f === 'tester' && !row.testerTyped && row.conflicts.has('status'));
}

function resolveConflict(row, f, how) {
  const c = row.conflicts.get(f);
  if (!c) return;
  row.conflicts.delete(f);   // the base already holds their value: the tester has now seen it
  if (how === 'theirs') {
    row.mine.delete(f);
    row.value[f] = c.theirs;
    if (f === 'status' && !row.testerTyped) { row.mine.delete('tester'); row.value.tester = text(row.base && row.base.tester); }
  } else if (how === 'merge') {
    const mine = row.value.notes;
    row.value.notes = c.theirs && mine ? c.theirs + '\n' + mine : c.theirs || mine;
  }
  rowChanged(row); summariesChanged(); writeUnsavedNow();
  if (how === 'merge') { focusNotesEnd(row); schedulePauseSave(row); } else save(row);
}

// The server refused a save because the result changed since this tester saw it:
// what only they changed is taken, what only this tester changed stays to be sent
// again, and a field both changed differently becomes a conflict.
function mergeCurrent(row, current) {
  const seen = row.base;
  for (const f of FIELDS) {
    const theirs = text(current && current[f]), before = text(seen && seen[f]);
    if (theirs === before || row.conflicts.has(f)) {
      if (row.conflicts.has(f) && row.conflicts.get(f).theirs !== theirs) row.conflicts.set(f, theirsOf(current, f));
      continue;
    }
    if (f === 'tester' && !row.testerTyped) {
      // The automatic tester goes with this tester's status while that is in
      // conflict; a tester someone set meanwhile is not written over unseen.
      if (row.conflicts.has('status')) continue;
      row.mine.delete(f);
    }
    if (!row.mine.has(f)) { row.value[f] = theirs; continue; }
    if (row.value[f] === theirs) { row.mine.delete(f); continue; }     // both made the same change
    row.conflicts.set(f, theirsOf(current, f));
  }
  row.base = seenOf(current);
  row.server = current || null;
}

// The whole row as it goes out: this tester's unheld changes, and for every
// other field the server's value this tester last saw.
function rowToSend(row) {
  const sending = [...row.mine].filter(f => !held(row, f));
  const body = {};
  for (const f of FIELDS) body[f] = sending.includes(f) || !row.base ? row.value[f] : text(row.base[f]);
  if (!body.status) body.status = 'Not Started';    // notes without a status
  return { body, sending };
}

function save(row) {
  const s = row.save;
  clearTimeout(s.pauseTimer); clearTimeout(s.retryTimer);
  if (s.inFlight) { s.again = true; return s.inFlight; }
  if (!app.dbPath || ![...row.mine].some(f => !held(row, f))) return Promise.resolve();
  if (!app.me) { askName(row); return Promise.resolve(); }
  const gen = app.gen, dbPath = app.dbPath;
  const { body, sending } = rowToSend(row);
  const expected = row.base && { ...row.base };
  s.inFlight = (async () => {
    let failure = null;
    try {
      await call('/api/save-test', { db_path: dbPath, stage_id: row.stage, test_id: row.tc.id, ...body, expected });
    } catch (e) { failure = e; }
    if (gen !== app.gen) {       // the session was left meanwhile
      if (!failure) forgetUnsaved(dbPath, row.key, body);
      return;
    }
    s.inFlight = null;
    const refusal = failure instanceof ServerRefusal && failure.reply && 'current' in failure.reply ? failure.reply : null;
    if (refusal && ++s.refusals <= MAX_REFUSALS) {
      mergeCurrent(row, refusal.current);
      s.again = true;
      writeUnsavedNow();
    } else if (failure) {
      s.error = refusal ? 'the result keeps changing elsewhere; try again in a moment' : failure.message;
      s.unreachable = failure instanceof Unreachable;
      s.retryDelay = Math.min(MAX_RETRY_MS, s.retryDelay ? s.retryDelay * 2 : 2000);
      s.retryTimer = setTimeout(() => save(row), s.retryDelay);
      writeUnsavedNow();
    } else {
      saved(row, dbPath, body, sending);
    }
    rowChanged(row); summariesChanged();
    if (s.again) { s.again = false; save(row); }
  })();
  rowChanged(row);
  return s.inFlight;
}

// The server compared every field with what this tester saw and wrote the whole
// row: it now holds exactly what was sent.
function saved(row, dbPath, body, sending) {
  const s = row.save;
  s.error = null; s.unreachable = false; s.retryDelay = 0; s.refusals = 0;
  s.touchedAt = performance.now();
  s.savedAt = clock();
  row.base = { ...body };
  row.server = { ...body, timestamp: displayTime() };
  for (const f of sending) if (row.value[f] === body[f]) row.mine.delete(f);   // else typed on meanwhile
  for (const f of FIELDS) if (!row.mine.has(f) && !row.conflicts.has(f) && row.focused !== f) row.value[f] = body[f];
  if (row.mine.size) writeUnsavedNow(); else forgetUnsaved(dbPath, row.key, body);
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
  const old = app.me;
  app.me = name; storage.set(KEY_ME, name);
  for (const r of app.rows) {
    const automatic = r.mine.has('tester') ? !r.testerTyped && !r.save.inFlight : !r.server && r.value.tester === old;
    if (automatic) { r.value.tester = name; rowChanged(r); }
  }
  meChanged();
  if (!name) return;
  for (const r of app.rows) if (r.waitingName) { r.waitingName = false; rowChanged(r); save(r); }
}
