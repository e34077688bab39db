// Filters, moving between test cases and the keyboard. Which row is the
// current one, and which rows the filter hides, is the view's: no model holds it.
import { KEY_STATUS, $, setText } from './base.js';
import { app, matches } from './model.js';
import { viewOf, ensureRowView, buildAllRows, isHidden, setHidden, rowOf, markCurrent, drawAllSteps } from './rows.js';
import { stageViews, setCollapsed } from './stages.js';
import { setStatus } from './saving.js';
import { notify } from './page.js';

let current = null;   // the row moved to last

// ---------- find and filter ----------
function filterState() {
  return { status: $('filter-status').value, priority: $('filter-priority').value, text: $('filter-text').value.trim().toLowerCase() };
}
export function applyFilter() {
  const f = filterState();
  const active = !!(f.status || f.priority || f.text);
  let shownRows = 0;
  for (const view of stageViews.values()) {
    let any = false;
    for (const r of view.rows) {
      const hidden = !matches(r, f);
      setHidden(r, hidden);
      if (!hidden) { any = true; shownRows++; }
    }
    view.empty = !any;
    view.sec.hidden = view.empty;
  }
  setText($('shown-count'), active ? 'Showing ' + shownRows + ' of ' + app.rows.length : app.rows.length + ' test cases');
  setText($('filter-toggle'), active ? 'Filter: ' + shownRows + ' of ' + app.rows.length : 'Filter');
  $('no-match').hidden = shownRows > 0;
}
function clearFilters() {
  $('filter-status').value = ''; $('filter-priority').value = ''; $('filter-text').value = '';
  applyFilter();
}
let filterTimer = 0;
$('filter-text').addEventListener('input', () => { clearTimeout(filterTimer); filterTimer = setTimeout(applyFilter, 150); });
// Enter in Find goes to the first case found; Escape back to the case the tester was on.
$('filter-text').addEventListener('keydown', e => {
  if (e.key === 'Enter') {
    e.preventDefault(); clearTimeout(filterTimer); applyFilter();
    const first = visibleRows()[0];
    if (first) setCurrent(first, true);
  } else if (e.key === 'Escape' && current) {
    e.preventDefault(); e.stopPropagation(); setCurrent(current, true);
  }
});
$('filter-status').addEventListener('change', applyFilter);
$('filter-priority').addEventListener('change', applyFilter);
$('clear-filters').addEventListener('click', () => { clearFilters(); $('filter-text').focus({ preventScroll: true }); });
function openFilters(open) {
  $('toolbar').classList.toggle('filters-open', open);
  $('filter-toggle').setAttribute('aria-expanded', String(open));
}
$('filter-toggle').addEventListener('click', () => openFilters(!$('toolbar').classList.contains('filters-open')));

// ---------- moving between test cases ----------
const SCROLL_GAP = 8;
// Whatever the browser scrolls into view (a link, a focused field, a found
// row) lands below the sticky bar, whose height varies with the screen. The
// padding is set on the page's scroller alone, and only when it changes: a
// value every element inherits would restyle the whole page each time.
new ResizeObserver(entries => {
  const pad = Math.ceil(entries[entries.length - 1].borderBoxSize[0].blockSize) + SCROLL_GAP + 'px';
  if (document.documentElement.style.scrollPaddingTop !== pad) document.documentElement.style.scrollPaddingTop = pad;
}).observe($('toolbar'));
// The whole row when it fits below the sticky bar, else its id and description at the top.
function scrollToRow(row) {
  const v = ensureRowView(row);
  const top = $('toolbar').offsetHeight + SCROLL_GAP;
  const r = v.el.getBoundingClientRect(), t = v.titleEl.getBoundingClientRect();
  const room = window.innerHeight - top;
  const stickyBottom = Math.max(0, $('toolbar').getBoundingClientRect().bottom);
  if (r.height <= room) {
    if (r.top < stickyBottom + SCROLL_GAP) window.scrollBy(0, r.top - top);
    else if (r.bottom > window.innerHeight) window.scrollBy(0, r.bottom - window.innerHeight + SCROLL_GAP);
  } else if (t.top < stickyBottom + SCROLL_GAP || t.bottom > window.innerHeight) {
    window.scrollBy(0, r.top - top);
  }
}
function goToStage(view) {
  if (view.empty) clearFilters();
  const first = visibleRows().find(r => r.stage === view.stage.id);
  if (first) ensureRowView(first);
  window.scrollBy(0, view.sec.getBoundingClientRect().top - $('toolbar').offsetHeight - SCROLL_GAP);
  if (first) { setCurrent(first, false); viewOf(first).el.focus({ preventScroll: true }); }
}

