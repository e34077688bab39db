// The sessions this browser has opened, listed on the start screen.
'use strict';

const KEY_RECENT = 'meshval.recent', RECENT_MAX = 20;
function recentSessions() {
  let list = [];
  try { list = JSON.parse(storage.get(KEY_RECENT) || '[]'); } catch { }
  return Array.isArray(list) ? list.filter(r => r && typeof r.db === 'string').sort((a, b) => b.opened - a.opened) : [];
}
function writeRecent(list) { storage.set(KEY_RECENT, JSON.stringify(list.slice(0, RECENT_MAX))); }
function rememberSession(dbPath, info, results) {
  const i = info || {};
  const entry = { db: dbPath, project: String(i.project_name ?? ''), tester: String(i.tester_name ?? ''), date: String(i.test_date ?? ''),
                  opened: Date.now(), statuses: [...statusesOf(results).values()] };
  writeRecent([entry, ...recentSessions().filter(r => r.db !== dbPath)]);
}
function forgetRecent(db) { writeRecent(recentSessions().filter(r => r.db !== db)); renderRecent(); }

function renderRecent() {
  const list = recentSessions();
  const box = $('recent-list');
  box.textContent = '';
  $('recent-panel').hidden = !list.length;
  for (const r of list) {
    const li = el('li', 'recent'); li.dataset.db = r.db;
    const head = el('div', 'recent-head');
    head.append(el('strong', 'recent-project', shown(r.project)),
                el('span', 'recent-meta', shown(r.tester) + ' · ' + shown(r.date) + ' · ' + baseName(r.db)));
    const bar = el('div', 'bar'); bar.setAttribute('role', 'img');
    const counts = el('ul', 'counts');
    const c = statusCounts(r.statuses || []);
    renderBar(bar, counts, c);
    const foot = el('div', 'recent-foot');
    const progress = el('span', 'recent-progress', c.total + ' of ' + app.rows.length + ' recorded · last opened ' + new Date(r.opened).toLocaleString('sv').slice(0, 16));
    const state = el('span', 'recent-state'); state.setAttribute('role', 'status');
    const open = button('Open', () => openRecent(r, li));
    open.setAttribute('aria-label', 'Open ' + shown(r.project) + ' (' + baseName(r.db) + ')');
    const remove = button('Remove from list', () => forgetRecent(r.db));
    remove.setAttribute('aria-label', 'Remove ' + shown(r.project) + ' (' + baseName(r.db) + ') from the list');
    foot.append(progress, state, open, remove);
    li.append(head, bar, foot);
    box.append(li);
    checkRecent(r, li, bar, counts, progress);
  }
}
function markMissing(li, message) {
  li.classList.add('missing');
  li.querySelector('.recent-state').textContent = message;
  li.querySelector('button').disabled = true;
}
// Each entry is read again, so its bar is current and a file that is gone says so.
async function checkRecent(r, li, bar, counts, progress) {
  try {
    const reply = await call('/api/load-results', { db_path: r.db });
    const c = statusCounts([...statusesOf(reply.test_results).values()]);
    renderBar(bar, counts, c);
    progress.textContent = c.total + ' of ' + app.rows.length + progress.textContent.slice(progress.textContent.indexOf(' recorded'));
  } catch (e) {
    if (e instanceof ServerRefusal) markMissing(li, 'This session no longer exists on the server (' + e.message + ').');
  }
}
async function openRecent(r, li) {
  try { await openSession(r.db); } catch (e) {
    if (e instanceof ServerRefusal) markMissing(li, 'This session no longer exists on the server (' + e.message + ').');
    else notify('Could not open ' + baseName(r.db) + ': ' + e.message, true);
  }
}
