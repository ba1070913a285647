// The driver itself: a page that stops answering fails the call within its deadline with a
// message that names the call, and a start that fails leaves no process behind.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { commandLine, descendants, startQuorin } from '../driver/index.js';

// The processes this test process has started, with their command lines.
const children = () => descendants(process.pid).map((pid) => ({ pid, cmdline: commandLine(pid) }));

describe('driver deadlines', () => {
  test('a page script that never resolves fails within the deadline, naming the call', async () => {
    const q = await startQuorin();
    try {
      await assert.rejects(
        q.scriptWithin(2000, 'widget', 'return new Promise(() => {});'),
        (err) => {
          assert.match(err.message, /script "return new Promise\(\(\) => \{\}\);" \(window widget\): no answer within 2000 ms/);
          assert.match(err.message, /last lines of Quorin\.log:/);
          return true;
        });
    } finally {
      await q.stop();
    }
    assert.deepEqual(children().filter((c) => /WebKitWebDriver|quorin|WebKitWebProcess/.test(c.cmdline)), []);
  });

  test('a start that fails leaves no process behind', async () => {
    await assert.rejects(startQuorin({ binary: '/bin/false', sessionMs: 5000 }), /starting the session: no answer within 5000 ms/);
    assert.deepEqual(children().filter((c) => /WebKitWebDriver/.test(c.cmdline)), []);
  });
});
