// The settings window on a screen that a panel leaves 720 pixels high, as a 1366×768 laptop
// with a 48-pixel panel does: the window opens within what the panel leaves free, so its bottom
// is not under the panel.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { alive, geometry, startQuorin, until, x11 } from '../driver/index.js';
import { CHINESE, showSettings, waitFor } from '../driver/pages.js';

const FREE_HEIGHT = 720;

// The work area the window manager announces: [x, y, width, height].
const workArea = () => (x11('xprop', '-root', '_NET_WORKAREA').match(/= (.*)/)?.[1] ?? '').split(',').slice(0, 4).map(Number);

describe('the settings window above a panel', () => {
  let panel;
  let q;
  before(async () => {
    // A window that reserves the bottom of the screen, as a desktop panel does.
    panel = spawn('xterm', ['-T', 'quorin-test-panel', '-geometry', '20x2+0+0'], { stdio: 'ignore' });
    let id;
    await waitFor(() => {
      try {
        id = x11('xdotool', 'search', '--name', '^quorin-test-panel$').trim().split('\n')[0];
      } catch {
        id = undefined;
      }
      return Boolean(id);
    }, 'the panel window');
    const screenHeight = Number(x11('xdotool', 'getdisplaygeometry').trim().split(' ')[1]);
    const reserved = screenHeight - FREE_HEIGHT;
    x11('xprop', '-id', id, '-f', '_NET_WM_STRUT_PARTIAL', '32c', '-set', '_NET_WM_STRUT_PARTIAL',
      `0, 0, 0, ${reserved}, 0, 0, 0, 0, 0, 0, 0, 4000`);
    await waitFor(() => workArea()[3] === FREE_HEIGHT, `a work area ${FREE_HEIGHT} pixels high: ${workArea()}`);
    q = await startQuorin({ env: CHINESE });
  });
  after(async () => {
    await q?.stop();
    panel?.kill();
    await until(() => !alive(panel.pid));
  });

  test('opens within the free part of the screen, its page drawn to the bottom', async () => {
    await showSettings(q);
    const id = q.xWindows().find((w) => w.name === 'settings').id;
    const [, top, , height] = workArea();
    const g = geometry(id);
    assert.ok(g.y >= top && g.y + g.h <= top + height, `the window ${JSON.stringify(g)} is within the free part, `
      + `${top}..${top + height}`);
    const inner = await q.script('settings', 'return innerHeight;');
    assert.ok(inner <= g.h, `the page (${inner} high) fits the window`);
  });
});
