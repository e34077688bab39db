// Constants, small helpers, storage and the API call shared by every part of
// the page, and the status vocabulary's style and help. Nothing here runs on
// import: node loads this module, with the models, to test the rules of a change.
// Everything that comes from the server or from a tester is put into the page
// with textContent or value, never as markup.

// The status vocabulary. Buttons, keys, help, filters, counts, bars, roll-ups
// and colours all come from this table. `holds`: a stage blocker with this
// status holds its stage back.
export const STATUSES = [
  { word: 'Passed', icon: '✓', key: '1', cls: 'passed', light: '#1e7d32', dark: '#4caf50' },
  { word: 'Failed', icon: '✗', key: '2', cls: 'failed', light: '#c62828', dark: '#ef5350', holds: true },
  { word: 'Blocked', icon: '⊘', key: '3', cls: 'blocked', light: '#a85d00', dark: '#f0a040', holds: true },
  { word: 'Not Started', icon: '○', key: '4', cls: 'notstarted', light: '#5f6b7a', dark: '#8d9bab' },
];
export const STATUS = Object.fromEntries(STATUSES.map(s => [s.word, s]));
export const KEY_STATUS = Object.fromEntries(STATUSES.map(s => [s.key, s.word]));
export const FIELDS = ['status', 'notes', 'tester'];
export const FIELD_LABEL = { status: 'Status', notes: 'Notes', tester: 'Tester' };
export const POLL_MS = 4000;
export const PAUSE_MS = 700;          // notes and tester are saved after this much quiet
export const MAX_RETRY_MS = 30000;
export const REQUEST_MS = 20000;      // a request without an answer by then counts as unreachable
export const NOTICE_MS = 5000;
export const MAX_REFUSALS = 5;        // merges in a row before a save that keeps meeting new changes stops
export const KEY_DB = 'meshval.db';
export const KEY_ME = 'meshval.me';
export const KEY_UNSAVED = 'meshval.unsaved:';
export const KEY_CATALOG = 'meshval.catalog';

export const $ = id => document.getElementById(id);
export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}
export function button(text, onClick) {
  const b = el('button', '', text); b.type = 'button';
  b.addEventListener('click', onClick);
  return b;
}
export function setText(e, text) { if (e.textContent !== text) e.textContent = text; }
export function setField(input, value) { if (input.value !== value) input.value = value; }
// The button is off while its work runs, so that a second click starts no second one.
export async function busy(button, work) {
  button.disabled = true;
  try { await work(); } finally { button.disabled = false; }
}
export function baseName(p) { return String(p).split(/[\\/]/).pop(); }
export function clock() { return new Date().toTimeString().slice(0, 8); }
// Local time as the server writes it, "YYYY-MM-DD HH:MM:SS", formatted by hand:
// the locale formatter costs as much as drawing a row, and a row asks for it.
const two = n => String(n).padStart(2, '0');
export function displayTime(d = new Date()) {
  return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
}
// A drawing that follows the models once per turn of the event loop, however
// many of them changed.
export function onceATurn(draw) {
  let queued = false;
  return () => {
    if (queued) return;
    queued = true;
    queueMicrotask(() => { queued = false; draw(); });
  };
}
// Between slices of work the browser paints and handles input: a task of
// ordinary priority, which the browser runs after any frame that is due.
export function yieldToBrowser() {
  if (globalThis.scheduler && scheduler.postTask) return scheduler.postTask(() => {}, { priority: 'user-visible' });
  return new Promise(resolve => { const c = new MessageChannel(); c.port1.onmessage = () => resolve(); c.port2.postMessage(0); });
}
export function shown(v) { return v === null || v === undefined || v === '' ? '—' : String(v); }

export const storage = {
  get(k) { try { return localStorage.getItem(k); } catch { return null; } },
  set(k, v) { try { localStorage.setItem(k, v); } catch { /* private mode: the URL still holds the session */ } },
  remove(k) { try { localStorage.removeItem(k); } catch { } },
};

// The server answered success:false; `reply` is its whole answer.
export class ServerRefusal extends Error { constructor(message, reply) { super(message); this.reply = reply; } }
export class Unreachable extends Error {}     // no answer at all

// POSTs the body as JSON (or a form as it is); without a body, a GET.
export async function call(path, body) {
  let res;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), REQUEST_MS);
  try {
    res = await fetch(path, body === undefined ? { signal: abort.signal } : body instanceof FormData
      ? { method: 'POST', body, signal: abort.signal }
      : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), signal: abort.signal });
  } catch (e) {
    throw new Unreachable('Cannot reach the server');
  } finally { clearTimeout(timer); }
  let data = null;
  try { data = await res.json(); } catch { }
  if (data && data.success === false) throw new ServerRefusal(String(data.error ?? 'The server refused the request'), data);
  if (!res.ok || !data) throw new ServerRefusal('The server failed (HTTP ' + res.status + ')');
  return data;
}

// ---------- the status vocabulary in the page ----------
function statusStyle() {
  const vars = theme => ':root { ' + STATUSES.map(s => '--' + s.cls + ': ' + s[theme] + ';').join(' ') + ' }';
  const rules = [vars('light'), '@media (prefers-color-scheme: dark) { ' + vars('dark') + ' }'];
  for (const s of STATUSES) {
    const c = 'var(--' + s.cls + ')';
    rules.push(`.tc[data-status="${s.word}"] { border-left-color: ${c}; }`,
               `.status-buttons button[data-word="${s.word}"][aria-pressed="true"] { background-color: ${c}; border-color: ${c}; }`,
               `.bar .s-${s.cls} { background-color: ${c}; }`,
               `.counts .c-${s.cls}::before { background-color: ${c}; }`,
               `.rollup[data-rollup="${s.word}"] { color: ${c}; }`);
  }
  return rules.join('\n');
}
export function renderVocabulary() {
  // A sheet of the document's own, not a <style>: the page's policy allows only the style it was built with.
  const sheet = new CSSStyleSheet(); sheet.replaceSync(statusStyle());
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
  for (const s of STATUSES) {
    $('filter-status').append(el('option', '', s.word));
    const keyCell = el('td'); keyCell.append(el('kbd', '', s.key));
    const tr = el('tr'); tr.append(keyCell, el('td', '', s.icon + ' ' + s.word));
    $('help-statuses').append(tr);
  }
}