// The overview's link to a stage, the sticky bar's, and a stage's links to the blockers holding it back.
for (const list of [$('stage-nav'), $('stage-menu')]) list.addEventListener('click', e => {
  const a = e.target.closest('a[data-stage]'); if (!a) return;
  e.preventDefault(); openStageMenu(false); goToStage(stageViews.get(Number(a.dataset.stage)));
});
function openStageMenu(open) {
  $('stage-menu').hidden = !open;
  $('stage-menu-toggle').setAttribute('aria-expanded', String(open));
  if (open) $('stage-menu').querySelector('a').focus();
}
$('stage-menu-toggle').addEventListener('click', () => openStageMenu($('stage-menu').hidden));
$('stage-menu').addEventListener('keydown', e => {
  if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); openStageMenu(false); $('stage-menu-toggle').focus(); }
});
document.addEventListener('click', e => {
  if (!$('stage-menu').hidden && !e.target.closest('#stage-menu, #stage-menu-toggle')) openStageMenu(false);
});
$('stages').addEventListener('click', e => {
  const a = e.target.closest('.gate a[data-row]'); if (!a) return;
  e.preventDefault(); revealRow(app.byKey.get(a.dataset.row));
});

function visibleRows() { return app.rows.filter(r => !isHidden(r) && !stageViews.get(r.stage).collapsed); }
export function setCurrent(row, focus) {
  current = row;
  markCurrent(row, focus);
  if (focus) { viewOf(row).el.focus({ preventScroll: true }); scrollToRow(row); }
}
// The row on screen, whatever the filters and folds hid, and moved to.
export function revealRow(row) {
  if (isHidden(row)) clearFilters();
  const view = stageViews.get(row.stage);
  if (view.collapsed) setCollapsed(view, false);
  setCurrent(row, true);
}
function move(step) {
  const rows = visibleRows(); if (!rows.length) return;
  const i = rows.indexOf(current);
  const next = i < 0 ? rows[step > 0 ? 0 : rows.length - 1] : rows[Math.max(0, Math.min(rows.length - 1, i + step))];
  setCurrent(next, true);
}
$('next-unrecorded').addEventListener('click', () => {
  const rows = visibleRows();
  const start = Math.max(0, rows.indexOf(current) + 1);
  const order = rows.slice(start).concat(rows.slice(0, start));
  const next = order.find(r => !r.value.status && r !== current) || order.find(r => !r.value.status);
  if (next) setCurrent(next, true);
  else notify('Every test case shown here has a status.');
});

// The first case with no status, for the skip link and for a session opened
// part way through: the screen starts where the work is.
export function firstUnrecorded() { return app.rows.find(r => !r.value.status) || null; }
$('skip-unrecorded').addEventListener('click', e => {
  e.preventDefault();
  clearFilters();
  const row = firstUnrecorded();
  if (row) revealRow(row); else notify('Every test case has a status.');
});
export function goToWorkLeft() {
  const row = firstUnrecorded();
  if (!row || row === app.rows[0] || location.hash) return;
  setCurrent(row, false);
  viewOf(row).el.focus({ preventScroll: true });
  window.scrollBy(0, viewOf(row).el.getBoundingClientRect().top - $('toolbar').offsetHeight - SCROLL_GAP);
}

// ---------- keyboard ----------
// Within a case's status buttons, left and right move between them as in a
// radio group; nothing is chosen until the tester presses one.
$('stages').addEventListener('keydown', e => {
  const b = e.target.closest && e.target.closest('.status-buttons button');
  if (!b || (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') || e.ctrlKey || e.metaKey || e.altKey) return;
  e.preventDefault(); e.stopPropagation();
  const all = [...b.parentElement.children], i = all.indexOf(b);
  const next = all[(i + (e.key === 'ArrowRight' ? 1 : all.length - 1)) % all.length];
  for (const x of all) x.tabIndex = x === next ? 0 : -1;
  next.focus();
});
document.addEventListener('keydown', e => {
  if (e.ctrlKey || e.metaKey || e.altKey || $('campaign').hidden) return;
  const t = e.target;
  const typing = t.closest && t.closest('input, textarea, select, [contenteditable]');
  if (typing) {
    if (e.key === 'Escape') { const row = rowOf(t); if (row) { e.preventDefault(); t.blur(); setCurrent(row, true); } }
    return;
  }
  if ($('help').open || $('name-dialog').open) return;
  const row = current;
  switch (e.key) {
    case 'j': case 'ArrowDown': e.preventDefault(); move(1); break;
    case 'k': case 'ArrowUp': e.preventDefault(); move(-1); break;
    default: if (KEY_STATUS[e.key] && row) { e.preventDefault(); setStatus(row, KEY_STATUS[e.key]); } break;
    case 'n': if (row) { e.preventDefault(); ensureRowView(row).notesEl.focus({ preventScroll: true }); scrollToRow(row); } break;
    case '/': e.preventDefault(); openFilters(true); $('filter-text').focus(); break;
    case '?': e.preventDefault(); $('help').showModal(); break;
  }
});
$('help-open').addEventListener('click', () => $('help').showModal());
// Paper shows every test case.
window.addEventListener('beforeprint', () => { buildAllRows(); drawAllSteps(); });
