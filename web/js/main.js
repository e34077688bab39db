// The page's entry: the status vocabulary and every part's events, then the
// catalog, then the session named by the link or kept by this browser.
import { KEY_DB, KEY_ME, KEY_CATALOG, $, baseName, storage, yieldToBrowser, ServerRefusal, call, renderVocabulary } from './base.js';
import { setCampaign } from './model.js';
import { buildRowsInSlices } from './rows.js';
import { buildCampaign } from './stages.js';
import { notify } from './page.js';
import { setUrl, showStart, showStructure, openSession } from './session.js';
import { applyFilter } from './navigation.js';
import { loadStoredBaseline } from './baseline.js';
import './controls.js';
import './live.js';
import './signoff.js';
import './import.js';

renderVocabulary();
const STRUCTURE_AFTER_MS = 400;

// ---------- start ----------
// The catalog is fixed for a given server, so the page builds at once from the
// copy it kept and checks it against the server's meanwhile; a server with
// another catalog gets the page loaded anew (what is unsaved is in the kept copy already).
async function fetchCatalogText(kept) {
  for (let attempt = 0; ; attempt++) {
    try {
      const res = await fetch('/api/test-structure');
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const text = await res.text();
      if (text !== kept) JSON.parse(text);   // a catalog the page has kept parsed already
      return text;
    } catch (e) {
      $('loading').textContent = 'Cannot load the campaign from the server (' + e.message + '). Trying again…';
      await new Promise(r => setTimeout(r, Math.min(10000, 1000 * 2 ** attempt)));
    }
  }
}
async function loadCatalog() {
  const kept = storage.get(KEY_CATALOG);
  let catalog = null;
  try { catalog = JSON.parse(kept || 'null'); } catch { }
  const fresh = fetchCatalogText(kept);
  if (catalog && Array.isArray(catalog.stages) && catalog.test_cases) {
    fresh.then(text => {
      if (text === kept) return;
      storage.set(KEY_CATALOG, text);
      location.reload();
    });
    return catalog;
  }
  const text = await fresh;
  storage.set(KEY_CATALOG, text);
  return JSON.parse(text);
}

async function start() {
  // A linked session is asked for first. This browser's storage is read in a
  // task of its own, as its first read can hold the page for a while, and the
  // campaign is built in the next.
  const linked = new URL(location.href).searchParams.get('db');
  const linkedReply = linked && call('/api/load-results', { db_path: linked });
  await yieldToBrowser();
  const wanted = linked || storage.get(KEY_DB);
  // The session and its baseline are read while the catalog loads.
  let early = null;
  if (wanted) {
    early = { reply: linkedReply || call('/api/load-results', { db_path: wanted }), baseline: loadStoredBaseline(wanted) };
    early.reply.catch(() => {});   // answered by the first attempt below
  }
  const catalog = await loadCatalog();
  await yieldToBrowser();
  setCampaign(a => { a.me = storage.get(KEY_ME) || ''; });
  buildCampaign(catalog);
  applyFilter();
  if (!wanted) { $('loading').hidden = true; showStart(false); return; }
  // Results that take longer than a moment find the stages drawn already.
  const structure = setTimeout(showStructure, STRUCTURE_AFTER_MS);
  for (let attempt = 0; ; attempt++) {
    try {
      await openSession(wanted, attempt === 0 ? early : null);
      clearTimeout(structure);
      $('loading').hidden = true;
      await buildRowsInSlices();
      // Every test case can take a status from here on (read by the measurements);
      // the steps and fields of rows still far from the screen follow.
      performance.mark('meshval-interactive');
      return;
    } catch (e) {
      if (e instanceof ServerRefusal) {
        clearTimeout(structure);
        setUrl(null); $('loading').hidden = true; showStart(false);
        notify('Could not open the session ' + baseName(wanted) + ': ' + e.message, true);
        return;
      }
      $('loading').hidden = false;
      $('loading').textContent = 'Cannot reach the server to open ' + baseName(wanted) + '. Trying again…';
      await new Promise(r => setTimeout(r, Math.min(10000, 1000 * 2 ** attempt)));
    }
  }
}
start();
