// Drawing the test cases from their models. A row's elements are built once,
// in catalog order and in slices that leave the browser free to paint and take
// clicks in between; every later change redraws the row from its model.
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

function buildRowView(row) {
  const tc = row.tc, dom = 'tc-' + row.stage + '-' + tc.id;
  const art = el('article', 'tc');
  art.id = dom; art.tabIndex = -1; art.dataset.testId = tc.id; art.dataset.stage = row.stage;
  art.setAttribute('aria-labelledby', dom + '-title');
  const left = el('div', 'tc-about');
  const h = el('h3'); h.id = dom + '-title';
  h.append(el('span', 'tc-id', tc.id), el('span', 'tc-desc', tc.description));
  const badges = el('div', 'badges');
  const statusBadge = el('span', 'badge status');
  badges.append(statusBadge, el('span', 'badge' + (/blocker/i.test(tc.priority) ? ' blocker' : ''), tc.priority));
  const cmp = el('div', 'badges cmp-badges'); cmp.hidden = true;
  left.append(h, badges, cmp, renderDetails(tc.details));

  const right = el('div');
  const group = el('div', 'status-buttons');
  group.setAttribute('role', 'group'); group.setAttribute('aria-label', 'Status of ' + tc.id);
  const buttons = {};
  for (const s of STATUSES) {
    const b = el('button'); b.type = 'button'; b.dataset.word = s.word;
    b.setAttribute('aria-pressed', 'false'); b.title = s.word + ' (' + s.key + ')';
    const icon = el('span', '', s.icon); icon.setAttribute('aria-hidden', 'true');
    b.append(icon, ' ' + s.word);
    buttons[s.word] = b; group.append(b);
  }
  const fields = el('div', 'tc-fields');
  const nWrap = el('div'), tWrap = el('div');
  const nLabel = el('label', '', 'Notes'); nLabel.htmlFor = dom + '-notes';
  const notes = el('textarea'); notes.id = dom + '-notes'; notes.rows = 2;
  const notesPrint = el('div', 'notes-print');
  const tLabel = el('label', '', 'Tester'); tLabel.htmlFor = dom + '-tester';
  const tester = el('input'); tester.id = dom + '-tester'; tester.autocomplete = 'off';
  nWrap.append(nLabel, notes, notesPrint); tWrap.append(tLabel, tester);
  fields.append(nWrap, tWrap);
  const conflict = el('div', 'conflict'); conflict.hidden = true;
  conflict.setAttribute('role', 'group'); conflict.setAttribute('aria-label', 'Conflict on ' + tc.id);
  const foot = el('div', 'tc-foot');
  const state = el('span', 'tc-state'); const last = el('span', 'tc-last');
  foot.append(state, last);
  right.append(group, fields, conflict, foot);
  art.append(left, right);
  const li = el('li'); li.append(art);

  group.addEventListener('click', e => { const b = e.target.closest('button'); if (b) setStatus(row, b.dataset.word); });
  for (const [input, field] of [[notes, 'notes'], [tester, 'tester']]) {
    input.addEventListener('focus', () => { row.focused = field; });
    input.addEventListener('input', () => { edited(row, field, input.value); schedulePauseSave(row); });
    input.addEventListener('blur', () => { row.focused = ''; if (row.mine.size) save(row); });
  }
  art.addEventListener('focusin', () => setCurrent(row, false));
  art.addEventListener('click', () => setCurrent(row, false));
  return { li, el: art, titleEl: h, buttons, notesEl: notes, testerEl: tester, notesPrint, stateEl: state, lastEl: last,
           statusBadge, conflictEl: conflict, cmpEl: cmp, conflictKey: '', cmpKey: '' };
}

// ---------- building in slices ----------
let built = 0;            // rows app.rows[0..built) have their elements
let building = null;
const SLICE_MS = 30;
function buildRow(row) {
  row.view = buildRowView(row);
  app.stageViews.get(row.stage).list.append(row.view.li);
  drawRow(row);
}
// Every row up to this one, at once: for moving to a row before its slice came.
function ensureRowView(row) {
  while (!row.view && built < app.rows.length) buildRow(app.rows[built++]);
  return row.view;
}
function buildAllRows() { ensureRowView(app.rows[app.rows.length - 1]); }
// Between slices the browser paints and handles input: a task of ordinary
// priority, which the browser runs after any frame that is due.
function yieldToBrowser() {
  if (globalThis.scheduler && scheduler.postTask) return scheduler.postTask(() => {}, { priority: 'user-visible' });
  return new Promise(resolve => { const c = new MessageChannel(); c.port1.onmessage = () => resolve(); c.port2.postMessage(0); });
}
// Resolves once every row is drawn.
function buildRowsInSlices() {
  building = building || (async () => {
    while (built < app.rows.length) {
      await yieldToBrowser();
      const started = performance.now();
      while (built < app.rows.length && performance.now() - started < SLICE_MS) buildRow(app.rows[built++]);
    }
  })();
  return building;
}

// ---------- drawing a row from its model ----------
function setField(input, value) { if (input.value !== value) input.value = value; }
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
  const { status, notes, tester } = row.value;
  for (const [word, b] of Object.entries(v.buttons)) {
    const on = String(status === word);
    if (b.getAttribute('aria-pressed') !== on) b.setAttribute('aria-pressed', on);
  }
  if (v.el.dataset.status !== status) v.el.dataset.status = status;
  const known = STATUS[status];
  setText(v.statusBadge, status ? (known ? known.icon + ' ' : '') + status : '— Not yet recorded');
  setField(v.notesEl, notes); setField(v.testerEl, tester);
  setText(v.notesPrint, notes);
  const [kind, words] = stateText(row);
  if (v.stateEl.dataset.state !== kind || v.stateEl.dataset.text !== words) {
    v.stateEl.dataset.state = kind; v.stateEl.dataset.text = words; v.stateEl.textContent = words;
    if (kind === 'failed') v.stateEl.append(button('Retry', () => save(row)));
  }
  const sv = row.server;
  setText(v.lastEl, sv && sv.timestamp ? 'Last saved ' + sv.timestamp + (sv.tester ? ' by ' + sv.tester : '') : '');
  drawConflicts(row);
  drawRowComparison(row);
  if (v.li.hidden !== !!row.hidden) v.li.hidden = !!row.hidden;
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
  box.append(el('p', '', 'Changed by ' + (first.by || 'another tester') + (first.at ? ' at ' + first.at : '') +
                         ' while you were changing it here. Nothing is lost: choose what to keep.'));
  for (const [f, c] of row.conflicts) {
    const item = el('div', 'conflict-field'); item.dataset.field = f;
    const pair = el('div', 'conflict-pair');
    for (const [label, value, cls] of [['Yours', row.value[f], 'conflict-mine'], ['Theirs' + (c.by ? ' (' + c.by + ')' : ''), c.theirs, 'conflict-theirs']]) {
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
