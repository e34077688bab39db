// Start-up: the catalog, then the session named by the link or kept by this browser.
'use strict';

// ---------- start ----------
async function start() {
  let catalog;
  for (let attempt = 0; ; attempt++) {
    try {
      const res = await fetch('/api/test-structure');
      if (!res.ok) throw new Error('HTTP ' + res.status);
      catalog = await res.json();
      break;
    } catch (e) {
      $('loading').textContent = 'Cannot load the campaign from the server (' + e.message + '). Trying again…';
      await new Promise(r => setTimeout(r, Math.min(10000, 1000 * 2 ** attempt)));
    }
  }
  app.me = storage.get(KEY_ME) || '';
  setField($('me'), app.me);
  buildCampaign(catalog);
  updateSummaries();
  updateSync();
  applyFilter();
  const wanted = new URL(location.href).searchParams.get('db') || storage.get(KEY_DB);
  if (!wanted) { $('loading').hidden = true; showStart(false); return; }
  for (let attempt = 0; ; attempt++) {
    try {
      await openSession(wanted);
      $('loading').hidden = true;
      return;
    } catch (e) {
      if (e instanceof ServerRefusal) {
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
