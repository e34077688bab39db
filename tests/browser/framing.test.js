// A page of another site cannot show the testers' page in a frame, where it
// could steer a tester's clicks onto its buttons: the browser refuses to
// render it there, and none of its script runs.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const h = require('./harness');

const env = h.setup();

// Another origin on this machine, whose one page frames the testers' page.
let framer;
before(async () => {
  framer = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>Another site</title><iframe id="victim" src="' + env.server.url + '"></iframe>');
  });
  await new Promise(resolve => framer.listen(0, '127.0.0.1', resolve));
});
after(() => new Promise(resolve => framer.close(resolve)));

test('a page of another origin that frames the testers\' page gets a refused frame', async () => {
  const context = await h.newContext(env);
  const page = await context.newPage();
  const answered = [];
  context.on('response', response => answered.push(response.url()));
  const framerUrl = 'http://127.0.0.1:' + framer.address().port + '/';
  await page.goto(framerUrl);
  await h.eventually(() => assert.ok(env.violations.some(v => /frame-ancestors 'none'/.test(v)), env.violations.join('\n')));

  // The server answered; the browser threw the answer away, so none of the page's script ran to ask for more.
  assert.deepEqual(answered, [framerUrl, env.server.url]);
  const frame = await (await page.locator('#victim').elementHandle()).contentFrame();
  assert.equal(await frame.locator('#loading, #start, #campaign').count(), 0, 'the page is not drawn in the frame');
  // The refusal is the one violation, and the other origin the one foreign request.
  assert.deepEqual(env.violations.splice(0).filter(v => !/frame-ancestors 'none'/.test(v)), []);
  assert.deepEqual(env.foreign.splice(0), [framerUrl]);
});
