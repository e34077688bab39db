// Live updates: the session is read again every few seconds and the server's
// results go into the rows' models.
'use strict';

// The server's values go into every field this tester has not changed, and
// become what this tester has seen. A field being typed in keeps its value and
// what was seen of it, so that a save from there is checked against that.
function takeServer(row, result) {
  if (!result) return;
  if (!row.base) row.base = { status: null, notes: null, tester: null };
  for (const f of FIELDS) {
    if (row.conflicts.has(f)) {
      if (row.conflicts.get(f).theirs !== text(result[f])) row.conflicts.set(f, { ...row.conflicts.get(f), ...theirsOf(result, f) });
      row.base[f] = result[f] ?? null;
      continue;
    }
    if (row.mine.has(f) || (f !== 'status' && row.focused)) continue;
    row.base[f] = result[f] ?? null;
    row.value[f] = text(result[f]);
  }
}

// `pollStarted`: when the reply was asked for. A reply read before this row's
// last edit or save is older than what the row shows.
function applyServer(row, result, pollStarted) {
  const fresh = !row.save.inFlight && row.save.touchedAt <= pollStarted;
  // The server's time of this page's own last save, learned from the first
  // reply asked for after it that holds what it stored.
  const own = row.savedHere;
  if (fresh && own && own.stamp === null && result && FIELDS.every(f => text(result[f]) === text(own.values[f]))) own.stamp = text(result.timestamp);
  row.server = result || null;
  if (fresh) takeServer(row, result);
  rowChanged(row);
}
function applyResults(results, pollStarted) {
  for (const row of app.rows) {
    const stage = results[String(row.stage)];
    applyServer(row, stage ? stage[row.tc.id] : undefined, pollStarted);
  }
  summariesChanged();
}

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
    applyResults(reply.test_results || {}, started);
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
  else for (const r of app.rows) if (r.mine.size && !r.save.error) save(r);
});
window.addEventListener('online', () => { retryUnreachable(); poll(); });
window.addEventListener('beforeunload', e => {
  if (app.rows.some(hasUnsaved)) { e.preventDefault(); e.returnValue = ''; }
});
