// The widget while the first start downloads the models: its progress overlay hides what lies
// under it (the share and settings buttons), on a screen that draws no backdrop blur.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { geometry, isMapped as mapped, startQuorin, until } from '../driver/index.js';
import { pixels } from '../driver/screen.js';

const WHITE = 'ffffff';

// A model hub that answers every file with a large body, one byte every half second: the
// download stays under way for as long as the test looks.
async function slowHub() {
  const sockets = new Set();
  const timers = new Set();
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': 50_000_000 });
    const timer = setInterval(() => res.write('x'), 500);
    timers.add(timer);
    res.on('close', () => {
      clearInterval(timer);
      timers.delete(timer);
    });
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => {
      for (const timer of timers) clearInterval(timer);
      for (const socket of sockets) socket.destroy();
      server.close(resolve);
    }),
  };
}

describe('the widget while the models download', () => {
  let hub;
  let q;
  let widget;
  before(async () => {
    hub = await slowHub();
    q = await startQuorin({ env: { QUOR_MODEL_HUB_URL: hub.url } });
    const found = q.xWindows().filter((w) => w.name === 'Quorin');
    assert.equal(found.length, 1, 'one widget window');
    widget = found[0].id;
    assert.ok(await until(() => mapped(widget), 10000), 'the widget is shown');
  });
  after(async () => {
    await q?.stop();
    await hub?.close();
  });

  test('the progress overlay hides the buttons under it', async () => {
    assert.ok(
      await until(() => q.script('widget', "return document.querySelector('.model-overlay .ring-progress') !== null;"), 20000),
      'the overlay shows the download');
    // Inside each button: a point of its face beside the icon, and a 4 × 4 grid over its icon.
    const inside = await q.script('widget', `
      return [...document.querySelectorAll('.action-row .action-button')].flatMap((button) => {
        const b = button.getBoundingClientRect();
        const i = button.querySelector('i').getBoundingClientRect();
        const grid = [0.2, 0.4, 0.6, 0.8].flatMap((fx) => [0.2, 0.4, 0.6, 0.8].map((fy) =>
          [i.left + fx * i.width, i.top + fy * i.height]));
        return [[b.left + 3, b.top + b.height / 2], ...grid];
      }).map(([x, y]) => [Math.round(x), Math.round(y)]);`);
    // Share and settings, and quit where no tray host runs (as here): 17 points a button.
    assert.ok(inside.length >= 2 * 17, `points inside the buttons: ${inside.length}`);
    const g = geometry(widget);
    const points = inside.map(([x, y]) => [g.x + x, g.y + y]);
    // The overlay fades in: wait for it to settle before judging. A button shows through where
    // its face or icon does; a lone point may fall on the overlay's own progress ring.
    const showing = (colours) => colours.filter((c) => c !== WHITE).length;
    let seen = [];
    await until(() => showing(seen = pixels(points)) <= 1);
    assert.ok(showing(seen) <= 1,
      `widget at ${JSON.stringify(g)}: ${seen.map((c, i) => `${inside[i]}: ${c}`).filter((t) => !t.endsWith(WHITE)).join(', ')}`);
  });
});
