// Notices, the catalog's stages and test cases, their summaries and how a row shows its values.
'use strict';

// ---------- notices ----------
// Notices sit in the page above the campaign, so they never hide a control;
// the browser keeps the rows in place when one opens or closes above them.
let noticeTimer = 0;
function notify(text, isError) {
  const n = $('notice');
  clearTimeout(noticeTimer);
  if (!isError) noticeTimer = setTimeout(() => { n.hidden = true; }, NOTICE_MS);   // errors stay until dismissed
  n.classList.toggle('error', !!isError);
  n.setAttribute('role', isError ? 'alert' : 'status');
  $('notice-text').textContent = text;
  n.hidden = false;
}
function closeNotice() { clearTimeout(noticeTimer); $('notice').hidden = true; }
$('notice-close').addEventListener('click', closeNotice);

// ---------- catalog rendering (once) ----------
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

// Where a row stands with the server, in one object.
function newSaveState() {
  return {
    base: { status: '', notes: '', tester: '' },   // the server's values this page last showed in the row
    mine: new Set(),         // fields this tester changed that the server may not hold yet
    testerTyped: false,      // the tester was typed for this row, not filled in from "Your name"
    conflicts: new Map(),    // field -> { theirs, by, at }: changed here and, meanwhile, on the server
    inFlight: null, again: false, error: null, unreachable: false, waitingName: false,
    savedAt: '', retryTimer: 0, retryDelay: 0, pauseTimer: 0, touchedAt: 0,
    written: null,           // this page's last write, watched for a stale copy written over it
  };
}

function buildRow(stageId, tc) {
  const key = stageId + '|' + tc.id;
  const dom = 'tc-' + stageId + '-' + tc.id;
  const art = el('article', 'tc');
  art.id = dom; art.tabIndex = -1; art.dataset.testId = tc.id; art.dataset.stage = stageId;
  art.setAttribute('aria-labelledby', dom + '-title');
  const left = el('div');
  const h = el('h3'); h.id = dom + '-title';
  h.append(el('span', 'tc-id', tc.id), el('span', 'tc-desc', tc.description));
  const badges = el('div', 'badges');
  const prio = el('span', 'badge' + (/blocker/i.test(tc.priority) ? ' blocker' : ''), tc.priority);
  const statusBadge = el('span', 'badge status');
  badges.append(statusBadge, prio);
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

  const row = {
    key, stage: stageId, tc, el: art, titleEl: h, buttons, notesEl: notes, testerEl: tester, notesPrint, stateEl: state,
    lastEl: last, statusBadge, conflictEl: conflict, cmpEl: cmp, cmp: '', cmpKey: '',
    server: null, status: '', save: newSaveState(),
    searchText: (tc.id + ' ' + tc.description).toLowerCase(),
  };
  group.addEventListener('click', e => {
    const b = e.target.closest('button'); if (b) setStatus(row, b.dataset.word);
  });
  tester.addEventListener('input', () => { row.save.testerTyped = true; });
  for (const [input, field] of [[notes, 'notes'], [tester, 'tester']]) {
    input.addEventListener('input', () => { edited(row, field); schedulePauseSave(row); });
    input.addEventListener('blur', () => { if (row.save.mine.size) save(row); });
  }
  art.addEventListener('focusin', () => setCurrent(row, false));
  art.addEventListener('click', () => setCurrent(row, false));
  return row;
}

