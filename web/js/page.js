// The page around the campaign: notices, the sync line (redrawn once a turn
// after the rows' changes are announced), and the dialog that asks for this
// browser's name.
import { NOTICE_MS, $, el, setField, onceATurn } from './base.js';
import { app, onRowChange } from './model.js';
import { setMe } from './saving.js';
import { renderSessionInfo } from './session.js';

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

// ---------- your name ----------
export function askForName(ids) {
  $('name-why').textContent = (ids.length === 1 ? 'Your result on ' + ids[0] + ' is' : 'Your results on ' + ids.join(', ') + ' are') +
                              ' saved as soon as you give your name.';
  const d = $('name-dialog');
  if (!d.open) { $('name-input').value = ''; d.showModal(); $('name-input').focus(); }
}
export function meChanged() {
  setField($('me'), app.me);
  renderSessionInfo();
  syncChanged();
}
$('name-form').addEventListener('submit', e => {
  const name = $('name-input').value.trim();
  if (!name) { e.preventDefault(); return; }
  setMe(name);
});
$('name-dialog').addEventListener('close', () => {
  if (!app.me && app.rows.some(r => r.waitingName)) notify('Nothing is lost: your results wait in this browser until you give your name under “Your name”.', true);
});
// Taken when the field is left, so that no save goes out under half a name.
$('me').addEventListener('change', () => setMe($('me').value.trim()));
