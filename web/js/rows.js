// Drawing the test cases from their models. A row's elements are built once,
// whole, in catalog order and in slices that leave the browser free to paint
// and take clicks in between; every later change redraws the row from its model.
'use strict';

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
  const statusButtons = STATUSES.map(s =>
    `<button type="button" data-word="${s.word}" aria-pressed="false" title="${s.word} (${s.key})"><span aria-hidden="true">${s.icon}</span> ${s.word}</button>`).join('');
  return parsedOnce(`<li><article class="tc" tabindex="-1">
    <div class="tc-about"><h3><span class="tc-id"></span><span class="tc-desc"></span></h3>
      <div class="badges"><span class="badge status"></span><span class="badge priority"></span></div>
      <div class="badges cmp-badges" hidden></div></div>
    <div><div class="status-buttons" role="group">${statusButtons}</div>
      <div class="tc-fields"></div>
      <div class="conflict" role="group" hidden></div>
      <div class="tc-foot"><span class="tc-state"></span><span class="tc-last"></span></div></div>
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
  const [about, right] = art.children, [h, badges, cmpEl] = about.children, [idEl, descEl] = h.children;
  const [statusBadge, priority] = badges.children, [group, fieldsEl, conflictEl, foot] = right.children;
  const [stateEl, lastEl] = foot.children;
  art.id = dom; art.dataset.testId = tc.id; art.dataset.stage = row.stage;
  art.setAttribute('aria-labelledby', dom + '-title');
  h.id = dom + '-title';
  idEl.textContent = tc.id; descEl.textContent = tc.description;
  priority.textContent = tc.priority;
  if (/blocker/i.test(tc.priority)) priority.classList.add('blocker');
  group.setAttribute('aria-label', 'Status of ' + tc.id);
  conflictEl.setAttribute('aria-label', 'Conflict on ' + tc.id);
  const buttons = {};
  for (const b of group.children) buttons[b.dataset.word] = b;
  about.append(renderDetails(tc.details));
  const fields = FIELDS_FRAME.cloneNode(true), [notesBox, testerBox] = fields.children;
  const [nLabel, notesEl, notesPrint] = notesBox.children, [tLabel, testerEl] = testerBox.children;
  notesEl.id = dom + '-notes'; testerEl.id = dom + '-tester';
  nLabel.htmlFor = notesEl.id; tLabel.htmlFor = testerEl.id;
  fieldsEl.append(fields);
  return { li, el: art, titleEl: h, buttons, notesEl, testerEl, notesPrint,
           stateEl, lastEl, statusBadge, conflictEl, cmpEl, conflictKey: '', cmpKey: '' };
}

// What is done in a row is handled here for all of them: a status clicked,
// a field typed in, entered or left, and the row moved to.
{
  const stages = $('stages');
  const fieldOf = (row, target) => target === row.view.notesEl ? 'notes' : target === row.view.testerEl ? 'tester' : '';
  stages.addEventListener('click', e => {
    const row = rowOf(e.target); if (!row) return;
    const b = e.target.closest('.status-buttons button');
    if (b) setStatus(row, b.dataset.word);
    setCurrent(row, false);
  });
  stages.addEventListener('input', e => {
    const row = rowOf(e.target), field = row && fieldOf(row, e.target); if (!field) return;
    edited(row, field, e.target.value); schedulePauseSave(row);
  });
  stages.addEventListener('focusin', e => {
    const row = rowOf(e.target); if (!row) return;
    const field = fieldOf(row, e.target);
    if (field) row.focused = field;
    setCurrent(row, false);
  });
  // A field is taken as it holds it when left, however fast it is left.
  stages.addEventListener('focusout', e => {
    const row = rowOf(e.target), field = row && fieldOf(row, e.target); if (!field) return;
    if (e.target.value !== row.value[field]) edited(row, field, e.target.value);
    row.focused = ''; if (row.mine.size) save(row);
  });
}

// ---------- building in slices ----------
// Rows come in catalog order, each stage's section with its first row, so the
// page only ever grows at its end, below what is drawn.
let built = 0;            // rows app.rows[0..built) have their elements
let building = null;
const SLICE_MS = 30, ROWS_A_SLICE = 12;
function buildRow(row) {
  const stage = app.stageViews.get(row.stage);
  if (!stage.sec.isConnected) $('stages').append(stage.sec);
  row.view = buildRowView(row);
  stage.list.append(row.view.li);
  drawRow(row);
}
// Every row up to this one at once: for moving to a row before its slice came.
function ensureRowView(row) {
  while (!row.view && built < app.rows.length) buildRow(app.rows[built++]);
  return row.view;
}
function buildAllRows() { if (app.rows.length) ensureRowView(app.rows[app.rows.length - 1]); }
// Between slices the browser paints and handles input: a task of ordinary
// priority, which the browser runs after any frame that is due.
function yieldToBrowser() {
  if (globalThis.scheduler && scheduler.postTask) return scheduler.postTask(() => {}, { priority: 'user-visible' });
  return new Promise(resolve => { const c = new MessageChannel(); c.port1.onmessage = () => resolve(); c.port2.postMessage(0); });
}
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
function buildRowsInSlices() {
  // A row without elements is the next in order: all before it have theirs.
  building = building || inSlices(app.rows, ROWS_A_SLICE, row => { if (row.view) return false; built++; buildRow(row); return true; });
  return building;
}

// ---------- drawing a row from its model ----------
function setField(input, value) { if (input.value !== value) input.value = value; }
const NOTES_ROWS = [2, 12];   // the fewest and the most lines a note's field shows
function notesRows(notes) {
  const lines = notes.split('\n').length;
  return String(Math.min(NOTES_ROWS[1], Math.max(NOTES_ROWS[0], lines)));
}
function stateText(row) {
  const kind = phaseOf(row);
  return [kind, {
    saving: 'Saving…', failed: 'Not saved: ' + row.save.error, conflict: 'Not saved: changed by someone else meanwhile, choose below',
    waiting: 'Not saved yet: waiting for your name', pending: 'Unsaved changes', saved: 'Saved at ' + row.save.savedAt, '': '',
  }[kind]];
}
function drawRow(row) {
  const v = row.view;
  if (!v) return;
  const { status } = row.value;
  for (const [word, b] of Object.entries(v.buttons)) {
    const on = String(status === word);
    if (b.getAttribute('aria-pressed') !== on) b.setAttribute('aria-pressed', on);
  }
  if (v.el.dataset.status !== status) v.el.dataset.status = status;
  const known = STATUS[status];
  setText(v.statusBadge, status ? (known ? known.icon + ' ' : '') + status : '— Not yet recorded');
  drawFields(row);
  const [kind, words] = stateText(row);
  if (v.stateEl.dataset.state !== kind || v.stateEl.dataset.text !== words) {
    v.stateEl.dataset.state = kind; v.stateEl.dataset.text = words; v.stateEl.textContent = words;
    if (kind === 'failed') v.stateEl.append(button('Retry', () => save(row)));
  }
  const sv = row.server;
  setText(v.lastEl, sv && sv.timestamp ? 'Last saved ' + sv.timestamp + (savedByThisPage(row) ? ' by you' : ' on another page') : '');
  drawConflicts(row);
  drawRowComparison(row);
  if (v.li.hidden !== !!row.hidden) v.li.hidden = !!row.hidden;
}

function drawFields(row) {
  const v = row.view;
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
  const v = row.view, box = v.conflictEl;
  const key = row.conflicts.size ? JSON.stringify([...row.conflicts, row.value]) : '';
  if (v.conflictKey === key) return;
  v.conflictKey = key;
  box.textContent = '';
  box.hidden = !key;
  if (!key) return;
  const first = row.conflicts.values().next().value;
  box.append(el('p', '', 'Changed on another page' + (first.at ? ' at ' + first.at : '') +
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
    actions.append(button('Keep mine', () => resolveConflict(row, f, 'mine')), button('Take theirs', () => resolveConflict(row, f, 'theirs')));
    if (f === 'notes') actions.append(button('Merge notes by hand', () => resolveConflict(row, f, 'merge')));
    item.append(el('h4', '', FIELD_LABEL[f]), pair, actions);
    box.append(item);
  }
}

function drawRowComparison(row) {
  const v = row.view, then = baselineStatus(row), kind = comparisonOf(row);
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

function focusNotesEnd(row) {
  const n = ensureRowView(row).notesEl;
  n.focus();
  n.setSelectionRange(n.value.length, n.value.length);
}

// A row's model changed: its elements follow, and the sync line soon after.
function rowChanged(row) { drawRow(row); syncChanged(); }