function buildStageView(stage, rows) {
  const sec = el('section', 'stage'); sec.id = 'stage-' + stage.id;
  sec.setAttribute('aria-labelledby', 'stage-' + stage.id + '-title');
  const head = el('div', 'stage-head');
  const title = el('div', 'stage-title');
  const h = el('h2', '', stage.name); h.id = 'stage-' + stage.id + '-title';
  const rollup = el('span', 'rollup');
  const toggle = el('button', 'stage-toggle', 'Hide test cases'); toggle.type = 'button';
  toggle.setAttribute('aria-expanded', 'true'); toggle.setAttribute('aria-controls', 'stage-' + stage.id + '-list');
  title.append(h, rollup, toggle);
  const bar = el('div', 'bar'); bar.setAttribute('role', 'img');
  const counts = el('ul', 'counts');
  const gate = el('div', 'gate'); gate.hidden = true; gate.setAttribute('role', 'note');
  const cmp = el('div', 'cmp'); cmp.hidden = true;
  head.append(title, bar, counts, gate, cmp);
  const list = el('ol', 'tc-list'); list.id = 'stage-' + stage.id + '-list';
  list.setAttribute('aria-label', 'Test cases of stage ' + stage.id);
  for (const r of rows) { const li = el('li'); li.append(r.el); list.append(li); r.li = li; }
  sec.append(head, list);
  toggle.addEventListener('click', () => {
    const open = list.hidden; list.hidden = !open;
    toggle.setAttribute('aria-expanded', String(open));
    toggle.textContent = open ? 'Hide test cases' : 'Show test cases';
  });
  const navLink = el('a'); navLink.href = '#' + sec.id;
  const navName = el('span', '', 'Stage ' + stage.id); const navRollup = el('span', 'rollup');
  const navGate = el('span', 'nav-gate'); navGate.hidden = true;
  navLink.append(navName, navRollup, navGate);
  const navItem = el('li'); navItem.append(navLink);
  $('stage-nav').append(navItem);
  const view = { stage, sec, head, cmp, rollup, navLink, navRollup, navGate, bar, counts, gate, list, toggle, rows, gateKey: '', held: '' };
  navLink.addEventListener('click', e => { e.preventDefault(); goToStage(view); });
  return view;
}

function buildCampaign(catalog) {
  app.stages = catalog.stages;
  const stagesBox = $('stages');
  const priorities = new Set();
  for (const stage of catalog.stages) {
    const rows = (catalog.test_cases[String(stage.id)] || []).map(tc => buildRow(stage.id, tc));
    for (const r of rows) { app.rows.push(r); app.byKey.set(r.key, r); priorities.add(r.tc.priority); }
    const view = buildStageView(stage, rows);
    app.stageViews.set(stage.id, view);
    stagesBox.append(view.sec);
  }
  for (const p of priorities) $('filter-priority').append(el('option', '', p));
}

// ---------- summaries ----------
function rollupOf(c) {
  if (c.total === 0) return 'Not Started';
  if (c.Failed > 0) return 'Failed';
  if (c.Blocked > 0) return 'Blocked';
  if (c['Not Started'] > 0) return 'In Progress';
  return 'Passed';
}
// Counts of status words, '' for a test case not yet recorded.
function statusCounts(words) {
  const c = { total: 0, other: 0, none: 0, cases: words.length };
  for (const s of STATUSES) c[s.word] = 0;
  for (const w of words) {
    if (!w) { c.none++; continue; }
    c.total++;
    if (STATUS[w]) c[w]++; else c.other++;
  }
  return c;
}
function countRows(rows) { return statusCounts(rows.map(r => r.status)); }
function renderBar(bar, list, c) {
  const parts = [...STATUSES.map(s => [s.cls, c[s.word], s.word.toLowerCase()]),
                 ['other', c.other, 'other status'], ['none', c.none, 'not yet recorded']];
  const label = parts.filter(p => p[1] > 0 || p[0] !== 'other').map(p => p[1] + ' ' + p[2]).join(', ');
  if (bar.getAttribute('aria-label') === label) return;
  bar.setAttribute('aria-label', label);
  bar.textContent = '';
  for (const [cls, n] of parts) {
    if (!n || cls === 'none') continue;
    const s = el('span', 's-' + cls); s.style.width = (100 * n / c.cases) + '%'; bar.append(s);
  }
  list.textContent = '';
  for (const [cls, n, name] of parts) {
    if (cls === 'other' && !n) continue;
    const li = el('li', 'c-' + cls); li.append(el('b', '', String(n)), ' ' + name); list.append(li);
  }
}
function setRollup(e, word) { if (e.dataset.rollup !== word) { e.dataset.rollup = word; e.textContent = word; } }

