// The page around the campaign: notices, and the sync line and the name in
// the header, redrawn after a change of the rows or the campaign is announced.
import { NOTICE_MS, $, el, setField, onceATurn } from './base.js';
import { app, onRowChange, onCampaignChange } from './model.js';

// ---------- notices ----------
// Notices sit in the page above the campaign, so they never hide a control;
// the browser keeps the rows in place when one opens or closes above them.
let noticeTimer = 0;
export function notify(text, isError) {
  const n = $('notice');
  clearTimeout(noticeTimer);
  if (!isError) noticeTimer = setTimeout(() => { n.hidden = true; }, NOTICE_MS);   // errors stay until dismissed
  n.classList.toggle('error', !!isError);
  n.setAttribute('role', isError ? 'alert' : 'status');
  $('notice-text').textContent = text;
  n.hidden = false;
}
export function closeNotice() { clearTimeout(noticeTimer); $('notice').hidden = true; }
$('notice-close').addEventListener('click', closeNotice);

// ---------- the sync line ----------
const syncChanged = onceATurn(() => updateSync());
onRowChange(syncChanged);
onCampaignChange(() => { setField($('me'), app.me); syncChanged(); });
export function updateSync() {
  const count = (test, one, many) => { const n = app.rows.filter(test).length; return n ? n + (n === 1 ? one : many) : ''; };
  const box = $('sync-saves');
  let text, bad = true;
  text = count(r => r.save.error && !r.save.inFlight, ' change not saved, retrying', ' changes not saved, retrying') ||
         count(r => r.conflicts.size && !r.save.inFlight, ' conflict to settle', ' conflicts to settle');
  if (!text) {
    bad = false;
    if (app.rows.some(r => r.save.inFlight)) text = 'Saving…';
    else if (app.rows.some(r => r.waitingName)) { text = 'Waiting for your name'; bad = true; }
    else if (app.rows.some(r => r.mine.size)) text = 'Unsaved changes';
    else text = 'All changes saved';
  }
  if (box.textContent !== text) { box.textContent = ''; box.append(el('span', bad ? 'bad' : '', text)); }
}
