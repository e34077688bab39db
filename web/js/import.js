// Importing a rig's JUnit XML file into the session, from the session's
// tools: the file goes to the server as a form, the rows then take the
// session's results as a read of them does, and the panel says what the
// import did with every testcase, each case a link to its row.
import { $, el, baseName, shown, busy, call } from './base.js';
import { app, onCampaignChange } from './model.js';
import { applyResults, markLive } from './live.js';
import { revealRow } from './navigation.js';
import { notify } from './page.js';

// A case of the reply as a link to its row.
function importedCaseLink(item) {
  const a = el('a', '', item.test_id);
  a.href = '#tc-' + item.stage_id + '-' + item.test_id;
  a.dataset.importRow = item.stage_id + '|' + item.test_id;
  return a;
}
const testcaseLabel = t => '“' + t.name + '” (line ' + t.line + ')';

function listSection(title, items, line) {
  if (!items.length) return [];
  const list = el('ul');
  for (const item of items) { const li = el('li'); li.append(...line(item)); list.append(li); }
  return [el('h3', '', title + ' (' + items.length + ')'), list];
}

function drawImportSummary(fileName, reply) {
  const c = reply.counts;
  const box = $('import-summary');
  box.textContent = '';
  box.append(el('p', '', baseName(fileName) + ': ' + c.recorded + ' recorded, ' + c.kept + ' kept as recorded by a person, ' +
                        c.unchanged + ' unchanged, ' + c.unmatched + ' unmatched' +
                        (c.without_result ? ', ' + c.without_result + ' without a result' : '') + '.'));
  box.append(
    ...listSection('Recorded', reply.recorded, r => [importedCaseLink(r), ' ' + r.status + ' from ' + testcaseLabel(r.testcase)]),
    ...listSection('Kept: a person recorded these differently', reply.kept, r => [
      importedCaseLink(r), ' stays ' + shown(r.current.status) + (r.current.tester ? ' (' + r.current.tester + ')' : '') +
      '; the file says ' + r.in_file.status]),
    ...listSection('Unmatched testcases: no case of the campaign', reply.unmatched, t => [testcaseLabel(t) + ': ' + t.reason]),
    ...listSection('Named more than once: the last counted', reply.duplicates, d => [
      importedCaseLink(d), ' by ' + d.testcases.map(testcaseLabel).join(', ')]));
}

// The session's results, read again into the rows.
async function readImportedResults(gen) {
  const started = performance.now();
  const reply = await call('/api/load-results', { db_path: app.dbPath });
  if (gen !== app.gen) return;
  applyResults(reply.test_results || {}, started);
  markLive();
}

$('import-button').addEventListener('click', e => {
  const file = $('import-file').files[0];
  if (!file) { notify('Choose a JUnit XML file first.', true); return; }
  busy(e.currentTarget, async () => {
    const form = new FormData();
    form.append('db_path', app.dbPath);
    if (app.me) form.append('saved_by', app.me);
    form.append('replace_recorded', $('import-replace').checked ? 'true' : 'false');
    form.append('file', file, file.name);
    const gen = app.gen;
    let reply;
    try { reply = await call('/api/import-results', form); } catch (err) {
      notify('Could not import ' + file.name + ': ' + err.message, true);
      return;
    }
    if (gen !== app.gen) return;
    drawImportSummary(file.name, reply);
    $('import-file').value = '';
    notify('Imported ' + file.name + ': ' + reply.counts.recorded + ' recorded.');
    try { await readImportedResults(gen); } catch { /* the next read of the session brings them */ }
  });
});
$('import-summary').addEventListener('click', e => {
  const a = e.target.closest('a[data-import-row]'); if (!a) return;
  const row = app.byKey.get(a.dataset.importRow); if (!row) return;
  e.preventDefault(); revealRow(row);
});
// Another session's import says nothing of this one.
let summaryFor = null;
onCampaignChange(() => {
  if (app.dbPath === summaryFor) return;
  summaryFor = app.dbPath;
  $('import-summary').textContent = '';
});