function updateSummaries() {
  const overall = countRows(app.rows);
  setRollup($('overall-rollup'), rollupOf(overall));
  renderBar($('overall-bar'), $('overall-counts'), overall);
  const held = [];
  for (const view of app.stageViews.values()) {
    const c = countRows(view.rows);
    const word = rollupOf(c);
    setRollup(view.rollup, word); setRollup(view.navRollup, word);
    renderBar(view.bar, view.counts, c);
    renderGate(view);
    if (view.held) held.push(view.held);
  }
  const gates = $('overall-gates');
  setText(gates, held.join(' · '));
  gates.hidden = !held.length;
  renderComparison();
}

// A failed or blocked "stage N blocker" holds stage N back. The stage, its
// overview tile and the overall line say so in the same words.
function renderGate(view) {
  const wanted = 'stage ' + view.stage.id + ' blocker';
  const blockers = app.rows.filter(r => r.tc.priority.toLowerCase() === wanted && STATUS[r.status]?.holds);
  const gateKey = blockers.map(r => r.key + '=' + r.status).join(',');
  if (gateKey === view.gateKey) return;
  view.gateKey = gateKey;
  view.gate.textContent = '';
  view.gate.hidden = view.navGate.hidden = blockers.length === 0;
  view.navLink.classList.toggle('held', blockers.length > 0);
  view.held = blockers.length ? '⚠ Stage ' + view.stage.id + ' is blocked' : '';
  if (!blockers.length) { view.navGate.textContent = ''; return; }
  const by = ' by ' + (blockers.length === 1 ? 'test case ' : 'test cases ');
  const named = r => r.tc.id + ' (' + r.status + ')';
  view.navGate.textContent = view.held + by + blockers.map(named).join(', ') + '.';
  view.gate.append(el('strong', '', view.held), by);
  blockers.forEach((r, i) => {
    if (i) view.gate.append(', ');
    const a = el('a', '', named(r)); a.href = '#' + r.el.id;
    a.addEventListener('click', e => { e.preventDefault(); reveal(r); });
    view.gate.append(a);
  });
  view.gate.append('.');
}

// ---------- row display ----------
function renderStatus(row) {
  for (const [word, b] of Object.entries(row.buttons)) b.setAttribute('aria-pressed', String(row.status === word));
  row.el.dataset.status = row.status;
  const known = STATUS[row.status];
  setText(row.statusBadge, row.status ? (known ? known.icon + ' ' : '') + row.status : '— Not yet recorded');
}
function phaseOf(s) {
  if (s.inFlight) return 'saving';
  if (s.error) return 'failed';
  if (s.conflicts.size) return 'conflict';
  if (s.waitingName) return 'waiting';
  if (s.mine.size) return 'pending';
  return s.savedAt ? 'saved' : '';
}
function renderState(row) {
  const s = row.save, box = row.stateEl;
  const kind = phaseOf(s);
  const text = {
    saving: 'Saving…', failed: 'Not saved: ' + s.error, conflict: 'Not saved: changed by someone else meanwhile, choose below',
    waiting: 'Not saved yet: waiting for your name', pending: 'Unsaved changes', saved: 'Saved at ' + s.savedAt, '': '',
  }[kind];
  if (box.dataset.state === kind && box.dataset.text === text) return;
  box.dataset.state = kind; box.dataset.text = text; box.textContent = text;
  if (kind === 'failed') box.append(button('Retry', () => save(row)));
  renderLast(row);
}
function renderLast(row) {
  const sv = row.server;
  setText(row.lastEl, sv && sv.timestamp ? 'Last saved ' + sv.timestamp + (sv.tester ? ' by ' + sv.tester : '') : '');
}

