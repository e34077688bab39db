// The start screen's lists: the sessions this browser has opened, and below
// them the others the server holds, with a search over project and file name.
import { $, el, button, setText, baseName, shown, storage, busy, yieldToBrowser, ServerRefusal, call } from './base.js';
import { app, statusCounts, statusesOf } from './model.js';
import { renderBar } from './stages.js';
import { openSession } from './session.js';
import { notify } from './page.js';

const KEY_RECENT = 'meshval.recent';
const RECENT_MAX = 20;
export function recentSessions() {
  let list = [];
  try { list = JSON.parse(storage.get(KEY_RECENT) || '[]'); } catch { }
  return Array.isArray(list) ? list.filter(r => r && typeof r.db === 'string').sort((a, b) => b.opened - a.opened) : [];
}
function writeRecent(list) { storage.set(KEY_RECENT, JSON.stringify(list.slice(0, RECENT_MAX))); }
export function rememberSession(dbPath, info, results) {
  const i = info || {};
  const entry = { db: dbPath, project: String(i.project_name ?? ''), tester: String(i.tester_name ?? ''), date: String(i.test_date ?? ''),
                  opened: Date.now(), statuses: [...statusesOf(results).values()] };
  // Written once the session is on screen: the list waits, the tester does not.
  yieldToBrowser().then(() => writeRecent([entry, ...recentSessions().filter(r => r.db !== dbPath)]));
}
function forgetRecent(db) { writeRecent(recentSessions().filter(r => r.db !== db)); renderRecent(); }

