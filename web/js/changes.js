// A tester's changes to a test case, from the edit to the server's answer or
// the tester's own decision, and the copy of them this browser keeps across
// reloads. Plain data in and out: nothing here touches the page, the network
// or the storage, so every rule of who wins a field is in this one place.
//
// A row's changes: `mine`, the fields this tester changed that the server has
// not acknowledged; `base`, per field the server's value they were made over
// (sent as `expected`); `conflicts`, the fields someone else changed meanwhile,
// each with their value and the value both started from.
import { FIELDS } from './base.js';
import { text, seenOf, theirsOf } from './model.js';

// A status sent only because a save needs one is no choice: a case that had
// none and now holds this one was given it by a save of notes or tester alone.
const PLACEHOLDER_STATUS = 'Not Started';
function isPlaceholderStatus(theirs, before) { return theirs === PLACEHOLDER_STATUS && before === ''; }

// ---------- changes made here ----------
export function changeField(row, field, value) {
  row.value[field] = value;
  row.mine.add(field);
  if (field === 'tester') row.testerTyped = true;
}
// Whoever records a status is its tester, unless a tester was typed for this row.
export function chooseStatus(row, word, me) {
  if (!row.testerTyped) { row.value.tester = me; row.mine.add('tester'); }
  row.value.status = word;
  row.mine.add('status');
}

// A field of this tester's that is not sent while a conflict on it is open.
// An automatic tester goes with the status it came with.
export function held(row, f) {
  return row.conflicts.has(f) || (f === 'tester' && !row.testerTyped && row.conflicts.has('status'));
}
export function hasSendable(row) { return [...row.mine].some(f => !held(row, f)); }

// The whole row as it goes out: this tester's unheld changes, and for every
// other field the server's value this tester last saw. A case with no result
// gets the placeholder status and, as its tester, whoever wrote the first note.
export function outgoing(row, me) {
  const sending = [...row.mine].filter(f => !held(row, f));
  const body = {};
  for (const f of FIELDS) body[f] = sending.includes(f) || !row.base ? row.value[f] : text(row.base[f]);
  if (!body.status) body.status = PLACEHOLDER_STATUS;
  if (!row.base && !sending.includes('tester') && !body.tester) body.tester = me;
  return { body, sending, expected: row.base && { ...row.base } };
}

// ---------- the server's answers ----------
// The server compared every field with what this tester saw and wrote the
// whole row: it now holds exactly what was sent. A field typed on meanwhile
// stays this tester's, now made over the value just stored; so does the one
// under the cursor (`focused`, '' for none).
export function acknowledged(row, body, sending, focused = '') {
  row.base = { ...body };
  for (const f of sending) if (row.value[f] === body[f]) row.mine.delete(f);
  for (const f of FIELDS) if (!row.mine.has(f) && !row.conflicts.has(f) && focused !== f) row.value[f] = body[f];
}

// The server refused a save because the result changed since this tester saw
// it (`current`, null for none): what only they changed is taken, what only
// this tester changed stays to be sent again, and a field both changed
// differently becomes a conflict. A placeholder status is no change of theirs.
export function refused(row, current) {
  const seen = row.base;
  const before = f => text(seen && seen[f]);
  const theirPlaceholder = isPlaceholderStatus(text(current && current.status), before('status'));
  for (const f of FIELDS) {
    const theirs = text(current && current[f]);
    if (row.conflicts.has(f)) {
      if (row.conflicts.get(f).theirs !== theirs) row.conflicts.set(f, { ...row.conflicts.get(f), ...theirsOf(current, f) });
      continue;
    }
    if (theirs === before(f)) continue;
    if (f === 'status' && theirPlaceholder && row.mine.has('status')) continue;
    if (f === 'tester' && !row.testerTyped && row.mine.has('tester')) {
      // The automatic tester goes with this tester's status: while that is in
      // conflict, and where theirs came with a placeholder. A tester someone
      // set meanwhile beside a real status is not written over unseen.
      if (row.conflicts.has('status') || (theirPlaceholder && row.mine.has('status'))) continue;
      row.mine.delete(f);
    }
    if (!row.mine.has(f)) { row.value[f] = theirs; continue; }
    if (row.value[f] === theirs) { row.mine.delete(f); continue; }     // both made the same change
    row.conflicts.set(f, { ...theirsOf(current, f), before: seen ? seen[f] ?? null : null });
  }
  row.base = seenOf(current);
  row.server = current || null;
}

