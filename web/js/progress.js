// Progress over time, from the results' timestamps: a burn-up of results
// recorded, stacked by status, and a table per tester. Drawn as inline SVG,
// with a pattern and a label for each status so it reads without colour.
import { STATUSES, $, el } from './base.js';
import { app, text } from './model.js';

const SVG_NS = 'http://www.w3.org/2000/svg';
function svg(tag, attrs, text) {
  const e = document.createElementNS(SVG_NS, tag);
  // A style through the CSSOM: the page's policy refuses style attributes.
  for (const [k, v] of Object.entries(attrs || {})) if (k === 'style') e.style.cssText = v; else e.setAttribute(k, String(v));
  if (text !== undefined) e.textContent = text;
  return e;
}
// A result counts at the time of its last save, with the status it holds now.
function recordedResults() {
  const out = [];
  for (const r of app.rows) {
    const sv = r.server;
    if (!sv || !sv.status) continue;
    const stamp = text(sv.timestamp);
    const t = new Date(stamp.replace(' ', 'T')).getTime();
    if (!Number.isNaN(t)) out.push({ row: r, status: String(sv.status), tester: text(sv.tester), stamp, t });
  }
  return out.sort((a, b) => a.t - b.t);
}

const PATTERNS = {
  passed: [],
  failed: [['path', { d: 'M0 0L8 8M8 0L0 8', 'stroke-width': 1.4 }]],
  blocked: [['path', { d: 'M-2 2L2 -2M0 8L8 0M6 10L10 6', 'stroke-width': 2 }]],
  notstarted: [['circle', { cx: 4, cy: 4, r: 1.4 }]],
};
function chartPatterns() {
  const defs = svg('defs');
  for (const s of STATUSES) {
    const p = svg('pattern', { id: 'pat-' + s.cls, width: 8, height: 8, patternUnits: 'userSpaceOnUse' });
    p.append(svg('rect', { width: 8, height: 8, style: `fill: var(--${s.cls})` }));
    for (const [tag, attrs] of PATTERNS[s.cls] || []) p.append(svg(tag, { ...attrs, style: 'stroke: rgba(255,255,255,.75); fill: rgba(255,255,255,.75)' }));
    defs.append(p);
  }
  return defs;
}

function timeLabel(t) { return new Date(t).toLocaleString('sv').slice(5, 16); }

