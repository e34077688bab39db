// Starting, opening and leaving a session, and its reports and copies.
import { KEY_DB, KEY_ME, $, el, setText, baseName, shown, storage, busy, yieldToBrowser, ServerRefusal, call } from './base.js';
import { app, update, setCampaign, onCampaignChange, newRow, hasUnsaved, statusesOf } from './model.js';
import { buildRowsInSlices } from './rows.js';
import { restoreKeptRows, cancelTimers, save, flushAll } from './saving.js';
import { applyResults, schedulePoll, stopPolling, markLive } from './live.js';
import { notify, closeNotice, updateSync } from './page.js';
import { applyFilter, goToWorkLeft } from './navigation.js';
import { loadStoredBaseline, renderBaselinePanel } from './baseline.js';
import { rememberSession, renderRecent, refreshServerSessions } from './start.js';
import { forgetHistory, readHistoryNews } from './history.js';

// ---------- session ----------
export function setUrl(dbPath) {
  const url = new URL(location.href);
  if (dbPath) url.searchParams.set('db', dbPath); else url.searchParams.delete('db');
  history.replaceState(null, '', url);
}
const PAGE_TITLE = 'Mesh validation campaign';
export function renderSessionInfo() {
  const i = app.info || {};
  const file = app.dbPath ? baseName(app.dbPath) : '';
  setText($('info-project'), app.info ? shown(i.project_name) : '');
  setText($('info-tester'), app.info ? shown(i.tester_name) : '');
  setText($('info-date'), app.info ? shown(i.test_date) : '');
  setText($('info-file'), file);
  // The header's one line on a phone: the project, and who records here.
  setText($('bar-session'), app.info ? shown(i.project_name) + (app.me ? ' · ' + app.me : '') : '');
  setText($('toolbar-session'), app.info ? [shown(i.project_name), shown(i.tester_name), shown(i.test_date), file].join(' · ') +
                                           (app.me ? ' · recording as ' + app.me : '') : '');
  // The title names the session only while the session is on screen.
  const title = !$('campaign').hidden && i.project_name ? String(i.project_name) + ' · ' + PAGE_TITLE : PAGE_TITLE;
  if (document.title !== title) document.title = title;
}
onCampaignChange(renderSessionInfo);

function resetRows() {
  app.gen++;
  forgetHistory();
  for (const r of app.rows) {
    cancelTimers(r);
    update(r, () => Object.assign(r, newRow(r.stage, r.tc)));
  }
}

// The start screen shows nothing of the session left behind it: the header,
// its buttons and the forms are as on a first visit.
export function showStart(withBack) {
  document.body.classList.remove('loading-results');
  $('start').hidden = false;
  $('campaign').hidden = true;
  $('session-info').hidden = true; $('session-actions').hidden = true; $('share-box').hidden = true;
  document.body.classList.remove('in-session'); openMenu(false);
  $('create-form').reset(); $('upload-form').reset();
  $('tester-name').value = app.me;
  $('back-panel').hidden = !withBack;
  refreshServerSessions();
  renderRecent();
  if (withBack) $('back-text').textContent = 'Project ' + shown(app.info && app.info.project_name) + ', file ' + baseName(app.dbPath);
  renderSessionInfo();
  $('project-name').focus();
}
// On a slow link the campaign's stages are named in the overview while the
// session's results are still on their way; the live line says so, and
// nothing can be chosen yet. The stages' sections come with their rows, at
// the page's end, so that nothing drawn now moves when they do.
export function showStructure() {
  if (!$('campaign').hidden) return;
  $('start').hidden = true;
  $('loading').hidden = true;
  document.body.classList.add('loading-results');
  $('campaign').hidden = false;
  setText($('sync-live'), 'Loading the session\'s results…');
}
function showCampaign() {
  document.body.classList.remove('loading-results');
  $('start').hidden = true;
  $('campaign').hidden = false;
  $('session-info').hidden = false;
  $('session-actions').hidden = false;
  document.body.classList.add('in-session');
  renderSessionInfo();
}

// ---------- the header's menu (narrow screens) ----------
// On a phone the session's details and tools wait behind one button, so the
// first screen is the campaign; a choice made in the menu closes it.
function openMenu(open) {
  $('app-bar').classList.toggle('menu-open', open);
  $('menu-toggle').setAttribute('aria-expanded', String(open));
}
$('menu-toggle').addEventListener('click', () => openMenu(!$('app-bar').classList.contains('menu-open')));
$('session-menu').addEventListener('click', e => {
  if (!e.target.closest('button, a')) return;
  openMenu(false);
  const a = e.target.closest('a.menu-only');
  if (a) { e.preventDefault(); const d = $(a.getAttribute('href').slice(1)); d.open = true; d.scrollIntoView(); d.querySelector('summary').focus({ preventScroll: true }); }
});

