// Saving a row field by field, the tester's name, and live updates from the server.
'use strict';

// ---------- saving ----------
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
    const s = r.save;
    if (!s.mine.size) continue;
    const mine = {};
    for (const f of s.mine) mine[f] = localValue(r, f);
    keep[r.key] = { mine, base: s.base, typed: s.testerTyped };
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
// Values this browser could not save before, put back into their row.
function restoreUnsaved(row, entry) {
  const s = row.save;
  // Entries written before saves went field by field hold the whole row.
  const mine = entry.mine || { status: entry.status, notes: entry.notes, tester: entry.tester };
  if (entry.base) for (const f of FIELDS) s.base[f] = String(entry.base[f] ?? '');
  for (const f of FIELDS) {
    if (typeof mine[f] !== 'string' || (f === 'status' && !mine[f])) continue;
    s.mine.add(f);
    showValue(row, f, mine[f]);
  }
  s.testerTyped = !!entry.typed;
}

function edited(row, field) {
  const s = row.save;
  s.touchedAt = performance.now();
  s.mine.add(field);
  renderState(row); updateSync();
  if (s.conflicts.size) renderConflicts(row);
  writeUnsavedSoon();
}
function schedulePauseSave(row) {
  clearTimeout(row.save.pauseTimer);
  row.save.pauseTimer = setTimeout(() => save(row), PAUSE_MS);
}

function setStatus(row, word) {
  if (!app.dbPath) return;
  const s = row.save;
  if (row.status === word && !s.mine.size && !s.error) return;
  row.status = word;
  // Whoever records a status is its tester, unless a tester was typed for this row.
  if (!s.testerTyped) { row.testerEl.value = app.me; s.mine.add('tester'); }
  renderStatus(row);
  edited(row, 'status');
  // Choosing a status with both values in view settles the status conflict.
  if (s.conflicts.has('status')) { resolveConflict(row, 'status', 'mine'); return; }
  updateSummaries();
  save(row);
}

// A field of this tester's that is not sent while a conflict on it is open.
// An automatic tester goes with the status it came with.
function held(row, f) {
  const s = row.save;
  return s.conflicts.has(f) || (f === 'tester' && !s.testerTyped && s.conflicts.has('status'));
}
// Changed here, and on the server since the page showed it, to something else.
function conflicting(row, f, fresh) {
  const s = row.save;
  if (!fresh || !s.mine.has(f) || s.conflicts.has(f) || (f === 'tester' && !s.testerTyped)) return false;
  return fresh[f] !== s.base[f] && fresh[f] !== localValue(row, f);
}

function resolveConflict(row, f, how) {
  const s = row.save, c = s.conflicts.get(f);
  if (!c) return;
  s.conflicts.delete(f);
  s.base[f] = c.theirs;      // the tester has now seen the other value
  if (how === 'theirs') {
    s.mine.delete(f);
    showValue(row, f, c.theirs);
    if (f === 'status' && !s.testerTyped) { s.mine.delete('tester'); s.base.tester = c.by; showValue(row, 'tester', c.by); }
  } else if (how === 'merge') {
    const mine = row.notesEl.value;
    row.notesEl.value = c.theirs && mine ? c.theirs + '\n' + mine : c.theirs || mine;
    row.notesEl.focus();
    row.notesEl.setSelectionRange(row.notesEl.value.length, row.notesEl.value.length);
  }
  renderConflicts(row); renderState(row); updateSync(); updateSummaries(); writeUnsavedNow();
  if (how === 'merge') schedulePauseSave(row); else save(row);
}

// This page's saves go one at a time, so that no other save of this page sits
// between a row's read and its write.
let saveQueue = Promise.resolve();
function queued(work) { const p = saveQueue.then(work); saveQueue = p.catch(() => {}); return p; }

