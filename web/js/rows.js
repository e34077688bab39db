// Drawing the test cases from their models. A row's elements are built once,
// whole, in catalog order and in slices that leave the browser free to paint
// and take clicks in between; every change announced for a row redraws it from
// its model. What belongs to the view alone is kept here beside the models: a
// row's elements, the field under the cursor, and whether the filter hides it.
import { STATUSES, STATUS, FIELD_LABEL, $, el, setText, setField, yieldToBrowser, displayTime } from './base.js';
import { app, onRowChange, onCampaignChange, priorityMeaning, phaseOf, savedByThisPage, saverOf, saverName, COMPARISONS,
         baselineStatus, comparisonOf } from './model.js';
import { stageViews } from './stages.js';

const views = new Map();      // row -> its elements, once built
const hiddenRows = new Set(); // rows the filter leaves out

export function viewOf(row) { return views.get(row) || null; }
// The field of the row under the cursor, '' for none: a live update or an
// acknowledgement leaves it as the tester is typing it.
export function focusedField(row) { const v = views.get(row); return v ? v.focused : ''; }
export function isHidden(row) { return hiddenRows.has(row); }
export function setHidden(row, hidden) {
  if (hidden) hiddenRows.add(row); else hiddenRows.delete(row);
  const v = views.get(row);
  if (v && v.li.hidden !== hidden) v.li.hidden = hidden;
}
// The row whose elements hold this node, or null.
export function rowOf(node) { const a = node.closest && node.closest('.tc'); return a ? app.byKey.get(a.dataset.stage + '|' + a.dataset.testId) : null; }
// Which of the row's text fields this element is, '' for neither.
export function fieldOf(row, target) {
  const v = views.get(row);
  return !v ? '' : target === v.notesEl ? 'notes' : target === v.testerEl ? 'tester' : '';
}
export function setFocused(row, field) { const v = views.get(row); if (v) v.focused = field; }

function renderDetails(text) {
  const box = el('div', 'tc-details');
  const lines = String(text).split('\n');
  if (lines.length === 1 && !/^(\s*• |\d+\. )/.test(lines[0])) { box.append(el('p', '', lines[0])); return box; }
  let ul = null, ol = null, lastItem = null, subList = null;
  for (const line of lines) {
    let m;
    if ((m = /^\s+• (.*)$/.exec(line)) && lastItem) {
      if (!subList) { subList = el('ul'); lastItem.append(subList); }
      subList.append(el('li', '', m[1]));
    } else if ((m = /^\s*• (.*)$/.exec(line))) {
      if (!ul) { ul = el('ul'); box.append(ul); ol = null; }
      lastItem = el('li', '', m[1]); subList = null; ul.append(lastItem);
    } else if ((m = /^(\d+)\. (.*)$/.exec(line))) {
      if (!ol) { ol = el('ol'); ol.start = Number(m[1]); box.append(ol); ul = null; lastItem = null; }
      ol.append(el('li', '', m[2]));
    } else {
      box.append(el('p', 'heading', line));
      ul = ol = lastItem = subList = null;
    }
  }
  return box;
}

// Every row has the same frame: it is cloned from markup parsed once, which
// costs a fraction of building it element by element, and its events are
// handled once for all rows (below). Only the catalog's own words are added
// to each copy, always as text.
function parsedOnce(markup) {
  const t = document.createElement('template');
  t.innerHTML = markup.replace(/>\s+</g, '><');
  return t.content;
}
const ROW_FRAME = (() => {
  // One Tab stop for the group (the chosen status, else the first); the arrow
  // keys move between its buttons (navigation.js).
  const statusButtons = STATUSES.map((s, i) =>
    `<button type="button" data-word="${s.word}" aria-pressed="false" tabindex="${i ? -1 : 0}" title="${s.word} (${s.key})"><span aria-hidden="true">${s.icon}</span> ${s.word}</button>`).join('');
  return parsedOnce(`<li><article class="tc" tabindex="-1">
    <h3><span class="tc-id"></span><span class="tc-desc"></span></h3>
    <div class="tc-badges"><div class="badges"><span class="badge status"></span><span class="badge priority"></span></div>
      <button type="button" class="steps-toggle" data-action="steps" aria-expanded="true">Hide steps</button>
      <div class="badges cmp-badges" hidden></div></div>
    <div class="status-buttons" role="group">${statusButtons}</div>
    <div class="tc-steps"></div>
    <div class="tc-rest"><div class="tc-fields"></div>
      <div class="conflict" role="group" hidden></div>
      <div class="tc-foot"><span class="tc-state"></span><span class="tc-last"></span>
        <button type="button" class="history-toggle" data-action="history" aria-expanded="false">History</button></div></div>
  </article></li>`).firstElementChild;
})();
// A row's steps and text fields, cloned the same way.
const FIELDS_FRAME = parsedOnce('<div><label>Notes</label><textarea rows="2"></textarea><div class="notes-print"></div></div>' +
                                '<div><label>Tester</label><input autocomplete="off"></div>');

