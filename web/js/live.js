// Live updates: the session is read again every few seconds and the server's
// results go into the rows' models; the live line says how that goes.
import { FIELDS, POLL_MS, $, el, clock, call } from './base.js';
import { app, update, setCampaign, text, theirsOf, hasUnsaved } from './model.js';
import { focusedField } from './rows.js';
import { save, retryUnreachable } from './saving.js';
import { readHistoryNews } from './history.js';

let pollTimer = 0;
let polling = false;
// Clock times of the last good reply, and of the first failure since.
let lastPollOk = null;
let failingSince = null;

// The server's values go into every field this tester has not changed, and
// become what this tester has seen. A field being typed in (`focused`) keeps
// its value and what was seen of it, so that a save from there is checked against that.
function takeServer(row, result, focused) {
  if (!result) return;
  if (!row.base) row.base = { status: null, notes: null, tester: null };
  for (const f of FIELDS) {
    if (row.conflicts.has(f)) {
      if (row.conflicts.get(f).theirs !== text(result[f])) row.conflicts.set(f, { ...row.conflicts.get(f), ...theirsOf(result, f) });
      row.base[f] = result[f] ?? null;
      continue;
    }
    if (row.mine.has(f) || (f !== 'status' && focused)) continue;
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
  if (fresh) takeServer(row, result, focusedField(row));
}
export function applyResults(results, pollStarted) {
  for (const row of app.rows) {
    const stage = results[String(row.stage)];
    update(row, r => applyServer(r, stage ? stage[r.tc.id] : undefined, pollStarted));
  }
}

export function schedulePoll(ms) { clearTimeout(pollTimer); pollTimer = setTimeout(poll, ms ?? POLL_MS); }
export function stopPolling() { clearTimeout(pollTimer); }
async function poll() {
  if (!app.dbPath || polling) return;
  if (document.visibilityState !== 'visible') return;   // resumed by visibilitychange
  polling = true;
  $('sync-live').setAttribute('aria-busy', 'true');
  const gen = app.gen, started = performance.now();
  try {
    const reply = await call('/api/load-results', { db_path: app.dbPath });
    if (gen !== app.gen) return;
    const info = reply.project_info || {};
    if (JSON.stringify(info) !== JSON.stringify(app.info)) setCampaign(a => { a.info = info; });
    applyResults(reply.test_results || {}, started);
    readHistoryNews(JSON.stringify(reply.test_results || {}));
    markLive();
    retryUnreachable();
  } catch (e) {
    if (gen === app.gen) { failingSince = failingSince || clock(); updateLive(e.message); }
  } finally {
    polling = false;
    $('sync-live').setAttribute('aria-busy', 'false');
    if (gen === app.gen) schedulePoll();
  }
}
// The session's results were just read.
export function markLive() {
  lastPollOk = clock(); failingSince = null;
  updateLive(null);
}
function updateLive(error) {
  const box = $('sync-live');
  box.textContent = '';
  box.title = error || '';
  if (error) box.append(el('span', 'bad', 'Updates failing since ' + failingSince + ', retrying'));
  else if (lastPollOk) box.append('Live, checked ' + lastPollOk);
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
