// The stages: their sections and overview tiles, and every summary drawn from
// the row models (bars, counts, roll-ups, gates and the comparison counts),
// drawn anew once a turn after a change of the rows or the campaign is announced.
import { STATUSES, $, el, setText, onceATurn } from './base.js';
import { app, onRowChange, onCampaignChange, newRow, rollupOf, countRows, stageBlockers, heldTitle, blockerName, heldSentence, shortStageName, byPriorityWeight, priorityMeaning,
         COMPARISONS, baselineStatuses, comparisonCounts } from './model.js';

export const stageViews = new Map();   // stage id -> its section and overview tile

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
  sec.append(head, list);
  const navLink = el('a'); navLink.href = '#' + sec.id; navLink.dataset.stage = stage.id;   // followed in navigation.js
  const navName = el('span', '', stage.id + ' · ' + shortStageName(stage)); const navRollup = el('span', 'rollup');
  navLink.append(navName, navRollup);
  const navItem = el('li'); navItem.append(navLink);
  $('stage-nav').append(navItem);
  // The sticky bar's way to the same stage, from anywhere in the campaign.
  const menuLink = el('a'); menuLink.href = '#' + sec.id; menuLink.dataset.stage = stage.id;
  const menuItem = el('li'); menuItem.append(menuLink);
  $('stage-menu').append(menuItem);
  const view = { stage, sec, head, cmp, rollup, navLink, navRollup, menuLink, bar, counts, gate, list, toggle, rows,
                 collapsed: false, empty: false, gateKey: '' };
  toggle.addEventListener('click', () => setCollapsed(view, !view.collapsed));
  return view;
}
export function setCollapsed(view, collapsed) {
  view.collapsed = collapsed;
  view.list.hidden = collapsed;
  view.toggle.setAttribute('aria-expanded', String(!collapsed));
  view.toggle.textContent = collapsed ? 'Show test cases' : 'Hide test cases';
}

// The models of every test case, and the stages' sections; the rows' own
// elements come in slices (rows.js), each section with its first row.
export function buildCampaign(catalog) {
  app.stages = catalog.stages;
  const priorities = new Set();
  for (const stage of catalog.stages) {
    const rows = (catalog.test_cases[String(stage.id)] || []).map(tc => newRow(stage.id, tc));
    for (const r of rows) { app.rows.push(r); app.byKey.set(r.key, r); priorities.add(r.tc.priority); }
    stageViews.set(stage.id, buildStageView(stage, rows));
  }
  for (const p of [...priorities].sort(byPriorityWeight)) {
    const o = el('option', '', p); o.title = priorityMeaning(p); $('filter-priority').append(o);
    if (priorityMeaning(p)) $('help-priorities').append(el('li', '', priorityMeaning(p)));
  }
}

// ---------- summaries ----------
export function renderBar(bar, list, c) {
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
function setRollup(e, { kind, label }) { if (e.dataset.rollup !== kind) e.dataset.rollup = kind; setText(e, label); }

const summariesChanged = onceATurn(() => drawSummaries());
onRowChange(summariesChanged);
onCampaignChange(summariesChanged);
function drawSummaries() {
  const overall = countRows(app.rows);
  setRollup($('overall-rollup'), rollupOf(overall, false));
  renderBar($('overall-bar'), $('overall-counts'), overall);
  for (const view of stageViews.values()) {
    const c = countRows(view.rows);
    const rollup = rollupOf(c, stageBlockers(view.stage.id).length > 0);
    setRollup(view.rollup, rollup); setRollup(view.navRollup, rollup);
    setText(view.menuLink, view.stage.id + ' · ' + shortStageName(view.stage) + ' · ' + (c.cases - c.none) + '/' + c.cases);
    renderBar(view.bar, view.counts, c);
    drawGate(view);
  }
  drawComparison();
}

// Why a stage is held is said once, on the stage itself; its tile says
// "Held" and offers the sentence on hover.
function drawGate(view) {
  const id = view.stage.id, blockers = stageBlockers(id);
  const gateKey = blockers.map(r => r.key + '=' + r.value.status).join(',');
  if (gateKey === view.gateKey) return;
  view.gateKey = gateKey;
  view.gate.textContent = '';
  view.gate.hidden = blockers.length === 0;
  view.navLink.classList.toggle('held', blockers.length > 0);
  view.navLink.title = heldSentence(id);
  if (!blockers.length) return;
  view.gate.append(el('strong', '', heldTitle(id)), ' by ' + (blockers.length === 1 ? 'test case ' : 'test cases '));
  blockers.forEach((r, i) => {
    if (i) view.gate.append(', ');
    const a = el('a', '', blockerName(r)); a.href = '#tc-' + r.stage + '-' + r.tc.id;
    a.dataset.row = r.key;   // followed in navigation.js
    view.gate.append(a);
  });
  view.gate.append('.');
}

function drawComparison() {
  const on = !!baselineStatuses();
  for (const view of stageViews.values()) {
    renderCmpCounts(view.cmp, on ? comparisonCounts(view.rows) : null, 'Against the baseline');
  }
  renderCmpCounts($('overall-cmp'), on ? comparisonCounts(app.rows) : null, 'Against ' + (app.baseline ? app.baseline.label : ''));
}
export function cmpCountList(counts) {
  const list = el('ul', 'counts');
  for (const c of COMPARISONS) {
    const n = counts[c.kind] || 0;
    const li = el('li'); li.dataset.kind = c.kind;
    li.append(el('b', '', String(n)), ' ' + (n === 1 ? c.one : c.many));
    list.append(li);
  }
  return list;
}
function renderCmpCounts(box, counts, title) {
  const key = counts ? title + JSON.stringify(counts) : '';
  if (box.dataset.key === key) return;
  box.dataset.key = key;
  box.textContent = '';
  box.hidden = !counts;
  if (!counts) return;
  box.append(el('span', 'cmp-title', title + ':'), cmpCountList(counts));
}