// A row is built whole, so that once drawn it keeps its size: nothing that
// comes later moves what a tester is looking at or about to click.
function buildRowView(row) {
  const tc = row.tc, dom = 'tc-' + row.stage + '-' + tc.id;
  const li = ROW_FRAME.cloneNode(true), art = li.firstElementChild;
  // The frame's parts, by their places in it.
  const [h, badgeBox, group, stepsEl, rest] = art.children, [idEl, descEl] = h.children;
  const [badges, stepsToggle, cmpEl] = badgeBox.children;
  const [statusBadge, priority] = badges.children, [fieldsEl, conflictEl, foot] = rest.children;
  const [stateEl, lastEl, historyToggle] = foot.children;
  art.id = dom; art.dataset.testId = tc.id; art.dataset.stage = row.stage;
  art.setAttribute('aria-labelledby', dom + '-title');
  h.id = dom + '-title';
  idEl.textContent = tc.id; descEl.textContent = tc.description;
  priority.textContent = tc.priority; priority.title = priorityMeaning(tc.priority);
  if (/blocker/i.test(tc.priority)) priority.classList.add('blocker');
  group.setAttribute('aria-label', 'Status of ' + tc.id);
  conflictEl.setAttribute('aria-label', 'Conflict on ' + tc.id);
  const buttons = {};
  for (const b of group.children) buttons[b.dataset.word] = b;
  stepsEl.id = dom + '-steps'; stepsToggle.setAttribute('aria-controls', stepsEl.id);
  const fields = FIELDS_FRAME.cloneNode(true), [notesBox, testerBox] = fields.children;
  const [nLabel, notesEl, notesPrint] = notesBox.children, [tLabel, testerEl] = testerBox.children;
  notesEl.id = dom + '-notes'; testerEl.id = dom + '-tester';
  nLabel.htmlFor = notesEl.id; tLabel.htmlFor = testerEl.id;
  fieldsEl.append(fields);
  const view = { li, el: art, titleEl: h, buttons, notesEl, testerEl, notesPrint, stepsToggle, stepsEl,
                 stateEl, lastEl, historyToggle, statusBadge, conflictEl, cmpEl, conflictKey: '', cmpKey: '', focused: '',
                 folded: false, opened: false };
  setFolded(row, view, isRecorded(row));
  return view;
}

// ---------- a case's steps ----------
// A recorded case has been run: its steps fold away, so a campaign is a list
// of what is left to do rather than a long scroll of what is done. They are
// drawn only when first shown (or printed), which is most of a recorded row's
// cost. A fold the tester did not ask for keeps what the tester is on where it
// was on the screen (drawRow): the buttons just pressed do not move from under the hand.
function isRecorded(row) { return !!row.value.status && row.value.status !== 'Not Started'; }
function setFolded(row, v, folded) {
  if (v.folded === folded && (folded || v.stepsEl.firstChild)) return;
  v.folded = folded;
  if (!folded && !v.stepsEl.firstChild) v.stepsEl.append(renderDetails(row.tc.details));
  v.stepsEl.hidden = folded;
  v.stepsToggle.setAttribute('aria-expanded', String(!folded));
  v.stepsToggle.textContent = folded ? 'Show steps' : 'Hide steps';
}
// What the tester is on in the row being worked on: the focused control, or
// the status buttons a tap left unfocused. Null for any other row, whose
// changes the browser's own scroll anchoring keeps from moving the screen.
function anchorIn(row, v) {
  if (row !== currentRow) return null;
  const active = document.activeElement;
  return active && v.el.contains(active) ? active : v.buttons.Passed.parentElement;
}
// The steps shown or folded on the tester's word; shown stays shown.
export function toggleSteps(row) {
  const v = views.get(row); if (!v) return;
  v.opened = v.folded;
  setFolded(row, v, !v.folded);
}
// The row being worked on is marked. Moved to by the keyboard or a link, it
// shows its steps; by a click or a tap, nothing in it moves.
let currentRow = null;
export function markCurrent(row, showItsSteps) {
  const left = currentRow && currentRow !== row && views.get(currentRow);
  if (left) left.el.classList.remove('current');
  currentRow = row;
  const v = ensureRowView(row);
  v.el.classList.add('current');
  if (showItsSteps) { v.opened = isRecorded(row); setFolded(row, v, false); }
}
// Paper shows every case with its steps (style.css), folded or not.
export function drawAllSteps() {
  for (const [row, v] of views) if (!v.stepsEl.firstChild) v.stepsEl.append(renderDetails(row.tc.details));
}

