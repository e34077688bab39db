// The API document, api/openapi.yaml, against the real server: each request
// of the table below goes to test_server, and its reply's status, headers and
// body must be what the document describes for that route, method and status.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const YAML = require('yaml');
const Ajv2020 = require('ajv/dist/2020');
const { startServer } = require('../browser/harness');

const ROOT = path.join(__dirname, '..', '..');
const doc = YAML.parse(fs.readFileSync(path.join(ROOT, 'api', 'openapi.yaml'), 'utf8'));

// The whole document is one schema resource, so that its "#/components/..."
// references resolve; its own top-level members are no schema keywords.
const ajv = new Ajv2020({ strict: true, allowUnionTypes: true, allErrors: true });
for (const key of Object.keys(doc)) ajv.addKeyword(key);
ajv.addSchema(doc, 'openapi');

const escape = segment => String(segment).replace(/~/g, '~0').replace(/\//g, '~1');
const pointerOf = segments => 'openapi#/' + segments.map(s => encodeURIComponent(escape(s))).join('/');

function at(segments) {
  return segments.reduce((node, key) => {
    assert.ok(node && key in node, 'the document has nothing at /' + segments.join('/'));
    return node[key];
  }, doc);
}

// The segments of what a node refers to, or of the node itself.
function follow(segments) {
  const node = at(segments);
  if (!node.$ref) return segments;
  return follow(node.$ref.replace(/^#\//, '').split('/').map(s => s.replace(/~1/g, '/').replace(/~0/g, '~')));
}

function validate(segments, value, what) {
  const check = ajv.getSchema(pointerOf(segments));
  assert.ok(check, 'no schema at /' + segments.join('/'));
  assert.ok(check(value), `${what} does not match /${segments.join('/')}: ${ajv.errorsText(check.errors)}\n` +
                          JSON.stringify(value).slice(0, 400));
}

// The fixed error texts a route's reply schema lists: every enum, const and
// pattern at or under an `error` member, references followed.
function fixedErrors(node, inError = false, seen = new Set(), found = { texts: [], patterns: [] }) {
  if (!node || typeof node !== 'object') return found;
  if (Array.isArray(node)) {
    node.forEach(n => fixedErrors(n, inError, seen, found));
    return found;
  }
  if (node.$ref) {
    const key = node.$ref + inError;
    if (!seen.has(key)) {
      seen.add(key);
      fixedErrors(at(follow(node.$ref.slice(2).split('/'))), inError, seen, found);
    }
    return found;
  }
  if (inError && typeof node.const === 'string') found.texts.push(node.const);
  if (inError && node.enum) found.texts.push(...node.enum);
  if (inError && node.pattern) found.patterns.push(new RegExp(node.pattern));
  for (const [key, value] of Object.entries(node))
    if (key === 'properties') Object.entries(value).forEach(([name, v]) => fixedErrors(v, inError || name === 'error', seen, found));
    else fixedErrors(value, inError, seen, found);
  return found;
}

// The path template of the document that a request path falls under.
function templateOf(requestPath) {
  const bare = requestPath.split('?')[0];
  return Object.keys(doc.paths).find(t => new RegExp('^' + t.replace(/\{[^}]+\}/g, '.+') + '$').test(bare));
}

// Where the document describes the reply to a request: the operation's
// response for that status, or the shared reply to a request no operation takes.
function replySegments(c, status) {
  if (c.component) return ['components', 'responses', c.component];
  const template = templateOf(c.path);
  if (!template) return ['components', 'responses', 'NotFound'];
  const method = c.method.toLowerCase();
  if (!doc.paths[template][method]) return ['components', 'responses', 'MethodNotAllowed'];
  return follow(['paths', template, method, 'responses', String(status)]);
}

function checkAgainstDocument(c, reply) {
  const segments = replySegments(c, reply.status);
  const described = at(segments);
  for (const name of Object.keys(described.headers || {})) {
    const headerSegments = follow([...segments, 'headers', name]);
    const value = reply.headers[name.toLowerCase()];
    if (at(headerSegments).required) assert.ok(value !== undefined, 'no ' + name + ' header');
    if (value !== undefined) validate([...headerSegments, 'schema'], value, name);
  }
  const type = reply.headers['content-type'];
  if (c.method === 'HEAD') {
    assert.strictEqual(reply.body.length, 0, 'a HEAD reply has no body');
    return;
  }
  if (!described.content) {
    assert.strictEqual(reply.body.length, 0, 'the document describes no body');
    return;
  }
  assert.ok(type in described.content, `content type ${type} is not one of ${Object.keys(described.content)}`);
  const schema = [...segments, 'content', type, 'schema'];
  if (type === 'application/json') validate(schema, JSON.parse(reply.body), 'reply');
  else if (type.startsWith('text/')) validate(schema, reply.body.toString('utf8'), 'reply');
  return schema;
}

function send(port, { method, path: target, headers = {}, body }) {
  const data = body === undefined ? undefined : Buffer.from(body);
  return new Promise((resolve, reject) => {
    const request = http.request({
      host: '127.0.0.1', port, method, path: target, agent: false,
      headers: { ...(data ? { 'Content-Length': data.length } : {}), ...headers },
    }, res => {
      const chunks = [];
      res.on('data', chunk => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    request.on('error', reject);
    request.end(data);
  });
}

const jsonBody = value => ({ headers: { 'Content-Type': 'application/json' },
                             body: typeof value === 'string' ? value : JSON.stringify(value) });

function form(parts) {
  const boundary = 'meshval-api-test';
  const pieces = parts.map(p => Buffer.concat([
    Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="${p.name}"` +
                (p.filename === undefined ? '' : `; filename="${p.filename}"`) +
                `\r\nContent-Type: application/octet-stream\r\n\r\n`),
    Buffer.from(p.content), Buffer.from('\r\n')]));
  return { headers: { 'Content-Type': 'multipart/form-data; boundary=' + boundary },
           body: Buffer.concat([...pieces, Buffer.from(`--${boundary}--\r\n`)]) };
}

// Requests with a JSON body: `body` is the object, or a function of the fixture.
const post = (route, body, expect) => ({ method: 'POST', path: route, json: body, ...expect });
const get = (route, expect) => ({ method: 'GET', path: route, ...expect });
const head = (route, expect) => ({ method: 'HEAD', path: route, ...expect });
const upload = (parts, expect) => ({ method: 'POST', path: '/api/upload-db', form: parts, ...expect });
const importing = (parts, expect) => ({ method: 'POST', path: '/api/import-results', form: parts, ...expect });
// A rig's file: a person's case, a new one, one named twice and one that names none.
const RIG_XML = '<?xml version="1.0"?>\n<testsuites><testsuite name="rig" hostname="rig-7">\n' +
  '<testcase name="1.0 boot"><failure message="no beacon"/></testcase>\n<testcase name="1.1 bring-up"/>\n' +
  '<testcase name="1.2 first"/>\n<testcase name="[1.2] rerun"/>\n<testcase name="roaming after reboot"/>\n' +
  '</testsuite></testsuites>\n';
const rigFile = (content = RIG_XML, filename = 'rig.xml') => ({ name: 'file', filename, content });
const field = (name, content) => ({ name, content });

const CHANGED = 'Changed by someone else since you last saw it';
const SAVED_BY = 'saved_by must be text of at most 200 characters';
const SIGN_OFF = 'signed_by must be text of at most 200 characters, and note text of at most 2000';
const HISTORY_QUERY = "stage_id and test_id go together, before and after are entries' ids, and limit a whole number from 0 to 500";
const ok = { status: 200, success: true };
const fails = error => ({ status: 200, success: false, error });
// Failures whose text is the database engine's or the file system's own.
const passedOn = { status: 200, success: false };
const save = (f, fields) => ({ db_path: f.db, stage_id: 1, test_id: '1.1', status: 'Passed', ...fields });
const STORED = { status: 'Passed', notes: 'first boot', tester: 'rig-7' };

const cases = [
  get('/', { status: 200 }),
  head('/', { status: 200 }),
  get('/api/test-structure', { status: 200 }),
  head('/api/test-structure', { status: 200 }),
  { ...get('/api/test-structure', { status: 400 }), body: 'x' },

  post('/api/create-session', { project_name: 'Mesh 4.2 RC1', tester_name: 'rig-7' }, ok),
  post('/api/create-session', {}, ok),
  post('/api/create-session', { project_name: null }, ok),
  post('/api/create-session', { project_name: ['an', 'array'] }, { status: 500 }),

  post('/api/save-test', f => save(f, { test_id: '1.2', notes: 'ok', tester: 'rig-7' }), ok),
  post('/api/save-test', f => save(f, { stage_id: '2', test_id: '2.1', notes: null }), ok),
  post('/api/save-test', {}, fails('Missing required fields')),
  post('/api/save-test', f => save(f, { stage_id: 0 }), fails('Missing required fields')),
  post('/api/save-test', f => save(f, { status: '' }), fails('Missing required fields')),
  post('/api/save-test', f => save(f, { test_id: null }), fails('Missing required fields')),
  post('/api/save-test', f => save(f, { db_path: '/etc/passwd' }), fails('Invalid database path')),
  post('/api/save-test', f => save(f, { db_path: 'mesh_test.db' }), fails('Invalid database path')),
  post('/api/save-test', f => save(f, { db_path: path.join(f.tmpdir, 'mesh_test_none.db') }),
       fails('Invalid database path')),
  post('/api/save-test', f => save(f, { notes: ['a'] }), fails("Field 'notes' is an array, which cannot be stored")),
  post('/api/save-test', f => save(f, { db_path: f.reportPath }), passedOn),
  post('/api/save-test', f => JSON.stringify(save(f, { stage_id: 1 })).replace('"stage_id":1', '"stage_id":99999999999999999999'),
       fails("Field 'stage_id' holds a whole number outside the 64-bit range")),
  post('/api/save-test', '[1]', { status: 400 }),
  post('/api/save-test', '{"db_path":', { status: 400 }),
  { ...post('/api/save-test', {}, { status: 415 }), headers: { 'Content-Type': 'text/plain' } },
  post('/api/save-test', f => save(f, { notes: 'x'.repeat(4 << 20) }), { status: 413 }),
  get('/api/save-test', { status: 405 }),

  // `expected`: each case first records its own test case (setup), then saves with `expected`.
  ...[
    { test_id: '3.1', expected: null, expect: ok },
    { test_id: '3.2', setup: true, expected: null, expect: fails(CHANGED) },
    { test_id: '3.3', setup: true, expected: { status: 'Passed', tester: 'rig-7' }, expect: ok },
    { test_id: '3.4', setup: true, expected: { status: 'Failed' }, expect: fails(CHANGED) },
    { test_id: '3.5', setup: true, expected: { notes: null }, expect: fails(CHANGED) },
    { test_id: '3.6', expected: { status: 'Passed' }, expect: fails(CHANGED) },
    { test_id: '3.7', expected: 'Passed', expect: fails('Invalid expected result') },
    { test_id: '3.8', expected: [], expect: fails('Invalid expected result') },
    { test_id: '3.9', expected: { status: 1 }, expect: fails('Invalid expected result') },
  ].map(e => ({
    ...post('/api/save-test', f => save(f, { stage_id: 3, test_id: e.test_id, status: 'Blocked', expected: e.expected }), e.expect),
    setup: e.setup && (f => f.save(save(f, { stage_id: 3, test_id: e.test_id, ...STORED }))),
    check: e.expect.error === CHANGED && (async (reply, f) => {
      const now = (await f.load()).test_results['3']?.[e.test_id] ?? null;
      assert.deepStrictEqual(reply.current, now, 'current is the stored result');
      assert.notStrictEqual(now?.status, 'Blocked', 'a refused save stores nothing');
    }),
  })),

  post('/api/save-test', f => save(f, { test_id: '1.3', saved_by: 'Bruno' }), ok),
  post('/api/save-test', f => save(f, { test_id: '1.3', saved_by: 7 }), fails(SAVED_BY)),
  post('/api/save-test', f => save(f, { test_id: '1.3', saved_by: 'x'.repeat(201) }), fails(SAVED_BY)),

  post('/api/history', f => ({ db_path: f.db }), { ...ok, check: reply => {
    const ids = reply.entries.map(e => e.id);
    assert.deepStrictEqual(ids, [...ids].sort((a, b) => b - a), 'newest first');
    assert.strictEqual(reply.entries.at(-1).kind, 'create');
    assert.strictEqual(reply.entries.find(e => e.test_id === '1.3').saved_by, 'Bruno');
    assert.strictEqual(reply.last_saved['1']['1.1'].saved_by, 'rig-7');
  } }),
  post('/api/history', f => ({ db_path: f.db, stage_id: '1', test_id: '1.1', limit: 1 }), { ...ok, check: reply => {
    assert.deepStrictEqual(reply.entries.map(e => [e.stage_id, e.test_id, e.new.notes]), [[1, '1.1', 'first boot']]);
    assert.strictEqual(reply.more, false);
  } }),
  post('/api/history', f => ({ db_path: f.db, after: f.firstSave, limit: 0 }), { ...ok, check: reply => {
    assert.deepStrictEqual(reply.entries, []);
    assert.strictEqual(reply.more, true);
    assert.ok(!('1.1' in reply.last_saved['1']), 'the case saved before entry 2 is left out');
    assert.strictEqual(reply.last_saved['1']['1.3'].saved_by, 'Bruno');
  } }),
  post('/api/history', f => ({ db_path: f.db, test_id: '1.1' }), fails(HISTORY_QUERY)),
  post('/api/history', f => ({ db_path: f.db, limit: 501 }), fails(HISTORY_QUERY)),
  post('/api/history', f => ({ db_path: f.db, before: 'last' }), fails(HISTORY_QUERY)),
  post('/api/history', f => ({ db_path: f.db, stage_id: [1], test_id: '1.1' }),
       fails("Field 'stage_id' is an array, which cannot be stored")),
  post('/api/history', f => ({ db_path: path.join(f.tmpdir, '.meshval-history.db') }), fails('Invalid database path')),
  post('/api/history', {}, fails('Invalid database path')),

  post('/api/sign-off', f => ({ db_path: f.db, signed_by: 'Dana', note: 'RC1' }), { ...ok, check: reply => {
    assert.strictEqual(reply.sign_off.signed_by, 'Dana');
    assert.ok(reply.sign_off.counts.Passed >= 1);
  } }),
  post('/api/sign-off', f => ({ db_path: f.db }), fails('Missing required fields')),
  post('/api/sign-off', f => ({ db_path: f.db, signed_by: 7 }), fails(SIGN_OFF)),
  post('/api/sign-off', f => ({ db_path: f.db, signed_by: 'Dana', note: 'x'.repeat(2001) }), fails(SIGN_OFF)),
  post('/api/sign-off', { signed_by: 'Dana' }, fails('Invalid database path')),
  post('/api/sign-off', f => ({ db_path: f.reportPath, signed_by: 'Dana' }), passedOn),
  post('/api/sign-offs', f => ({ db_path: f.db }), { ...ok, check: reply => {
    assert.strictEqual(reply.sign_offs[0].note, 'RC1');
    assert.strictEqual(reply.sign_offs[0].results_digest, reply.results_digest);
    assert.deepStrictEqual([reply.changed, reply.changed_since], [false, []]);
  } }),
  post('/api/sign-offs', {}, fails('Invalid database path')),
  post('/api/sign-offs', f => ({ db_path: f.reportPath }), passedOn),
  get('/api/history-check', { ...ok, check: reply => assert.strictEqual(reply.intact, true) }),
  head('/api/history-check', { status: 200 }),
  post('/api/history-check', {}, { status: 405 }),

  post('/api/load-results', f => ({ db_path: f.db }), { ...ok, check: (reply, f) => {
    assert.strictEqual(reply.test_results['1']['1.1'].notes, 'first boot');
  } }),
  post('/api/load-results', {}, fails('Invalid database path')),
  post('/api/load-results', { db_path: 7 }, fails('Invalid database path')),
  post('/api/load-results', f => ({ db_path: f.tmpdir + '/../' + path.basename(f.tmpdir) + '/sub/x.db' }),
       fails('Invalid database path')),
  post('/api/load-results', f => ({ db_path: f.reportPath }), passedOn),
  post('/api/load-results', 'null', { status: 400 }),

  post('/api/export-report', f => ({ db_path: f.db }), ok),
  post('/api/export-report', f => ({ db_path: f.db, format: 'csv' }), ok),
  post('/api/export-report', f => ({ db_path: f.db, format: 'x/report' }), fails('Invalid report format')),
  post('/api/export-report', { format: 'csv' }, fails('Invalid database path')),
  post('/api/export-report', f => ({ db_path: f.reportPath }), passedOn),

  post('/api/export-junit', f => ({ db_path: f.db }), { ...ok, check: reply => {
    assert.match(reply.report_path, /^mesh_junit_[0-9]{14}\.xml$/);
  } }),
  post('/api/export-junit', {}, fails('Invalid database path')),
  post('/api/export-junit', f => ({ db_path: path.join(f.tmpdir, 'mesh_test_none.db') }), fails('Invalid database path')),
  post('/api/export-junit', f => ({ db_path: f.reportPath }), passedOn),
  post('/api/export-junit', '[]', { status: 400 }),
  get('/api/export-junit', { status: 405 }),

  importing(f => [rigFile(), field('db_path', f.importDb), field('saved_by', 'ci-runner')], { ...ok, check: reply => {
    assert.deepStrictEqual(reply.counts, { recorded: 2, kept: 1, unchanged: 0, without_result: 0, unmatched: 1, duplicates: 1 });
    assert.strictEqual(reply.kept[0].current.tester, 'Bruno');
    assert.strictEqual(reply.unmatched[0].name, 'roaming after reboot');
  } }),
  importing(f => [rigFile(f.junitBytes, f.junit), field('db_path', f.db), field('replace_recorded', 'false')],
            { ...ok, check: reply => {
    assert.strictEqual(reply.counts.unchanged, 1);
    assert.strictEqual(reply.counts.without_result, 71);
  } }),
  importing(f => [rigFile(), field('db_path', f.importDb), field('replace_recorded', 'true')], ok),
  importing(() => [rigFile()], fails('Missing required fields')),
  importing(f => [field('db_path', f.importDb)], fails('No file part')),
  importing(f => [rigFile(RIG_XML, ''), field('db_path', f.importDb)], fails('No selected file')),
  importing(() => [rigFile(), field('db_path', '/etc/passwd')], fails('Invalid database path')),
  importing(f => [rigFile(), field('db_path', f.importDb), field('saved_by', 'a'.repeat(201))], fails(SAVED_BY)),
  importing(f => [rigFile(), field('db_path', f.importDb), field('replace_recorded', 'yes')],
            fails('replace_recorded must be "true" or "false"')),
  importing(f => [rigFile(), field('db_path', f.importDb), ...Array.from({ length: 16 }, (_, i) => field('x' + i, 'x'))],
            fails('The form has more than 16 text fields, or one longer than 4096 bytes')),
  importing(f => [rigFile(''), field('db_path', f.importDb)], fails('The JUnit file is empty')),
  importing(f => [rigFile('Build 42 passed'), field('db_path', f.importDb)],
            fails('The JUnit file is not well-formed XML: syntax error (line 1, column 1)')),
  importing(f => [rigFile('<!DOCTYPE t [<!ENTITY x SYSTEM "file:///etc/passwd">]><testsuites/>'), field('db_path', f.importDb)],
            fails('The JUnit file has a document type declaration, which is refused: no DTD or entity declaration is read (line 1, column 13)')),
  importing(f => [rigFile('<html/>'), field('db_path', f.importDb)],
            fails('The file is XML but no JUnit file: its root element is html, not testsuites or testsuite')),
  post('/api/import-results', f => ({ db_path: f.importDb }), fails('No file part')),
  { method: 'POST', path: '/api/import-results', headers: { 'Content-Type': 'multipart/form-data; boundary=x' },
    body: 'no form here', status: 400 },
  get('/api/import-results', { status: 405 }),

  get('/api/download-report/REPORT_TXT', { status: 200 }),
  get('/api/download-report/JUNIT', { status: 200 }),
  get('/api/download-report/REPORT_CSV', { status: 200 }),
  get('/api/download-report/a/b/REPORT_TXT', { status: 200 }),
  get('/api/download-report/COPY', { status: 200 }),
  head('/api/download-report/REPORT_CSV', { status: 200 }),
  get('/api/download-report/mesh_report_none.txt', { status: 404 }),
  get('/api/download-report/', { status: 404 }),
  post('/api/download-report/REPORT_TXT', {}, { status: 405 }),

  post('/api/save-db', f => ({ db_path: f.db }), ok),
  post('/api/save-db', {}, fails('Invalid database path')),
  post('/api/save-db', f => ({ db_path: path.join(f.tmpdir, 'mesh_test_none.db') }), fails('Invalid database path')),
  post('/api/save-db', f => ({ db_path: f.reportPath }), passedOn),

  upload(f => [{ name: 'file', filename: 'campaign.db', content: f.copyBytes }], ok),
  upload(f => [{ name: 'other', filename: 'campaign.db', content: f.copyBytes }], fails('No file part')),
  upload(f => [{ name: 'file', filename: '', content: f.copyBytes }], fails('No selected file')),
  upload(() => [{ name: 'file', filename: 'empty.db', content: '' }], fails('Invalid database file format')),
  upload(() => [{ name: 'file', filename: 'notes.txt', content: 'not a database' }], passedOn),
  post('/api/upload-db', {}, fails('No file part')),
  { method: 'POST', path: '/api/upload-db', headers: { 'Content-Type': 'multipart/form-data; boundary=x' },
    body: 'no form here', status: 400 },

  get('/api/sessions', { ...ok, check: (reply, f) => {
    const mine = reply.sessions.find(s => s.db_path === f.db);
    assert.ok(mine, 'the fixture session is listed');
    assert.strictEqual(mine.file, path.basename(f.db));
    assert.strictEqual(mine.project_name, 'Fixture');
    assert.ok(mine.counts.Passed >= 1);
    const times = reply.sessions.map(s => s.modified);
    assert.deepStrictEqual(times, [...times].sort().reverse(), 'most recently changed first');
  } }),
  post('/api/set-aside', f => ({ db_path: f.db, set_aside: true }), ok),
  post('/api/set-aside', f => ({ db_path: f.db, set_aside: false }), ok),
  post('/api/set-aside', f => ({ db_path: f.db, set_aside: 'yes' }), fails('set_aside must be true or false')),
  post('/api/set-aside', { set_aside: true }, fails('Invalid database path')),
  head('/api/sessions', { status: 200 }),
  post('/api/sessions', {}, { status: 405 }),

  get('/api/nope', { status: 404 }),
  get('/api/test-structure/', { status: 404 }),
  post('/', {}, { status: 405 }),
  { method: 'DELETE', path: '/api/create-session', status: 405 },
  get('/' + 'x'.repeat(9000), { status: 414, component: 'TargetTooLong' }),
  // A name the server does not answer to, before any route.
  { ...get('/', { status: 421, component: 'Misdirected' }), headers: { Host: 'evil.example' } },
  { ...get('/api/sessions', { status: 421, component: 'Misdirected', success: false }), headers: { Host: 'evil.example:8755' } },
  { ...post('/api/save-test', f => save(f), { status: 421, component: 'Misdirected', success: false }),
    headers: { Host: '127.0.0.1.evil.example' } },
];

// File names that the fixture makes, in request paths.
const named = (f, target) => target.replace('REPORT_TXT', f.reportTxt).replace('REPORT_CSV', f.reportCsv)
                                   .replace('COPY', f.copy).replace('JUNIT', f.junit);

function request(f, c) {
  if (c.form) return { ...c, ...form(c.form(f)) };
  const target = named(f, c.path);
  if (c.json === undefined) return { ...c, path: target };
  const body = typeof c.json === 'function' ? c.json(f) : c.json;
  return { ...c, path: target, ...jsonBody(body), headers: { ...jsonBody(body).headers, ...c.headers } };
}

const f = {};
test.before(async () => {
  const server = await startServer();
  Object.assign(f, { server, tmpdir: fs.realpathSync(server.tmpdir) });
  const api = async (route, body) => JSON.parse((await send(server.port, { method: 'POST', path: route, ...jsonBody(body) })).body);
  f.save = body => api('/api/save-test', body);
  f.db = (await api('/api/create-session', { project_name: 'Fixture', tester_name: 'rig-7' })).db_path;
  f.load = () => api('/api/load-results', { db_path: f.db });
  await f.save(save(f, { ...STORED, saved_by: 'rig-7' }));
  f.firstSave = (await api('/api/history', { db_path: f.db, limit: 1 })).entries[0].id;
  f.reportTxt = (await api('/api/export-report', { db_path: f.db })).report_path;
  f.reportCsv = (await api('/api/export-report', { db_path: f.db, format: 'csv' })).report_path;
  f.reportPath = path.join(f.tmpdir, f.reportTxt);
  f.junit = (await api('/api/export-junit', { db_path: f.db })).report_path;
  f.junitBytes = fs.readFileSync(path.join(f.tmpdir, f.junit));
  f.importDb = (await api('/api/create-session', { project_name: 'Imports', tester_name: 'Bruno' })).db_path;
  await f.save({ db_path: f.importDb, stage_id: 1, test_id: '1.0', status: 'Passed', notes: 'checked by hand', tester: 'Bruno' });
  f.copy = (await api('/api/save-db', { db_path: f.db })).download_path;
  f.copyBytes = fs.readFileSync(path.join(f.tmpdir, f.copy));
});
test.after(() => f.server && f.server.stop());

// Names for the labels, in place of the fixture's files.
const placeholders = { db: 'DB', tmpdir: 'TMP', reportPath: 'TMP/REPORT_TXT', copyBytes: 'COPY_BYTES', firstSave: 'ID',
                       importDb: 'IMPORT_DB', junit: 'JUNIT', junitBytes: 'JUNIT_BYTES' };
function label(c) {
  const shorten = text => text.length > 90 ? text.slice(0, 90) + '...' : text;
  const body = c.json === undefined ? (c.form ? JSON.stringify(c.form(placeholders).map(p => [p.name, p.filename]))
                                              : c.body)
                                    : typeof c.json === 'function' ? c.json(placeholders) : c.json;
  const shown = body === undefined ? '' : ' ' + shorten(typeof body === 'string' ? body : JSON.stringify(body));
  return `${c.method} ${shorten(c.path)}${shown} -> ${c.status}` + (c.error ? ` "${c.error}"` : c.success === false ? ' (message passed on)' : '');
}

for (const c of cases) {
  test(label(c), async () => {
    if (c.setup) await c.setup(f);
    const sent = request(f, c);
    const reply = await send(f.server.port, sent);
    assert.strictEqual(reply.status, c.status, reply.body.toString().slice(0, 300));
    const bodySchema = checkAgainstDocument(c, reply);
    if (c.success === undefined) return;
    const envelope = JSON.parse(reply.body);
    assert.strictEqual(envelope.success, c.success, JSON.stringify(envelope));
    if (c.error !== undefined) {
      assert.strictEqual(envelope.error, c.error);
      const listed = fixedErrors(at(bodySchema));
      assert.ok(listed.texts.includes(c.error) || listed.patterns.some(p => p.test(c.error)),
                'the document lists no such error for this route');
    }
    // What the server took, the document must describe as a valid request.
    const template = templateOf(c.path);
    const requestContent = (doc.paths[template][c.method.toLowerCase()].requestBody || {}).content;
    if (c.success && requestContent && requestContent['application/json'])
      validate(['paths', template, c.method.toLowerCase(), 'requestBody', 'content', 'application/json', 'schema'],
               JSON.parse(sent.body), 'request');
    if (c.check) await c.check(envelope, f);
  });
}

// The routes as server/routes.cpp registers them; a prefix route ends in "/".
function routeTable() {
  const source = fs.readFileSync(path.join(ROOT, 'server', 'routes.cpp'), 'utf8');
  return [...source.matchAll(/\{"(GET|POST)", "([^"]+)", (true|false),/g)]
    .map(([, method, route, prefix]) => ({ method: method.toLowerCase(), route, prefix: prefix === 'true' }));
}
const documents = r => doc.paths[Object.keys(doc.paths).find(t => r.prefix ? t.startsWith(r.route + '{') : t === r.route)];
const operations = () => Object.entries(doc.paths).flatMap(([t, item]) =>
  ['get', 'head', 'post', 'put', 'delete', 'patch'].filter(m => item[m]).map(m => m + ' ' + t));

test('every route of the route table is in the document, with its method', () => {
  const table = routeTable();
  assert.ok(table.length >= 9, 'the route table was read');
  for (const r of table) assert.ok((documents(r) || {})[r.method], `${r.method} ${r.route} is not documented`);
});

test('every path of the document is in the route table', () => {
  const table = routeTable();
  for (const op of operations()) {
    const [method, template] = op.split(' ');
    const known = table.some(r => documents(r) === doc.paths[template] && (r.method === method || (method === 'head' && r.method === 'get')));
    assert.ok(known, op + ' is not in server/routes.cpp');
  }
});

test('every operation of the document is asked by some request above', () => {
  const asked = new Set(cases.map(c => c.method.toLowerCase() + ' ' + templateOf(c.path)));
  assert.deepStrictEqual(operations().filter(op => !asked.has(op)), []);
});

test("the document's examples match their schemas", () => {
  // Each media type of a request body or a response, as segments of the document.
  const mediaOf = segments => Object.keys(at(follow(segments)).content || {})
    .map(type => [...follow(segments), 'content', type]);
  let count = 0;
  for (const op of operations()) {
    const [method, template] = op.split(' ');
    const operation = ['paths', template, method];
    const places = [...(at(operation).requestBody ? [[...operation, 'requestBody']] : []),
                    ...Object.keys(at(operation).responses).map(status => [...operation, 'responses', status])];
    for (const media of places.flatMap(mediaOf))
      for (const [name, example] of Object.entries(at(media).examples || {})) {
        validate([...media, 'schema'], example.value, `example ${name} of ${op}`);
        count += 1;
      }
  }
  assert.ok(count > 10, 'examples were found');
});