export function renderRecent() {
  // What the server says is set aside is left out here too, once its list has come.
  const list = recentSessions().filter(r => !standingOf(r.db).set_aside);
  const box = $('recent-list');
  box.textContent = '';
  $('recent-panel').hidden = !list.length;
  drawGrouped(box, list, r => r.project, r => r.opened, recentEntry);
}
function recentEntry(r) {
  const li = el('li', 'recent'); li.dataset.db = r.db;
  const head = el('div', 'recent-head');
  head.append(el('strong', 'recent-project', shown(r.project)),
              el('span', 'recent-meta', shown(r.tester) + ' · ' + shown(r.date) + ' · ' + baseName(r.db)));
  const copy = copyWords(standingOf(r.db));
  if (copy) head.append(el('span', 'recent-copy', copy));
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
  foot.append(progress, state, open, remove, asideButton(r.db, shown(r.project), baseName(r.db), state));
  li.append(head, bar, foot);
  checkRecent(r, li, bar, counts, progress);
  return li;
}
function markMissing(li, message) {
  li.classList.add('missing');
  li.querySelector('.recent-state').textContent = message;
  li.querySelector('button').disabled = true;
}
// Each entry is brought up to date from the server's list; one the list does
// not hold is read again, so that a file that is gone says so.
async function checkRecent(r, li, bar, counts, progress) {
  try {
    const listed = (await serverSessionsAsked.catch(() => null) || []).find(s => s.db_path === r.db);
    const statuses = listed ? serverStatuses(listed.counts)
                            : [...statusesOf((await call('/api/load-results', { db_path: r.db })).test_results).values()];
    const c = statusCounts(statuses);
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

// ---------- the server's sessions ----------
const SERVER_SHOWN = 20;   // entries drawn at first; the search finds the rest
let serverShown = SERVER_SHOWN;
let serverSessionsAsked = Promise.resolve(null);   // the list this start screen asked for
export function loadServerSessions() {
  return call('/api/sessions').then(reply => {
    app.serverSessions = Array.isArray(reply.sessions) ? reply.sessions : [];
    return app.serverSessions;
  });
}
// The server answers counts by status; the bar wants a word per test case.
// A result without a status counts as not recorded, as in a session's own reply.
function serverStatuses(counts) {
  const words = [];
  for (const [word, n] of Object.entries(counts || {})) if (word !== 'null') for (let i = 0; i < n && words.length < app.rows.length; i++) words.push(word);
  while (words.length < app.rows.length) words.push('');
  return words;
}
function serverEntry(s) {
  const li = el('li', 'recent'); li.dataset.db = s.db_path;
  const head = el('div', 'recent-head');
  head.append(el('strong', 'recent-project', shown(s.project_name)),
              el('span', 'recent-meta', shown(s.tester_name) + ' · ' + shown(s.test_date) + ' · ' + shown(s.file)));
  const copy = copyWords(s);
  if (copy) head.append(el('span', 'recent-copy', copy));
  const bar = el('div', 'bar'); bar.setAttribute('role', 'img');
  const c = statusCounts(serverStatuses(s.counts));
  renderBar(bar, el('ul'), c);
  const foot = el('div', 'recent-foot');
  const state = el('span', 'recent-state'); state.setAttribute('role', 'status');
  const open = button('Open', async () => {
    try { await openSession(s.db_path); } catch (e) { state.textContent = 'Could not open it: ' + e.message; }
  });
  open.setAttribute('aria-label', 'Open ' + shown(s.project_name) + ' (' + shown(s.file) + ')');
  foot.append(el('span', 'recent-progress', c.total + ' of ' + app.rows.length + ' recorded · changed ' + shown(s.modified)), state, open,
              asideButton(s.db_path, shown(s.project_name), shown(s.file), state, s.set_aside));
  li.append(head, bar, foot);
  return li;
}
function renderServerSessions() {
  const panel = $('server-panel'), box = $('server-list');
  const recent = new Set(recentSessions().map(r => r.db));
  const aside = (app.serverSessions || []).filter(s => s.set_aside);
  const all = (app.serverSessions || []).filter(s => !recent.has(s.db_path) && !s.set_aside);
  panel.hidden = app.serverSessions === null || (!all.length && !aside.length && !$('server-find').value);
  const words = $('server-find').value.trim().toLowerCase();
  const found = words ? all.filter(s => (String(s.project_name ?? '') + ' ' + String(s.file ?? '')).toLowerCase().includes(words)) : all;
  box.textContent = '';
  drawGrouped(box, found.slice(0, serverShown), s => s.project_name, s => s.modified, serverEntry);
  setText($('server-count'), found.length === all.length ? all.length + (all.length === 1 ? ' session' : ' sessions')
                                                         : found.length + ' of ' + all.length + ' sessions');
  $('server-more').hidden = found.length <= serverShown;
  $('server-none').hidden = found.length > 0 || !all.length;
  // Set aside, shown only on request, each with the way back.
  const toggle = $('aside-toggle'), list = $('aside-list');
  toggle.hidden = !aside.length;
  if (!aside.length) showAside = false;
  toggle.textContent = showAside ? 'Hide the sessions set aside' : 'Show ' + aside.length + (aside.length === 1 ? ' session' : ' sessions') + ' set aside';
  toggle.setAttribute('aria-expanded', String(showAside));
  list.hidden = !showAside;
  list.textContent = '';
  if (showAside) list.append(...aside.map(serverEntry));
}
let showAside = false;
$('aside-toggle').addEventListener('click', () => { showAside = !showAside; renderServerSessions(); });

// ---------- tidy lists ----------
// What the server's list says of a session beyond its file: set aside, or an upload and where from.
// What the server's list says of each of this browser's sessions, as one text to compare.
function recentStanding() {
  return JSON.stringify(recentSessions().map(r => { const s = standingOf(r.db); return [!!s.set_aside, s.uploaded_from || '', s.uploaded || '']; }));
}
function standingOf(db) { return (app.serverSessions || []).find(s => s.db_path === db) || {}; }
function copyWords(s) { return s.uploaded_from ? 'Copy of ' + s.uploaded_from + ', uploaded ' + s.uploaded : ''; }
// Sessions of one project together, the project with the newest first; a
// project of several sessions under one head with their number and last change.
export function byProject(items, projectOf) {
  const groups = new Map();
  for (const item of items) {
    const key = String(projectOf(item) ?? '');
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(item);
  }
  return [...groups.entries()];
}
function drawGrouped(box, items, projectOf, changedOf, entry) {
  for (const [project, members] of byProject(items, projectOf)) {
    if (members.length === 1) { box.append(entry(members[0])); continue; }
    const group = el('li', 'project-group');
    const last = changedOf(members[0]);
    group.append(el('h3', 'group-head', shown(project) + ' · ' + members.length + ' sessions · last ' +
                                        (typeof last === 'number' ? 'opened ' + new Date(last).toLocaleString('sv').slice(0, 16) : 'change ' + shown(last))));
    const list = el('ol', 'recent-list group-list');
    list.append(...members.map(entry));
    group.append(list);
    box.append(group);
  }
}
// Set aside for every tester (the service keeps it), never deleted: "Put back" lists it again.
function asideButton(db, project, file, state, aside) {
  const b = button(aside ? 'Put back' : 'Set aside', () => busy(b, async () => {
    try {
      await call('/api/set-aside', { db_path: db, set_aside: !aside });
      await loadServerSessions();
      renderRecent(); renderServerSessions();
      notify(aside ? project + ' (' + file + ') is listed again.' : project + ' (' + file + ') is set aside: “Show … set aside” lists it again. Its file is kept as it is.');
    } catch (e) { state.textContent = 'Could not ' + (aside ? 'put it back' : 'set it aside') + ': ' + e.message; }
  }));
  b.setAttribute('aria-label', (aside ? 'Put back ' : 'Set aside ') + project + ' (' + file + ')');
  return b;
}

// Asked for each time the start screen shows, so that it lists today's sessions.
export function refreshServerSessions() {
  const drawn = recentStanding();
  serverSessionsAsked = loadServerSessions();
  serverSessionsAsked.then(() => {
    if ($('start').hidden) return;
    // This browser's list is drawn again only when what the server says of its
    // sessions changed (set aside, put back, a copy), as drawing it reads each
    // session once more.
    if (recentStanding() !== drawn) renderRecent();
    renderServerSessions();
  },
                            () => setText($('server-count'), 'The server\'s sessions cannot be listed now.'));
}
let findTimer = 0;
$('server-find').addEventListener('input', () => {
  clearTimeout(findTimer);
  findTimer = setTimeout(() => { serverShown = SERVER_SHOWN; renderServerSessions(); }, 150);
});
$('server-more').addEventListener('click', () => { serverShown += SERVER_SHOWN * 5; renderServerSessions(); });