function progressChart(results) {
  const W = 640, H = 240, L = 40, R = 150, T = 14, B = 34;
  const cases = app.rows.length;
  const chart = svg('svg', { viewBox: `0 0 ${W} ${H}`, role: 'img', class: 'chart', 'data-total': results.length });
  chart.append(svg('title', {}, 'Results recorded over the campaign: ' + results.length + ' of ' + cases), chartPatterns());
  const t0 = results.length ? results[0].t : Date.now();
  const t1 = results.length ? Math.max(results[results.length - 1].t, t0 + 60000) : t0 + 60000;
  // The height shows the results there are, with room to grow; the whole campaign once they near it.
  const top = Math.min(cases, Math.max(10, Math.ceil(results.length * 1.3 / 10) * 10));
  const x = t => L + (W - L - R) * (t - t0) / (t1 - t0);
  const y = n => H - B - (H - B - T) * n / Math.max(1, top);
  // Axes, the top line (the whole campaign when it is in reach) and the time span.
  chart.append(svg('line', { x1: L, y1: y(0), x2: W - R, y2: y(0), class: 'axis' }),
               svg('line', { x1: L, y1: y(top), x2: W - R, y2: y(top), class: top === cases ? 'scope' : 'axis grid' }),
               svg('text', { x: L - 6, y: y(0) + 4, 'text-anchor': 'end' }, '0'),
               svg('text', { x: L - 6, y: y(top) + 4, 'text-anchor': 'end' }, String(top)),
               svg('text', { x: L, y: H - 10 }, timeLabel(t0)),
               svg('text', { x: W - R, y: H - 10, 'text-anchor': 'end' }, timeLabel(t1)));
  // Cumulative counts per status after each result, stacked in the table's order.
  const steps = [];
  const running = Object.fromEntries(STATUSES.map(s => [s.word, 0]));
  for (const r of results) { if (r.status in running) running[r.status]++; steps.push({ t: r.t, counts: { ...running } }); }
  let below = steps.map(() => 0);
  const labels = [];
  for (const s of STATUSES) {
    const above = steps.map((st, i) => below[i] + st.counts[s.word]);
    const n = steps.length ? steps[steps.length - 1].counts[s.word] : 0;
    const g = svg('g', { class: 'series', 'data-status': s.word, 'data-count': n });
    if (n) {
      let top = `M${x(t0)} ${y(0)}`;
      steps.forEach((st, i) => { top += `L${x(st.t)} ${y(i ? above[i - 1] : 0)}L${x(st.t)} ${y(above[i])}`; });
      top += `L${x(t1)} ${y(above[above.length - 1])}`;
      let bottom = `L${x(t1)} ${y(below[below.length - 1])}`;
      for (let i = steps.length - 1; i >= 0; i--) bottom += `L${x(steps[i].t)} ${y(below[i])}L${x(steps[i].t)} ${y(i ? below[i - 1] : 0)}`;
      g.append(svg('path', { d: top + bottom + 'Z', style: `fill: url(#pat-${s.cls})`, class: 'area' }));
      labels.push({ s, n, at: (above[above.length - 1] + below[below.length - 1]) / 2 });
    }
    chart.append(g);
    below = above;
  }
  // Labels at the right, kept apart so that none hides another.
  let lastY = Infinity;
  for (const { s, n, at } of labels) {
    const ly = Math.min(y(at) + 4, lastY - 14);
    lastY = ly;
    chart.append(svg('text', { x: W - R + 8, y: ly, class: 'series-label', 'data-status': s.word }, s.icon + ' ' + s.word + ' ' + n));
  }
  chart.append(svg('text', { x: W - R + 8, y: y(top) + 4, class: 'series-label' }, results.length + ' of ' + cases + ' recorded'));
  return chart;
}

function testerTable(results) {
  const by = new Map();
  for (const r of results) {
    const name = r.tester || '—';
    if (!by.has(name)) by.set(name, { counts: Object.fromEntries(STATUSES.map(s => [s.word, 0])), other: 0, first: r.stamp, last: r.stamp });
    const e = by.get(name);
    if (r.status in e.counts) e.counts[r.status]++; else e.other++;
    e.last = r.stamp;
  }
  const table = el('table', 'tester-table');
  const head = el('tr');
  for (const h of ['Tester', ...STATUSES.map(s => s.word), 'Other', 'Total', 'First result', 'Last result']) head.append(el('th', '', h));
  const thead = el('thead'); thead.append(head);
  const tbody = el('tbody');
  for (const [name, e] of [...by].sort((a, b) => a[0].localeCompare(b[0]))) {
    const tr = el('tr'); tr.dataset.tester = name;
    const total = Object.values(e.counts).reduce((a, b) => a + b, 0) + e.other;
    for (const v of [name, ...STATUSES.map(s => e.counts[s.word]), e.other, total, e.first, e.last]) tr.append(el('td', '', String(v)));
    tbody.append(tr);
  }
  table.append(el('caption', '', 'Results per tester'), thead, tbody);
  return table;
}

export function renderProgress(box) {
  const results = recordedResults();
  box.textContent = '';
  box.append(progressChart(results));
  if (results.length) box.append(testerTable(results));
  else box.append(el('p', 'hint', 'No result recorded yet.'));
  box.append(el('p', 'hint', 'Each result counts at the time of its last save, with the status it holds now.'));
}
$('progress-panel').addEventListener('toggle', () => { if ($('progress-panel').open) renderProgress($('progress')); });
