// The rounded windows on a screen without a compositor (Xvfb with openbox): what lies behind
// shows around their outline, with no white box under the widget or the capsule.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { geometry, isMapped as mapped, LOOKUP_DEADLINE_MS, startQuorin, until, x11 } from '../driver/index.js';
import { backdrop, compositor, isShaped, pixels } from '../driver/screen.js';

// The root window's colour behind everything in these tests.
const DESKTOP = '2e8b57';
const WHITE = 'ffffff';
const BLACK = '000000';
const TITLES = { widget: 'Quorin', settings: 'settings', floating_ball: 'Recording' };

// Points of a window given relative to its top left corner (negative: from the right or the
// bottom edge), as points of the screen.
const onScreen = (g, points) => points.map(([dx, dy]) => [g.x + (dx < 0 ? g.w + dx : dx), g.y + (dy < 0 ? g.h + dy : dy)]);

// The colours at the points, once they are `expected` (a page draws a moment after its window
// maps), else as they were at the end.
async function settledColours(points, expected, ms = LOOKUP_DEADLINE_MS) {
  let seen = [];
  await until(() => {
    seen = pixels(points);
    return seen.every((c, i) => c === expected[i]);
  }, ms);
  return seen;
}

// A table of window points and the colour each must show.
async function expectColours(id, table) {
  const g = geometry(id);
  const seen = await settledColours(onScreen(g, table.map(([point]) => point)), table.map(([, colour]) => colour));
  assert.deepEqual(
    table.map(([point, , what], i) => `${what} ${point}: ${seen[i]}`),
    table.map(([point, colour, what]) => `${what} ${point}: ${colour}`),
    `window ${id} at ${JSON.stringify(g)}`);
}

// The widget is a white panel with 10 px rounded corners over its whole window.
const widgetTable = [
  [[1, 1], DESKTOP, 'top left corner'],
  [[-2, 1], DESKTOP, 'top right corner'],
  [[1, -2], DESKTOP, 'bottom left corner'],
  [[-2, -2], DESKTOP, 'bottom right corner'],
  [[1, 60], WHITE, 'left edge'],
  [[-2, 60], WHITE, 'right edge'],
  [[60, -2], WHITE, 'bottom edge'],
  [[10, 1], WHITE, 'top edge beside the corner'],
];

// The capsule is a black pill 30 px high across its 110 × 36 window.
const capsuleTable = [
  [[1, 1], DESKTOP, 'top left corner'],
  [[-2, -2], DESKTOP, 'bottom right corner'],
  [[55, 1], DESKTOP, 'above the pill'],
  [[55, -2], DESKTOP, 'below the pill'],
  [[3, 18], BLACK, 'left end'],
  [[-4, 18], BLACK, 'right end'],
  [[40, 5], BLACK, 'top of the pill'],
];

describe('rounded windows without a compositor', () => {
  let q;
  let desktop;
  const ids = {};
  before(async () => {
    desktop = await backdrop(DESKTOP);
    q = await startQuorin();
    for (const [label, title] of Object.entries(TITLES)) {
      const found = q.xWindows().filter((w) => w.name === title);
      assert.equal(found.length, 1, `one X window titled ${title}`);
      ids[label] = found[0].id;
    }
    assert.ok(await until(() => mapped(ids.widget)), 'the widget is shown');
  });
  after(async () => {
    await q?.stop();
    await desktop?.stop();
  });

  test('the widget shows the desktop around its rounded corners, also after a resize', async () => {
    await expectColours(ids.widget, widgetTable);
    x11('xdotool', 'windowsize', ids.widget, '250', '300');
    assert.ok(await until(() => geometry(ids.widget).w === 250 && geometry(ids.widget).h === 300));
    await expectColours(ids.widget, widgetTable);
  });

  test('the capsule shows as a black pill on the desktop', async () => {
    assert.deepEqual(await q.invoke('widget', 'show_window', { label: 'floating_ball' }), { ok: true, value: null });
    assert.ok(await until(() => mapped(ids.floating_ball)));
    x11('xdotool', 'windowmove', ids.floating_ball, '700', '600');
    assert.ok(await until(() => geometry(ids.floating_ball).x === 700));
    await expectColours(ids.floating_ball, capsuleTable);
  });

  test('a compositor arriving makes the windows transparent instead; when it leaves they are cut again', async () => {
    const manager = await compositor();
    try {
      assert.ok(await until(() => !isShaped(ids.widget) && !isShaped(ids.floating_ball)), 'no shape while composited');
      // The page's background is clear now: a compositor would show the desktop there. This
      // screen only has the server's own compositing, which leaves no white either.
      const corners = () => pixels(onScreen(geometry(ids.widget), [[1, 1], [-2, -2]]));
      assert.ok(await until(() => !corners().includes(WHITE)), `corners ${corners()}`);
    } finally {
      await manager.stop();
    }
    assert.ok(await until(() => isShaped(ids.widget) && isShaped(ids.floating_ball)), 'shaped again');
    await expectColours(ids.widget, widgetTable);
    await expectColours(ids.floating_ball, capsuleTable);
  });

  test('the settings window keeps its rectangle', async () => {
    await q.invoke('widget', 'show_window', { label: 'settings' });
    assert.ok(await until(() => mapped(ids.settings)));
    assert.equal(isShaped(ids.settings), false);
    await expectColours(ids.settings, [[[1, 1], WHITE, 'top left corner'], [[-2, -2], WHITE, 'bottom right corner']]);
    await q.invoke('settings', 'hide_window', { label: 'settings' });
  });
});
