// Drives the bridge as a desktop client does: requests go out with an
// "@extra" each, and every answer settles the request that carries its extra.
// Run: BRIDGE=/path/to/tdlib-stdio-bridge node --test tests/node/
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { test } from 'node:test';
import assert from 'node:assert/strict';

test('answers are matched to their requests by @extra', { timeout: 60_000 }, async () => {
  const bridge = spawn(process.env.BRIDGE, { stdio: ['pipe', 'pipe', 'inherit'] });
  const pending = new Map();
  let next = 0;
  const send = (request) =>
    new Promise((resolve) => {
      const extra = `r${++next}`;
      pending.set(extra, resolve);
      bridge.stdin.write(JSON.stringify({ ...request, '@extra': extra }) + '\n');
    });

  createInterface({ input: bridge.stdout }).on('line', (line) => {
    const message = JSON.parse(line);
    const resolve = pending.get(message['@extra']);
    if (resolve) {
      pending.delete(message['@extra']);
      resolve(message);
    }
    // Everything else is an update, e.g. updateAuthorizationState.
  });

  const [square, text, error] = await Promise.all([
    send({ '@type': 'testSquareInt', x: 7 }),
    send({ '@type': 'testCallString', x: 'héllo\nwörld' }),
    send({ '@type': 'noSuchRequest' }),
  ]);
  assert.deepEqual([square['@type'], square.value], ['testInt', 49]);
  assert.deepEqual([text['@type'], text.value], ['testString', 'héllo\nwörld']);
  assert.equal(error['@type'], 'error');
  assert.equal(error.code, 400);

  const exited = once(bridge, 'exit');
  bridge.stdin.write('__close__\n');
  const [code, signal] = await exited;
  assert.deepEqual({ code, signal }, { code: 0, signal: null });
  assert.equal(pending.size, 0);
});