// Reads the row as the server holds it now and writes it back at once with
// only this tester's unconflicted changes in it. The API has no compare-and-set:
// a save from elsewhere that lands between this read and this write is replaced.
function readAndWrite(row, dbPath, gen) {
  return queued(async () => {
    if (gen !== app.gen) return null;
    const reply = await call('/api/load-results', { db_path: dbPath });
    const stage = (reply.test_results || {})[String(row.stage)];
    const fresh = serverRow(stage && stage[row.tc.id]);
    if (gen !== app.gen) return null;
    const s = row.save;
    for (const f of FIELDS) {
      if (conflicting(row, f, fresh)) s.conflicts.set(f, { theirs: fresh[f], by: fresh.tester, at: fresh.timestamp });
    }
    const sending = [...s.mine].filter(f => !held(row, f));
    const body = {};
    for (const f of FIELDS) body[f] = sending.includes(f) || !fresh ? localValue(row, f) : fresh[f];
    if (!body.status) body.status = 'Not Started';    // notes without a status
    if (sending.length) await call('/api/save-test', { db_path: dbPath, stage_id: row.stage, test_id: row.tc.id, ...body });
    return { fresh, body, sending };
  });
}

function save(row) {
  const s = row.save;
  clearTimeout(s.pauseTimer); clearTimeout(s.retryTimer);
  if (s.inFlight) { s.again = true; return s.inFlight; }
  if (!app.dbPath || ![...s.mine].some(f => !held(row, f))) return Promise.resolve();
  if (!app.me) { askName(row); return Promise.resolve(); }
  const gen = app.gen, dbPath = app.dbPath;
  s.inFlight = (async () => {
    let failure = null, done = null;
    try { done = await readAndWrite(row, dbPath, gen); } catch (e) { failure = e; }
    if (gen !== app.gen) {       // the session was left meanwhile
      if (done && done.sending.length) forgetUnsaved(dbPath, row.key, done.body);
      return;
    }
    s.inFlight = null;
    if (failure) {
      s.error = failure.message; s.unreachable = failure instanceof Unreachable;
      s.retryDelay = Math.min(MAX_RETRY_MS, s.retryDelay ? s.retryDelay * 2 : 2000);
      s.retryTimer = setTimeout(() => save(row), s.retryDelay);
      writeUnsavedNow();
    } else {
      saved(row, dbPath, done);
    }
    renderState(row); renderConflicts(row); updateSync(); updateSummaries();
    if (s.again) { s.again = false; save(row); }
  })();
  renderState(row); updateSync();
  return s.inFlight;
}

function saved(row, dbPath, { fresh, body, sending }) {
  const s = row.save;
  s.error = null; s.unreachable = false; s.retryDelay = 0;
  s.touchedAt = performance.now();
  let holds = fresh;
  if (sending.length) {
    holds = { ...body, timestamp: displayTime() };
    s.savedAt = clock();
    for (const f of sending) {
      s.base[f] = body[f];
      if (localValue(row, f) === body[f]) s.mine.delete(f);   // else typed on meanwhile
    }
    const watched = sending.filter(f => f !== 'tester' || s.testerTyped);
    s.written = { values: body, prior: fresh || { status: '', notes: '', tester: '' }, fields: new Set(watched),
                  testerFollows: sending.includes('tester') && !s.testerTyped, until: performance.now() + STALE_WATCH_MS };
  }
  if (holds) { row.server = holds; renderLast(row); }
  showServer(row, holds);
  if (s.mine.size) writeUnsavedNow(); else if (sending.length) forgetUnsaved(dbPath, row.key, body);
}

function hasUnsaved(r) { return r.save.mine.size > 0 || !!r.save.inFlight; }
async function flushAll() {
  for (let round = 0; round < 3; round++) {
    const busy = app.rows.filter(hasUnsaved);
    if (!busy.length) return true;
    await Promise.all(busy.map(r => r.save.inFlight || save(r)));
    if (app.rows.some(r => r.save.error || r.save.conflicts.size || r.save.waitingName)) return false;
  }
  return !app.rows.some(hasUnsaved);
}
function retryUnreachable() { for (const r of app.rows) if (r.save.error && r.save.unreachable && !r.save.inFlight) save(r); }

