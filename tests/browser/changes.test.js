// The rules of a tester's changes to a test case and of the copy this browser
// keeps of them, run on the page's own modules (loaded here, in node: they
// touch neither the page nor the network) against a stand-in server that
// checks `expected` as the real one does. After every step the page is taken
// as closed: what opening the session again would do with the kept copy is
// checked there, so a value decided at one step cannot come back at a later.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const pageModule = name => import(pathToFileURL(path.join(__dirname, '../../web/js', name)).href);
const loaded = Promise.all(['base.js', 'model.js', 'changes.js'].map(pageModule))
  .then(([base, model, changes]) => ({ FIELDS: base.FIELDS, newRow: model.newRow, ...changes }));

// Steps: ['status', word] and ['edit', field, value] as the tester makes them;
// ['send'] a save leaving (the server acts on it at once); ['answer'] its reply
// reaching the page; ['other', result] another page's save; ['decide', field,
// how] a choice in the conflict box. Each step ends with what a reopening
// would do: '-' nothing, or 'send:FIELDS' and/or 'clash:FIELDS'.
const ME = 'bruno';
const alice = (status, notes) => ({ status, notes: notes ?? null, tester: 'alice' });
const SEQUENCES = [
  { name: 'a status saved and acknowledged', steps: [
    ['status', 'Failed', 'send:status,tester'], ['send', '-'], ['answer', '-']],
    stored: { status: 'Failed', notes: '', tester: ME } },
  { name: 'a note typed on while the status is in flight is kept whole', steps: [
    ['status', 'Failed', 'send:status,tester'], ['send', '-'], ['edit', 'notes', 'd', 'send:notes'],
    ['edit', 'notes', 'done', 'send:notes'], ['answer', 'send:notes'], ['send', '-'], ['answer', '-']],
    stored: { status: 'Failed', notes: 'done', tester: ME } },
  { name: 'refused: the field only they changed is taken, mine goes out again', steps: [
    ['other', alice('Passed'), '-'], ['edit', 'notes', 'bruno note', 'send:notes'], ['send', 'send:notes'],
    ['answer', 'send:notes'], ['send', '-'], ['answer', '-']],
    stored: { status: 'Passed', notes: 'bruno note', tester: 'alice' } },
  { name: 'a clash decided "Take theirs" stays taken', steps: [
    ['other', alice('Failed'), '-'], ['status', 'Passed', 'clash:status'], ['send', 'clash:status'],
    ['answer', 'clash:status'], ['decide', 'status', 'theirs', '-']],
    stored: alice('Failed') },
  { name: 'a clash decided "Keep mine" goes out over the value it was decided over', steps: [
    ['other', alice('Failed'), '-'], ['status', 'Passed', 'clash:status'], ['send', 'clash:status'],
    ['answer', 'clash:status'], ['decide', 'status', 'mine', 'send:status,tester'], ['send', '-'], ['answer', '-']],
    stored: { status: 'Passed', notes: '', tester: ME } },
  { name: 'notes merged by hand go out as merged', steps: [
    ['other', alice('Not Started', 'alice note'), '-'], ['edit', 'notes', 'bruno note', 'clash:notes'],
    ['send', 'clash:notes'], ['answer', 'clash:notes'], ['decide', 'notes', 'merge', 'send:notes'], ['send', '-'], ['answer', '-']],
    stored: { status: 'Not Started', notes: 'alice note\nbruno note', tester: 'alice' } },
  { name: 'a value kept over one they changed again is a clash again', steps: [
    ['other', alice('Failed'), '-'], ['status', 'Passed', 'clash:status'], ['send', 'clash:status'], ['answer', 'clash:status'],
    ['other', alice('Blocked'), 'clash:status'], ['decide', 'status', 'mine', 'clash:status'], ['send', 'clash:status'],
    ['answer', 'clash:status'], ['decide', 'status', 'mine', 'send:status,tester'], ['send', '-'], ['answer', '-']],
    stored: { status: 'Passed', notes: '', tester: ME } },
  { name: 'a placeholder status from a note elsewhere is no choice', steps: [
    ['other', alice('Not Started', 'alice note'), '-'], ['status', 'Failed', 'send:status,tester'], ['send', 'send:status,tester'],
    ['answer', 'send:status,tester'], ['send', '-'], ['answer', '-']],
    stored: { status: 'Failed', notes: 'alice note', tester: ME } },
  { name: 'a note over no result goes out with the placeholder status and its writer', steps: [
    ['edit', 'notes', 'first note', 'send:notes'], ['send', '-'], ['answer', '-']],
    stored: { status: 'Not Started', notes: 'first note', tester: ME } },
  { name: 'a note sent over a real status chosen meanwhile keeps that status', steps: [
    ['edit', 'notes', 'bruno note', 'send:notes'], ['other', alice('Failed'), 'send:notes'], ['send', 'send:notes'],
    ['answer', 'send:notes'], ['send', '-'], ['answer', '-']],
    stored: { status: 'Failed', notes: 'bruno note', tester: 'alice' } },
];