// Both values of every field this tester and someone else changed, side by side.
function renderConflicts(row) {
  const s = row.save, box = row.conflictEl;
  box.textContent = '';
  box.hidden = s.conflicts.size === 0;
  if (box.hidden) return;
  const first = s.conflicts.values().next().value;
  box.append(el('p', '', 'Changed by ' + (first.by || 'another tester') + (first.at ? ' at ' + first.at : '') +
                         ' while you were changing it here. Nothing is lost: choose what to keep.'));
  for (const [f, c] of s.conflicts) {
    const item = el('div', 'conflict-field'); item.dataset.field = f;
    const pair = el('div', 'conflict-pair');
    for (const [label, value, cls] of [['Yours', localValue(row, f), 'conflict-mine'], ['Theirs' + (c.by ? ' (' + c.by + ')' : ''), c.theirs, 'conflict-theirs']]) {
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

function setField(input, value) { if (input.value !== value) input.value = value; }
function fieldEl(row, f) { return f === 'notes' ? row.notesEl : row.testerEl; }
function localValue(row, f) { return f === 'status' ? row.status : fieldEl(row, f).value; }
function showValue(row, f, value) {
  if (f !== 'status') { setField(fieldEl(row, f), value); return false; }
  if (row.status === value) return false;
  row.status = value; renderStatus(row);
  return true;
}
function serverRow(result) {
  if (!result) return null;
  const v = {};
  for (const f of [...FIELDS, 'timestamp']) v[f] = String(result[f] ?? '');
  return v;
}

// The server's values go into every field this tester has not changed, and
// become what the page has shown. A row being typed in keeps its notes and
// tester together: nothing changes under the cursor.
function showServer(row, sv) {
  const s = row.save;
  const typing = document.activeElement === row.notesEl || document.activeElement === row.testerEl;
  let changed = false, conflictsChanged = false;
  for (const f of FIELDS) {
    const value = sv ? sv[f] : '';
    const c = s.conflicts.get(f);
    if (c) {
      if (sv && c.theirs !== value) { Object.assign(c, { theirs: value, by: sv.tester, at: sv.timestamp }); conflictsChanged = true; }
      continue;
    }
    if (s.mine.has(f) || (f !== 'status' && typing)) continue;
    s.base[f] = value;
    if (showValue(row, f, f === 'tester' && !sv ? app.me : value)) changed = true;
  }
  if (conflictsChanged) renderConflicts(row);
  return changed;
}

// The server cannot refuse a write made from an out-of-date read. When another
// page read this row just before our save and wrote just after it, its copy puts
// back exactly the value our save replaced; seen soon after our save, that is
// shown as a conflict instead of being taken silently.
function noticeStaleCopy(row, sv) {
  const s = row.save, w = s.written;
  if (!w || !sv) return;
  if (performance.now() > w.until) { s.written = null; return; }
  let found = false;
  for (const f of [...w.fields]) {
    if (sv[f] === w.values[f]) continue;
    w.fields.delete(f);        // changed again: by a stale copy, or on purpose
    if (sv[f] !== w.prior[f] || s.mine.has(f) || localValue(row, f) !== w.values[f]) continue;
    s.mine.add(f);
    if (f === 'status' && w.testerFollows) s.mine.add('tester');
    s.conflicts.set(f, { theirs: sv[f], by: sv.tester, at: sv.timestamp });
    found = true;
  }
  if (found) { renderConflicts(row); renderState(row); updateSync(); writeUnsavedNow(); }
}

function applyServer(row, result, pollStarted) {
  row.server = serverRow(result);
  renderLast(row);
  // A reply read before this row's last edit or save is older than what the row shows.
  if (row.save.inFlight || row.save.touchedAt > pollStarted) return false;
  noticeStaleCopy(row, row.server);
  return showServer(row, row.server);
}

function applyResults(results, pollStarted) {
  let changed = false;
  for (const row of app.rows) {
    const stage = results[String(row.stage)];
    if (applyServer(row, stage ? stage[row.tc.id] : undefined, pollStarted)) changed = true;
  }
  return changed;
}