// `early`: the session's and its baseline's replies when they were asked for already.
export async function openSession(dbPath, early) {
  const baseline = early ? early.baseline : loadStoredBaseline(dbPath);   // read alongside the session
  let reply;
  try {
    reply = await (early ? early.reply : call('/api/load-results', { db_path: dbPath }));
  } catch (e) {
    if (e instanceof ServerRefusal && storage.get(KEY_DB) === dbPath) storage.remove(KEY_DB);
    throw e;
  }
  const base = await baseline;
  resetRows();
  setCampaign(a => {
    a.me = storage.get(KEY_ME) || '';
    a.dbPath = dbPath;
    a.info = reply.project_info || {};
    a.baseline = base && { ...base, statuses: base.results ? statusesOf(base.results) : null };
  });
  storage.set(KEY_DB, dbPath);
  setUrl(dbPath);
  rememberSession(dbPath, app.info, reply.test_results);
  applyResults(reply.test_results || {}, Infinity);
  readHistoryNews(JSON.stringify(reply.test_results || {}));
  // Changes made earlier in this browser that were neither stored nor decided.
  restoreKeptRows(dbPath);
  // The models are complete: drawing them waits for the browser's next turn.
  await yieldToBrowser();
  if (app.dbPath !== dbPath) return;
  renderBaselinePanel();
  showCampaign();
  buildRowsInSlices();
  goToWorkLeft();
  markLive();
  for (const r of app.rows) if (r.mine.size) save(r);
  updateSync();
  applyFilter();
  schedulePoll();
}

function leaveSession() {
  resetRows();
  stopPolling();
  setCampaign(a => { a.dbPath = null; a.info = null; a.baseline = null; });
  storage.remove(KEY_DB);
  setUrl(null);
  showStart(false);
}

$('create-form').addEventListener('submit', e => {
  e.preventDefault();
  busy($('create-button'), async () => {
    const project = $('project-name').value, tester = $('tester-name').value;
    try {
      const r = await call('/api/create-session', { project_name: project, tester_name: tester });
      // The browser that starts a session records under its tester's name.
      storage.set(KEY_ME, tester.trim());
      await openSession(r.db_path);
      notify('Session started for ' + project + '.');
    } catch (err) { notify('Could not start the session: ' + err.message, true); }
  });
});
$('upload-form').addEventListener('submit', e => {
  e.preventDefault();
  const file = $('upload-file').files[0];
  if (!file) { notify('Choose a database file first.', true); return; }
  busy($('upload-button'), async () => {
    const form = new FormData(); form.append('file', file, file.name);
    try {
      const r = await call('/api/upload-db', form);
      await openSession(r.db_path);
      $('upload-file').value = '';
      notify('Continuing from ' + file.name + ' as ' + baseName(r.db_path) + '.');
    } catch (err) { notify('Could not continue from ' + file.name + ': ' + err.message, true); }
  });
});
$('back-button').addEventListener('click', () => { showCampaign(); });
$('new-session').addEventListener('click', () => { closeNotice(); showStart(true); });
$('leave-session').addEventListener('click', () => {
  const n = app.rows.filter(hasUnsaved).length;
  if (n && !confirm(n + ' change(s) are not saved yet. They stay in this browser and are sent when this session is opened again. Leave now?')) return;
  leaveSession();
  notify('You left the session. Open it again from the lists below, with its link, or from a saved database copy.');
});

// ---------- reports and copies ----------
function download(name) {
  const a = el('a'); a.href = '/api/download-report/' + encodeURIComponent(name); a.download = name;
  document.body.append(a); a.click(); a.remove();
}
async function exportAndDownload(button, label, route, body, field) {
  await busy(button, async () => {
    const allSaved = await flushAll();
    try {
      const r = await call(route, { db_path: app.dbPath, ...body });
      download(r[field]);
      notify(label + ' ' + r[field] + ' is downloading.' + (allSaved ? '' : ' Some changes are not saved yet and are missing from it.'), !allSaved);
    } catch (err) { notify(label + ' failed: ' + err.message, true); }
  });
}
$('export-txt').addEventListener('click', e => exportAndDownload(e.currentTarget, 'Text report', '/api/export-report', { format: 'txt' }, 'report_path'));
$('export-csv').addEventListener('click', e => exportAndDownload(e.currentTarget, 'CSV report', '/api/export-report', { format: 'csv' }, 'report_path'));
$('save-copy').addEventListener('click', e => exportAndDownload(e.currentTarget, 'Database copy', '/api/save-db', {}, 'download_path'));
$('share').addEventListener('click', async () => {
  const url = new URL(location.href); url.hash = '';
  $('share-url').value = url.href; $('share-box').hidden = false; $('share-url').select();
  try { await navigator.clipboard.writeText(url.href); notify('Link copied. Anyone who opens it records into this session.'); } catch { }
});
$('share-close').addEventListener('click', () => { $('share-box').hidden = true; });
