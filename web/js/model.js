// One model per test case, the campaign that holds them with the session it
// shows, and everything derived from the models: counts, roll-ups, stage gates
// and the comparison with a baseline. Plain data: nothing here touches the
// page; the page is drawn from these and never read back. A change to a row is
// made through update(), and one to the session, its baseline or the tester's
// name through setCampaign(): each announces it to whatever draws from it.
import { STATUSES, STATUS, FIELDS } from './base.js';

// The campaign and the session on screen.
export const app = {
  stages: [], rows: [], byKey: new Map(),
  dbPath: null, info: null, baseline: null,
  gen: 0,                 // counts the sessions opened and left: an answer for an earlier one is dropped
  me: '',                 // this browser's tester name
  serverSessions: null,   // the server's list of sessions, once asked for
  signOffs: null,         // the session's sign-offs as the service last answered them, null until read
};

// ---------- announcing changes ----------
const rowListeners = [];
// `listener(row)` runs after every change to a row's model.
export function onRowChange(listener) { rowListeners.push(listener); }
// Makes a change to a row (`change(row)`, whose result is returned) and announces it.
export function update(row, change) {
  const result = change(row);
  for (const listener of rowListeners) listener(row);
  return result;
}
const campaignListeners = [];
// `listener()` runs after every change made through setCampaign().
export function onCampaignChange(listener) { campaignListeners.push(listener); }
// Changes the session on screen, its baseline or this browser's name (`change(app)`),
// which every row and summary may show, and announces it.
export function setCampaign(change) {
  change(app);
  for (const listener of campaignListeners) listener();
}
// The sign-offs change apart from the rest of the campaign: no row shows them.
const signOffListeners = [];
export function onSignOffsChange(listener) { signOffListeners.push(listener); }
export function setSignOffs(signOffs) {
  app.signOffs = signOffs;
  for (const listener of signOffListeners) listener();
}

// A value as the page shows it: the server may answer null for an empty field.
export function text(v) { return v === null || v === undefined ? '' : String(v); }

export function newRow(stageId, tc) {
  return {
    key: stageId + '|' + tc.id, stage: stageId, tc,
    searchText: (tc.id + ' ' + tc.description).toLowerCase(),
    value: { status: '', notes: '', tester: '' },   // what the row shows, this tester's changes included
    server: null,          // the result as the server last answered it, or null for none
    base: null,            // per field, the server's value this tester last saw (as the server wrote it);
                           // null: no result seen. Sent as `expected` with every save.
    mine: new Set(),       // fields this tester changed that the server may not hold yet
    testerTyped: false,    // the tester was typed for this row, not filled in from "Your name"
    conflicts: new Map(),  // field -> { theirs, at, before }: changed here and, meanwhile, elsewhere
    keptAs: null,          // this row's entry as this page last wrote it to the browser's kept copy
    savedHere: null,       // { values, stamp }: this page's last save, and the server's time for it once seen
    lastSaver: null,       // the newest change of this result in the service's history: { id, saved_by, client, time }
    waitingName: false,    // a save waits until this browser has a name
    save: { inFlight: null, again: false, error: null, unreachable: false, savedAt: '', refusals: 0,
            retryDelay: 0, touchedAt: 0 },
  };
}

// What a save of this row stands at, for its state line and the sync line.
export function phaseOf(row) {
  const s = row.save;
  if (s.inFlight) return 'saving';
  if (s.error) return 'failed';
  if (row.conflicts.size) return 'conflict';
  if (row.waitingName) return 'waiting';
  if (row.mine.size) return 'pending';
  return s.savedAt ? 'saved' : '';
}
export function hasUnsaved(r) { return r.mine.size > 0 || !!r.save.inFlight; }

// What the server holds of a result, kept as it answered it: what a save is
// checked against. Null for no result.
export function seenOf(result) {
  return result ? { status: result.status ?? null, notes: result.notes ?? null, tester: result.tester ?? null } : null;
}
// A field of a result someone else stored, as a conflict shows it.
export function theirsOf(result, f) {
  return { theirs: text(result && result[f]), at: text(result && result.timestamp) };
}
// Who stored the result the row shows: this page, or another whose tester
// the page cannot know (the Tester field is a value anyone can type).
export function savedByThisPage(row) {
  const sv = row.server, own = row.savedHere;
  if (!sv || !own) return false;
  return !!sv.here || (own.stamp === text(sv.timestamp) && FIELDS.every(f => text(sv[f]) === text(own.values[f])));
}

// The history's entry for the result the row shows, or null when it has none
// (not read yet, or the file was changed by another program): a save's entry
// carries the time the save wrote into the result.
export function saverOf(row) {
  const e = row.lastSaver, sv = row.server;
  return e && sv && !sv.here && text(sv.timestamp) === e.time ? e : null;
}
// Who that was, as a person reads it: the name their page gave, else the address they saved from.
export function saverName(entry) { return entry.saved_by || entry.client; }