// ---------- building in slices ----------
// Rows come in catalog order, each stage's section with its first row, so the
// page only ever grows at its end, below what is drawn.
let built = 0;            // rows app.rows[0..built) have their elements
let building = null;
const SLICE_MS = 30;
const ROWS_A_SLICE = 12;
function buildRow(row) {
  const stage = stageViews.get(row.stage);
  if (!stage.sec.isConnected) $('stages').append(stage.sec);
  const view = buildRowView(row);
  views.set(row, view);
  stage.list.append(view.li);
  drawRow(row);
}
// Every row up to this one at once: for moving to a row before its slice came.
export function ensureRowView(row) {
  while (!views.has(row) && built < app.rows.length) buildRow(app.rows[built++]);
  return views.get(row);
}
export function buildAllRows() { if (app.rows.length) ensureRowView(app.rows[app.rows.length - 1]); }
// Each item in turn, in slices of SLICE_MS at most and of at most `most`
// items that needed work: what a slice adds is laid out and painted in the
// frame after it, and that must stay short too.
async function inSlices(items, most, work) {
  for (let i = 0; i < items.length;) {
    await yieldToBrowser();
    const started = performance.now();
    for (let done = 0; i < items.length && done < most && performance.now() - started < SLICE_MS; i++) if (work(items[i])) done++;
  }
}
// Resolves once every row is drawn and can take a status.
export function buildRowsInSlices() {
  // A row without elements is the next in order: all before it have theirs.
  building = building || inSlices(app.rows, ROWS_A_SLICE, row => { if (views.has(row)) return false; built++; buildRow(row); return true; });
  return building;
}

// ---------- drawing a row from its model ----------
const NOTES_ROWS = [2, 12];   // the fewest and the most lines a note's field shows
function notesRows(notes) {
  const lines = notes.split('\n').length;
  return String(Math.min(NOTES_ROWS[1], Math.max(NOTES_ROWS[0], lines)));
}
function stateText(row) {
  const kind = phaseOf(row);
  return [kind, {
    saving: 'Saving…', failed: 'Not saved: ' + row.save.error, conflict: 'Not saved: changed by someone else meanwhile, choose below',
    waiting: 'Not saved yet: waiting for your name', pending: 'Unsaved changes', saved: '', '': '',
  }[kind]];
}
function drawRow(row) {
  const v = views.get(row);
  if (!v) return;
  // A redraw of the row being worked on (its badge, its fold) leaves what the
  // tester is on where it was on the screen: a second tap lands where the first did.
  const anchor = anchorIn(row, v), before = anchor ? anchor.getBoundingClientRect().top : 0;
  const { status } = row.value;
  const stop = STATUS[status] ? status : STATUSES[0].word;
  for (const [word, b] of Object.entries(v.buttons)) {
    const on = String(status === word);
    if (b.getAttribute('aria-pressed') !== on) b.setAttribute('aria-pressed', on);
    const tab = word === stop ? 0 : -1;
    if (b.tabIndex !== tab && !b.contains(document.activeElement)) b.tabIndex = tab;
  }
  if (v.el.dataset.status !== status) v.el.dataset.status = status;
  const known = STATUS[status];
  setText(v.statusBadge, status ? (known ? known.icon + ' ' : '') + status : '— Not yet recorded');
  drawFields(row);
  if (!isRecorded(row)) { v.opened = false; if (v.folded) setFolded(row, v, false); }
  else if (!v.folded && !v.opened) setFolded(row, v, true);
  const [kind, words] = stateText(row);
  if (v.stateEl.dataset.state !== kind || v.stateEl.dataset.text !== words) {
    v.stateEl.dataset.state = kind; v.stateEl.dataset.text = words; v.stateEl.textContent = words;
    if (kind === 'failed') v.stateEl.append(actionButton('Retry', 'retry'));
  }
  drawSaveLine(row, v);
  drawConflicts(row);
  drawRowComparison(row);
  const hidden = hiddenRows.has(row);
  if (v.li.hidden !== hidden) v.li.hidden = hidden;
  if (anchor) { const moved = anchor.getBoundingClientRect().top - before; if (moved) window.scrollBy(0, moved); }
}
onRowChange(drawRow);
// The name a row offers and its comparison with the baseline come from the campaign.
onCampaignChange(() => { for (const row of views.keys()) drawRow(row); });
// The one line that says when the result was stored and by whom: the minute
// of today's saves, the date of older ones, the full time on hover and while
// the tester is in the row. Who is the name the saving page gave, as the
// service's history has it, not the Tester field, which anyone can type.
function savedByWords(row) {
  const saver = saverOf(row), mine = savedByThisPage(row);
  if (mine && (!saver || saver.saved_by === app.me)) return 'by you';
  return saver ? 'by ' + saverName(saver) : 'on another page';
}
function drawSaveLine(row, v) {
  const stamp = row.server && row.server.timestamp ? String(row.server.timestamp) : '';
  const who = stamp ? savedByWords(row) : '';
  const key = stamp + '|' + who;
  if (v.lastEl.dataset.key === key) return;
  v.lastEl.dataset.key = key;
  v.lastEl.textContent = '';
  if (!stamp) return;
  const today = displayTime().slice(0, 10), shown = stamp.slice(0, 10) === today ? stamp.slice(11, 16) : stamp.slice(0, 16);
  const time = el('time', '', shown);
  time.dateTime = stamp.replace(' ', 'T'); time.title = stamp; time.dataset.full = stamp;
  v.lastEl.append('Saved ', time, ' ' + who);
}
// A button of a row whose click is taken with the row's other events
// (controls.js): `data-action` says what it asks for.
function actionButton(text, action, field) {
  const b = el('button', '', text); b.type = 'button'; b.dataset.action = action;
  if (field) b.dataset.field = field;
  return b;
}