function run([seq, me], { newRow, changeField, chooseStatus, hasSendable, outgoing, acknowledged, refused, decide,
                          keptEntry, keepRow, restoreKept, FIELDS }) {
  const tc = { id: '9.9', description: '', priority: '', details: '' };
  const server = { stored: null };
  const same = (a, b) => (a ?? null) === (b ?? null);
  const accepts = expected => expected === null ? server.stored === null
    : server.stored !== null && FIELDS.every(f => !(f in expected) || same(expected[f], server.stored[f]));
  const row = newRow(9, tc);
  let doc = {}, inFlight = null;
  const out = [];
  const reopened = () => {
    const fresh = newRow(9, tc);
    fresh.server = server.stored;
    if (server.stored) { fresh.base = { ...server.stored }; for (const f of FIELDS) fresh.value[f] = server.stored[f] ?? ''; }
    if (doc[row.key]) restoreKept(fresh, JSON.parse(JSON.stringify(doc[row.key])), server.stored);
    const parts = [];
    if (hasSendable(fresh)) parts.push('send:' + outgoing(fresh, me).sending.sort().join(','));
    if (fresh.conflicts.size) parts.push('clash:' + [...fresh.conflicts.keys()].sort().join(','));
    return parts.join(' ') || '-';
  };
  for (const step of seq.steps) {
    const [what, ...args] = step, want = args.pop();
    if (what === 'status') chooseStatus(row, args[0], me);
    else if (what === 'edit') changeField(row, args[0], args[1]);
    else if (what === 'other') server.stored = { ...args[0] };
    else if (what === 'decide') decide(row, args[0], args[1]);
    else if (what === 'send') {
      const { body, sending, expected } = outgoing(row, me);
      const ok = accepts(expected);
      if (ok) server.stored = { ...body };
      inFlight = { body, sending, ok, current: server.stored && { ...server.stored } };
    } else if (what === 'answer') {
      if (inFlight.ok) acknowledged(row, inFlight.body, inFlight.sending); else refused(row, inFlight.current);
      inFlight = null;
    }
    const entry = keptEntry(row);
    doc = keepRow(doc, row.key, entry, row.keptAs);
    row.keptAs = entry;
    out.push([what + (args.length ? ' ' + args.join(' ') : ''), reopened(), want]);
  }
  return { out, stored: server.stored, kept: doc };
}

test('every step of a save, a refusal and a decision leaves a kept copy that reopens as the tester left it', async () => {
  const page = await loaded;
  for (const seq of SEQUENCES) {
    const { out, stored, kept } = run([seq, ME], page);
    for (const [i, [step, got, want]] of out.entries()) assert.equal(got, want, `${seq.name}: closed after step ${i + 1} (${step})`);
    assert.deepEqual(stored, seq.stored, seq.name + ': stored');
    assert.deepEqual(kept, {}, seq.name + ': nothing is left in the kept copy');
  }
});

test('another tab\'s kept change is left to it, and an entry of an earlier page version still opens', async () => {
  const { keepRow, keptFromStorage } = await loaded;
  const got = (() => {
    const key = '1|1.1', entry = v => ({ fields: { notes: { value: v, expected: null } }, typed: false });
    let doc = keepRow({}, key, entry('a'), null);              // tab A types
    const afterB = JSON.stringify(keepRow(JSON.parse(JSON.stringify(doc)), key, null, null));   // tab B has nothing of its own
    const bSaw = entry('a');                                  // tab B restored A's change...
    doc = keepRow(doc, key, entry('ab'), entry('a'));         // ...A types on...
    doc = keepRow(doc, key, null, bSaw);                      // ...and B's save of 'a' is acknowledged
    const afterAck = doc[key] && doc[key].fields.notes.value;
    const old = keptFromStorage({ mine: { notes: 'x' }, base: { status: 'Passed', notes: null, tester: 'ann' }, typed: true });
    const older = keptFromStorage({ status: 'Failed', notes: 'y', tester: 'ann' });
    return { afterB, afterAck, old, older: Object.keys(older.fields) };
  })();
  assert.equal(got.afterB, JSON.stringify({ '1|1.1': { fields: { notes: { value: 'a', expected: null } }, typed: false } }));
  assert.equal(got.afterAck, 'ab');
  assert.deepEqual(got.old, { fields: { notes: { value: 'x', expected: null } }, typed: true });
  assert.deepEqual(got.older, ['status', 'notes', 'tester']);
});