// ---------- the tester's decision on a conflict ----------
// 'mine' sends this tester's value over theirs, 'theirs' drops it, 'merge'
// puts both notes in the field for the tester to edit: either way the value
// decided over is now the one this tester has seen.
export function decide(row, f, how) {
  const c = row.conflicts.get(f);
  if (!c) return false;
  row.conflicts.delete(f);
  if (how === 'theirs') {
    row.mine.delete(f);
    row.value[f] = c.theirs;
    if (f === 'status' && !row.testerTyped) { row.mine.delete('tester'); row.value.tester = text(row.base && row.base.tester); }
  } else if (how === 'merge') {
    const mine = row.value.notes;
    row.value.notes = c.theirs && mine ? c.theirs + '\n' + mine : c.theirs || mine;
  }
  return true;
}

// ---------- the copy this browser keeps ----------
// Per test case, only what is still undecided: each field this tester changed
// that the server has not acknowledged, with the value it was made over
// (`expected`; for a field in conflict, the value both started from). Null
// when nothing is.
export function keptEntry(row) {
  if (!row.mine.size) return null;
  const fields = {};
  for (const f of row.mine) {
    const c = row.conflicts.get(f);
    fields[f] = { value: row.value[f], expected: c ? c.before : row.base ? row.base[f] ?? null : null };
  }
  return { fields, typed: row.testerTyped };
}
const sameKept = (a, b) => (a && a.value) === (b && b.value) && (a && a.expected) === (b && b.expected);

// Writes this page's entry for a row into the kept document of its session.
// `previous` is what this page last wrote or read there: a field that differs
// from it was written since by another tab of this browser, and is left to
// that tab unless this page has a change of its own for it.
export function keepRow(doc, key, entry, previous) {
  const stored = (doc[key] && doc[key].fields) || {}, was = (previous && previous.fields) || {};
  const now = (entry && entry.fields) || {};
  const fields = {};
  for (const f of FIELDS) {
    if (now[f]) fields[f] = now[f];
    else if (stored[f] && !sameKept(stored[f], was[f])) fields[f] = stored[f];
  }
  if (Object.keys(fields).length) doc[key] = { fields, typed: entry ? entry.typed : !!(doc[key] && doc[key].typed) };
  else delete doc[key];
  return doc;
}

// A save that was answered after its page left the session: the fields it
// stored are no longer undecided, unless typed on since.
export function forgetAcknowledged(doc, key, body, sending) {
  const entry = doc[key];
  if (!entry || !entry.fields) return doc;
  for (const f of sending) if (entry.fields[f] && entry.fields[f].value === body[f]) delete entry.fields[f];
  if (!Object.keys(entry.fields).length) delete doc[key];
  return doc;
}

// An entry as this browser kept it, in the form of any earlier version of
// the page: whole rows once, then changed fields with the result they were
// made over.
export function keptFromStorage(entry) {
  if (!entry || typeof entry !== 'object') return null;
  if (entry.fields && typeof entry.fields === 'object') return entry;
  const mine = entry.mine || { status: entry.status, notes: entry.notes, tester: entry.tester };
  const base = entry.base || null, fields = {};
  for (const f of FIELDS) {
    if (typeof mine[f] !== 'string' || (f === 'status' && !mine[f])) continue;
    fields[f] = { value: mine[f], expected: base ? base[f] ?? null : null };
  }
  return { fields, typed: !!entry.typed };
}

// On opening a session, a kept change is checked against what the server
// holds now (`stored`, null for none) as a refused save would be: one made
// over the stored value goes out as before, one equal to it is dropped, and
// one made over a value that has changed since is the conflict it is, sent
// only once the tester has chosen.
export function restoreKept(row, entry, stored) {
  const kept = keptFromStorage(entry);
  if (!kept) return;
  const seen = seenOf(stored);
  const base = {};
  for (const f of FIELDS) {
    const k = kept.fields[f];
    if (!k || typeof k.value !== 'string') { base[f] = seen ? seen[f] : null; continue; }
    base[f] = k.expected ?? null;
    row.value[f] = k.value;
    row.mine.add(f);
  }
  if (!row.mine.size) return;
  row.testerTyped = !!kept.typed;
  row.base = base;
  refused(row, stored);
}