function drawFields(row) {
  const v = views.get(row);
  setField(v.notesEl, row.value.notes); setField(v.testerEl, row.value.tester);
  const lines = notesRows(row.value.notes);
  if (v.notesEl.getAttribute('rows') !== lines) v.notesEl.setAttribute('rows', lines);
  // Until something is recorded, the tester's name is only offered: an empty
  // field says the case has no tester yet.
  const offered = row.server || row.value.tester ? '' : app.me;
  if (v.testerEl.placeholder !== offered) v.testerEl.placeholder = offered;
  setText(v.notesPrint, row.value.notes);
}

// Both values of every field this tester and someone else changed, side by side.
function drawConflicts(row) {
  const v = views.get(row), box = v.conflictEl;
  const first = row.conflicts.size ? row.conflicts.values().next().value : null;
  // Who made the change met here, once the history has its entry.
  const saver = first && row.lastSaver && row.lastSaver.time === first.at ? saverName(row.lastSaver) : '';
  const key = first ? JSON.stringify([...row.conflicts, row.value, saver]) : '';
  if (v.conflictKey === key) return;
  v.conflictKey = key;
  box.textContent = '';
  box.hidden = !key;
  if (!key) return;
  box.append(el('p', '', 'Changed ' + (saver ? 'by ' + saver : 'on another page') + (first.at ? ' at ' + first.at : '') +
                         ' while you were changing it here. Nothing is lost: choose what to keep.'));
  for (const [f, c] of row.conflicts) {
    const item = el('div', 'conflict-field'); item.dataset.field = f;
    const pair = el('div', 'conflict-pair');
    for (const [label, value, cls] of [['Yours', row.value[f], 'conflict-mine'], ['Theirs', c.theirs, 'conflict-theirs']]) {
      const side = el('div', cls);
      side.append(el('span', 'conflict-label', label), el('div', 'conflict-value' + (value ? '' : ' empty'), value || '(empty)'));
      pair.append(side);
    }
    const actions = el('div', 'conflict-actions');
    actions.append(actionButton('Keep mine', 'mine', f), actionButton('Take theirs', 'theirs', f));
    if (f === 'notes') actions.append(actionButton('Merge notes by hand', 'merge', f));
    item.append(el('h4', '', FIELD_LABEL[f]), pair, actions);
    box.append(item);
  }
}

export function drawRowComparison(row) {
  const v = views.get(row);
  if (!v) return;
  const then = baselineStatus(row), kind = comparisonOf(row);
  const key = then === null ? '' : then + '|' + kind;
  if (v.cmpKey === key) return;
  v.cmpKey = key;
  v.cmpEl.textContent = '';
  v.cmpEl.hidden = then === null;
  if (then === null) return;
  const known = STATUS[then];
  v.cmpEl.append(el('span', 'badge baseline', 'Baseline: ' + (then ? (known ? known.icon + ' ' : '') + then : 'not recorded')));
  const c = COMPARISONS.find(x => x.kind === kind);
  if (c) { const m = el('span', 'badge cmp-' + c.kind, c.mark); m.dataset.kind = c.kind; v.cmpEl.append(m); }
}

export function focusNotesEnd(row) {
  const n = ensureRowView(row).notesEl;
  n.focus();
  n.setSelectionRange(n.value.length, n.value.length);
}