// ---------- counts and roll-ups ----------
// What a stage or the campaign has come to: Passed only when every case is
// recorded and passed; otherwise how far it is, or that it is held back.
export function rollupOf(c, held) {
  if (c.Failed > 0) return { kind: 'Failed', label: 'Failed' };
  if (c.Blocked > 0) return { kind: 'Blocked', label: 'Blocked' };
  if (held) return { kind: 'Held', label: 'Held' };
  const run = c.total - c['Not Started'];
  if (run === 0) return { kind: 'Not Started', label: 'Not Started' };
  if (c.Passed === c.cases) return { kind: 'Passed', label: 'Passed' };
  return { kind: 'In Progress', label: 'In progress, ' + run + ' of ' + c.cases };
}
// Counts of status words, '' for a test case not yet recorded.
export function statusCounts(words) {
  const c = { total: 0, other: 0, none: 0, cases: words.length };
  for (const s of STATUSES) c[s.word] = 0;
  for (const w of words) {
    if (!w) { c.none++; continue; }
    c.total++;
    if (STATUS[w]) c[w]++; else c.other++;
  }
  return c;
}
export function countRows(rows) { return statusCounts(rows.map(r => r.value.status)); }

// A failed or blocked "stage N blocker" holds stage N back.
export function stageBlockers(stageId) {
  const wanted = 'stage ' + stageId + ' blocker';
  return app.rows.filter(r => r.tc.priority.toLowerCase() === wanted && STATUS[r.value.status]?.holds);
}
// The priorities in their order of weight, and what each means on this page.
export function priorityWeight(p) {
  const m = /^stage (\d+) blocker$/i.exec(p);
  return m ? Number(m[1]) : p === 'Required' ? 100 : p === 'Future' ? 200 : 150;
}
export function byPriorityWeight(a, b) { return priorityWeight(a) - priorityWeight(b) || a.localeCompare(b); }
export function priorityMeaning(p) {
  const m = /^stage (\d+) blocker$/i.exec(p);
  if (m) return 'Stage ' + m[1] + ' blocker: while this case is Failed or Blocked, stage ' + m[1] + ' is held back.';
  if (p === 'Required') return 'Required: needed for the release; holds no stage back.';
  if (p === 'Future') return 'Future: for a later release; recorded for information.';
  return '';
}
// A stage's name without its number and its particulars: "Stage 2 - Onboard
// Remote Agent 1" is "Agent 1", for the places that have room for a word or two.
export function shortStageName(stage) {
  const name = String(stage.name).replace(/^Stage \d+\s*-\s*/, '').replace(/^Onboard Remote /, '');
  return name.split(/ to | \(/)[0];
}
export function heldTitle(stageId) { return '⚠ Stage ' + stageId + ' is blocked'; }
export function blockerName(r) { return r.tc.id + ' (' + r.value.status + ')'; }
export function heldSentence(stageId) {
  const blockers = stageBlockers(stageId);
  if (!blockers.length) return '';
  return heldTitle(stageId) + ' by ' + (blockers.length === 1 ? 'test case ' : 'test cases ') + blockers.map(blockerName).join(', ') + '.';
}

// ---------- against a baseline ----------
// What a test case's status now means against its status in the baseline.
// A status counts as run when it is one of these; "Not Started" is not a run.
const RUN_WORDS = new Set(['Passed', 'Failed', 'Blocked']);
export const COMPARISONS = [
  { kind: 'regression', mark: '▼ Regression', one: 'regression', many: 'regressions' },
  { kind: 'fix', mark: '▲ Fix', one: 'fix', many: 'fixes' },
  { kind: 'new', mark: '✚ New result', one: 'new result', many: 'new results' },
  { kind: 'notrun', mark: '… Not re-run', one: 'not re-run', many: 'not re-run' },
];
export function compareStatus(then, now) {
  const wasRun = RUN_WORDS.has(then), isRun = RUN_WORDS.has(now);
  if (wasRun && isRun) {
    if (then === 'Passed' && (now === 'Failed' || now === 'Blocked')) return 'regression';
    if ((then === 'Failed' || then === 'Blocked') && now === 'Passed') return 'fix';
    return '';
  }
  return isRun ? 'new' : wasRun ? 'notrun' : '';
}
export function baselineStatuses() { return app.baseline && app.baseline.statuses; }
// The baseline's status of the row ('' for none), or null without a readable baseline.
export function baselineStatus(row) { const s = baselineStatuses(); return s ? s.get(row.key) || '' : null; }
export function comparisonOf(row) {
  const then = baselineStatus(row);
  return then === null ? '' : compareStatus(then, row.value.status);
}
export function comparisonCounts(rows) {
  const counts = {};
  for (const r of rows) { const k = comparisonOf(r); if (k) counts[k] = (counts[k] || 0) + 1; }
  return counts;
}
// The status of every test case in a load-results reply, '' where none is recorded.
export function statusesOf(results) {
  const m = new Map();
  for (const r of app.rows) {
    const stage = (results || {})[String(r.stage)];
    const v = stage && stage[r.tc.id];
    m.set(r.key, v && v.status ? String(v.status) : '');
  }
  return m;
}

// ---------- find and filter ----------
export function matches(row, f) {
  if (f.status === 'regression') { if (comparisonOf(row) !== 'regression') return false; }
  else if (f.status === 'none' ? row.value.status !== '' : f.status && row.value.status !== f.status) return false;
  if (f.priority && row.tc.priority !== f.priority) return false;
  if (f.text && !row.searchText.includes(f.text) && !row.value.notes.toLowerCase().includes(f.text)) return false;
  return true;
}