function updateSync() {
  const count = (test, one, many) => { const n = app.rows.filter(r => test(r.save)).length; return n ? n + (n === 1 ? one : many) : ''; };
  const box = $('sync-saves');
  let text, bad = true;
  text = count(s => s.error && !s.inFlight, ' change not saved, retrying', ' changes not saved, retrying') ||
         count(s => s.conflicts.size && !s.inFlight, ' conflict to settle', ' conflicts to settle');
  if (!text) {
    bad = false;
    if (app.rows.some(r => r.save.inFlight)) text = 'Saving…';
    else if (app.rows.some(r => r.save.waitingName)) { text = 'Waiting for your name'; bad = true; }
    else if (app.rows.some(r => r.save.mine.size)) text = 'Unsaved changes';
    else text = 'All changes saved';
  }
  if (box.textContent !== text) { box.textContent = ''; box.append(el('span', bad ? 'bad' : '', text)); }
}
function updateLive(error) {
  const box = $('sync-live');
  box.textContent = '';
  box.title = error || '';
  if (error) box.append(el('span', 'bad', 'Updates failing since ' + app.failingSince + ', retrying'));
  else if (app.lastPollOk) box.append('Live, checked ' + app.lastPollOk);
}

// ---------- your name ----------
// The name belongs to this browser, not to the session: a browser that has
// none is asked once, before its first save.
const waitingForName = new Set();
function askName(row) {
  row.save.waitingName = true; waitingForName.add(row);
  renderState(row); updateSync();
  const ids = [...waitingForName].map(r => r.tc.id);
  $('name-why').textContent = (ids.length === 1 ? 'Your result on ' + ids[0] + ' is' : 'Your results on ' + ids.join(', ') + ' are') +
                              ' saved as soon as you give your name.';
  const d = $('name-dialog');
  if (!d.open) { $('name-input').value = ''; d.showModal(); $('name-input').focus(); }
}
function setMe(name) {
  const old = app.me;
  app.me = name; storage.set(KEY_ME, name);
  setField($('me'), name);
  for (const r of app.rows) {
    const s = r.save;
    const automatic = s.mine.has('tester') ? !s.testerTyped && !s.inFlight : !r.server && r.testerEl.value === old;
    if (automatic) r.testerEl.value = name;
  }
  renderSessionInfo();
  if (!name) return;
  const waiting = [...waitingForName];
  waitingForName.clear();
  for (const r of waiting) { r.save.waitingName = false; renderState(r); save(r); }
  updateSync();
}
$('name-form').addEventListener('submit', e => {
  const name = $('name-input').value.trim();
  if (!name) { e.preventDefault(); return; }
  setMe(name);
});
$('name-dialog').addEventListener('close', () => {
  if (!app.me && waitingForName.size) notify('Nothing is lost: your results wait in this browser until you give your name under “Your name”.', true);
});
// Taken when the field is left, so that no save goes out under half a name.
$('me').addEventListener('change', () => setMe($('me').value.trim()));

// ---------- live updates ----------
function schedulePoll(ms) { clearTimeout(app.pollTimer); app.pollTimer = setTimeout(poll, ms ?? POLL_MS); }
async function poll() {
  if (!app.dbPath || app.polling) return;
  if (document.visibilityState !== 'visible') return;   // resumed by visibilitychange
  app.polling = true;
  const gen = app.gen, started = performance.now();
  try {
    const reply = await call('/api/load-results', { db_path: app.dbPath });
    if (gen !== app.gen) return;
    app.info = reply.project_info || {};
    renderSessionInfo();
    if (applyResults(reply.test_results || {}, started)) updateSummaries();
    app.lastPollOk = clock(); app.failingSince = null;
    updateLive(null);
    retryUnreachable();
  } catch (e) {
    if (gen === app.gen) { app.failingSince = app.failingSince || clock(); updateLive(e.message); }
  } finally {
    app.polling = false;
    if (gen === app.gen) schedulePoll();
  }
}
window.addEventListener('focus', () => poll());
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') poll();
  else { writeUnsavedNow(); for (const r of app.rows) if (r.save.mine.size && !r.save.error) save(r); }
});
window.addEventListener('online', () => { retryUnreachable(); poll(); });
window.addEventListener('pagehide', writeUnsavedNow);
window.addEventListener('beforeunload', e => {
  writeUnsavedNow();
  if (app.rows.some(hasUnsaved)) { e.preventDefault(); e.returnValue = ''; }
});
