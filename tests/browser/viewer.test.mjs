// The viewer page in a real headless Chromium against the real web server
// (web_test_server, a scripted scene). Exits 77 (skipped) when Chromium or
// node_modules are missing.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { inflateSync } from 'node:zlib';
import assert from 'node:assert/strict';

const SKIP = 77;
const repo = process.env.SOURCE_DIR || join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const binDir = process.env.BIN_DIR || join(repo, 'build', 'bin');

function findChromium() {
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      const p = execFileSync('sh', ['-c', 'command -v ' + name], { encoding: 'utf8' }).trim();
      if (p) return p;
    } catch (_) { /* not there */ }
  }
  return null;
}

const chromiumPath = findChromium();
if (!chromiumPath) { console.log('SKIP: no chromium on PATH'); process.exit(SKIP); }
let chromium;
try {
  chromium = createRequire(join(repo, 'package.json'))('playwright-core').chromium;
} catch (e) {
  console.log('SKIP: node_modules/playwright-core missing (run scripts/setup)');
  process.exit(SKIP);
}
const serverBin = join(binDir, 'web_test_server');
if (!existsSync(serverBin)) { console.error('missing ' + serverBin); process.exit(1); }

const FLAGS = ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run'];

// ---- the test server ------------------------------------------------------
function startServer() {
  const child = spawn(serverBin, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  const errLines = [];
  const waiters = [];
  const feed = (arr) => {
    let buf = '';
    return (chunk) => {
      buf += chunk.toString('utf8');
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        arr.push(buf.slice(0, i));
        buf = buf.slice(i + 1);
        for (const w of [...waiters]) w();
      }
    };
  };
  child.stdout.on('data', feed(lines));
  child.stderr.on('data', feed(errLines));
  const waitLine = (pred, ms = 5000, arr = lines) => new Promise((resolve, reject) => {
    const check = () => {
      const l = arr.find(pred);
      if (l !== undefined) {
        waiters.splice(waiters.indexOf(check), 1);
        clearTimeout(t);
        resolve(l);
      }
    };
    const t = setTimeout(() => {
      waiters.splice(waiters.indexOf(check), 1);
      reject(new Error('timed out waiting for a server line; got:\n' + arr.join('\n')));
    }, ms);
    waiters.push(check);
    check();
  });
  return { child, lines, errLines, waitLine };
}


// ---- a second site on another port: what any other page could send ---------
function startOtherOrigin() {
  return new Promise((resolve) => {
    const s = http.createServer((req, res) => {
      res.setHeader('Content-Type', 'text/html');
      res.end('<!doctype html><title>other site</title><p>other site</p>');
    });
    s.listen(0, '127.0.0.1', () => resolve({ server: s, url: 'http://127.0.0.1:' + s.address().port + '/' }));
  });
}

// Opens event streams until the server turns one away: every slot is then taken.
async function takeEverySlot(base) {
  const held = [];
  for (let i = 0; i < 64; i++) {
    const r = await new Promise((resolve) => {
      const req = http.get(base + 'api/events', { agent: false }, (res) => resolve({ req, res }));
      req.on('error', () => resolve(null));
    });
    if (!r) break;
    if (r.res.statusCode !== 200) { r.res.resume(); r.req.destroy(); return held; }
    r.res.on('data', () => {});
    held.push(r.req);
  }
  throw new Error('the server never turned a stream away');
}

// ---- a small PNG reader (8-bit RGB/RGBA, not interlaced) -------------------
function decodePng(buf) {
  let pos = 8;
  let w = 0, h = 0, type = 0;
  const idat = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const kind = buf.toString('ascii', pos + 4, pos + 8);
    const data = buf.subarray(pos + 8, pos + 8 + len);
    if (kind === 'IHDR') { w = data.readUInt32BE(0); h = data.readUInt32BE(4); type = data[9]; }
    if (kind === 'IDAT') idat.push(data);
    pos += 12 + len;
  }
  const bpp = type === 6 ? 4 : 3;
  const raw = inflateSync(Buffer.concat(idat));
  const out = Buffer.alloc(w * h * bpp);
  const stride = w * bpp;
  for (let y = 0; y < h; y++) {
    const f = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const rawB = raw[y * (stride + 1) + 1 + x];
      const a = x >= bpp ? out[y * stride + x - bpp] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= bpp && y > 0 ? out[(y - 1) * stride + x - bpp] : 0;
      let v;
      if (f === 0) v = rawB;
      else if (f === 1) v = rawB + a;
      else if (f === 2) v = rawB + b;
      else if (f === 3) v = rawB + ((a + b) >> 1);
      else {
        const p = a + b - c;
        const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        v = rawB + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
      }
      out[y * stride + x] = v & 255;
    }
  }
  return { w, h, bpp, px: out };
}

// Pixels of the 3D view that are not the (blacked-out) background.
async function litPixels(page) {
  const style = await page.addStyleTag({ content: '#viewport{background:#000!important} .panel,.topbar,.legend,.edge-tab,.toast,.errbar,.lbl{visibility:hidden!important}' });
  await page.evaluate(() => { const v = window.vantorView; if (v && v.renderer.isSoftRenderer) v.renderer.dirty = true; });
  await page.waitForTimeout(400);
  const png = decodePng(await page.screenshot({ type: 'png' }));
  await style.evaluate((el) => el.remove());
  let lit = 0;
  for (let i = 0; i < png.w * png.h; i++) {
    const o = i * png.bpp;
    if (png.px[o] + png.px[o + 1] + png.px[o + 2] > 60) lit++;
  }
  return lit;
}

async function withBrowser(extraArgs, fn) {
  const profile = mkdtempSync(join(tmpdir(), 'vantor-chromium-'));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath, headless: true, args: [...FLAGS, ...extraArgs],
    viewport: { width: 1000, height: 640 },
  });
  try {
    return await fn(ctx);
  } finally {
    await ctx.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
  }
}

const results = [];
async function test(name, fn) {
  const t0 = Date.now();
  try {
    await fn();
    results.push([name, true]);
    console.log('ok   ' + name + ' (' + (Date.now() - t0) + ' ms)');
  } catch (e) {
    results.push([name, false]);
    console.log('FAIL ' + name + '\n' + (e && e.stack ? e.stack : e));
  }
}

const srv = startServer();
try {
  const listen = await srv.waitLine((l) => l.startsWith('LISTEN '));
  const base = 'http://' + listen.slice(7) + '/';

  await withBrowser([], async (ctx) => {
    const page = await ctx.newPage();
    await page.goto(base);
    await test('the canvas draws the scene (WebGL where the browser offers it)', async () => {
      await page.waitForFunction(() => window.vantorReady === true, null, { timeout: 15000 });
      await page.waitForFunction(() => document.getElementById('hud-inbox').textContent !== '—', null, { timeout: 15000 });
      const soft = await page.evaluate(() => !!window.vantorView.renderer.isSoftRenderer);
      console.log('     renderer: ' + (soft ? 'software' : 'WebGL'));
      const lit = await litPixels(page);
      assert.ok(lit > 2000, 'lit pixels: ' + lit);
    });
  });

  // The rest runs on the software renderer, which keeps the page quick on a
  // machine without a graphics processor.
  await withBrowser(['--disable-webgl', '--disable-3d-apis'], async (ctx) => {
    const page = await ctx.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.goto(base);

    await test('page shell and panels are filled from the first status', async () => {
      assert.equal(await page.title(), 'Crane 3D Scan Viewer · vantor');
      await page.waitForFunction(() => window.vantorReady === true, null, { timeout: 10000 });
      await page.waitForFunction(() => document.querySelector('#pill-stream small').textContent === 'live', null, { timeout: 5000 });
      await page.waitForFunction(() => document.getElementById('hud-dots').textContent !== '—', null, { timeout: 5000 });
      const t = (id) => page.textContent('#' + id);
      assert.equal(await t('hud-dots'), (12345).toLocaleString('en-US'));
      assert.equal(await t('hud-rx'), '77 pkts');
      assert.equal(await t('hud-last'), 'ch=100 len=1400');
      // The stream of the page before may still count for a moment.
      await page.waitForFunction(() => document.getElementById('app-version').textContent === 'vantor 2.0.0 · 1 viewer', null, { timeout: 5000 });
      assert.equal(await t('tg-x'), '1.00');
      assert.equal(await t('rd-z'), '-0.50');
      assert.equal(await t('target-age'), 'live');
      assert.equal(await t('tr-l'), '12.00 m');
      assert.equal(await t('tr-yaw'), '0.50°');
      assert.equal(await t('cg-count'), '4 pcs');
      assert.equal(await t('cg-dist'), 'L1: 4 (2x2) | L2: 0');
      assert.equal(await t('cg-desc'), 'Single layer loaded');
      assert.equal(await t('pl-seq'), '#1L2 → #2L2');
      assert.equal(await t('pl-align'), '+X (正向)');
      assert.equal(await page.getAttribute('#truck-section', 'class'), '');
      assert.equal(await page.getAttribute('#marker-section', 'class'), '');
      assert.equal(await t('mk-surf-type'), 'Truck bed (车厢)');
      assert.equal(await t('mk-r'), '410 mm');
      assert.equal(await t('mk-diam'), '0.82 m');
      assert.equal(await t('mk-rmse'), '3.3 mm');
      assert.equal(await t('mk-crane-pos'), 'X:2.00m Y:-0.30m Z:-1.80m');
      await page.waitForFunction(() => [...document.querySelectorAll('.lbl')].some((e) => e.textContent === 'Marker (TruckBed) R=0.41m'), null, { timeout: 5000 });
      const lbls = await page.evaluate(() => [...document.querySelectorAll('.lbl')].map((e) => e.textContent));
      assert.ok(lbls.includes('Truck L=12.00 m W=2.40 m FenceH=1.20 m (FloorH=1.20 m)'), lbls.join(' | '));
      assert.ok(lbls.includes('Ground L=22.00m W=7.00m h=0.00m'));
      assert.ok(lbls.includes('Deck: -1800 mm'));
      assert.ok(!lbls.includes('TruckDeck')); // a valid truck wins over the deck rectangle
      assert.match(await page.getAttribute('#pill-hub', 'class'), /err/);
      assert.match(await page.getAttribute('#pill-analyze', 'class'), /ok/);
      await page.waitForFunction(() => document.getElementById('hud-inbox').textContent !== '—', null, { timeout: 5000 });
      assert.equal(await t('report'), '[Truck] L=12.00m W=2.40m');
      assert.deepEqual(pageErrors, []);
    });

    await test('buttons and the command box send their commands', async () => {
      await page.click('#btn-analyze');
      await srv.waitLine((l) => l === 'CMD vnx analyze');
      await page.waitForFunction(() => document.getElementById('toast').textContent === 'vnx analyze → ok vnx analyze', null, { timeout: 3000 });
      await page.click('#btn-sim-grab');
      await srv.waitLine((l) => l === 'CMD vnx load grab 1');
      await page.click('#btn-diag');
      await page.waitForFunction(() => document.getElementById('report').textContent === 'scan diag\nline two', null, { timeout: 3000 });
      assert.equal(await page.textContent('#toast'), 'vnx diag → shown in Analysis report');
      await page.fill('#cmd-input', '  vnx rotate x 1.5  ');
      await page.press('#cmd-input', 'Enter');
      await srv.waitLine((l) => l === 'CMD vnx rotate x 1.5');
    });

    await test('a camera event moves the view and shows a toast; unknown words do nothing', async () => {
      const before = await page.evaluate(() => window.vantorView.controls.target.x);
      await page.evaluate(() => fetch('api/cmd', { method: 'POST', body: 'test camera zoom' }));
      await page.waitForTimeout(300);
      assert.notEqual(await page.textContent('#toast'), 'qiv zoom');
      await page.evaluate(() => fetch('api/cmd', { method: 'POST', body: 'test camera left' }));
      await page.waitForFunction(() => document.getElementById('toast').textContent === 'qiv left', null, { timeout: 3000 });
      const after = await page.evaluate(() => window.vantorView.controls.target.x);
      assert.notEqual(after, before);
    });

    await test('H hides and shows both panels, and a reload keeps the state', async () => {
      const t0 = Date.now();
      const lap = (what) => console.log('     ' + what + ' at ' + (Date.now() - t0) + ' ms');
      await page.mouse.click(500, 320);
      lap('click');
      await page.keyboard.press('h');
      const cls = () => page.evaluate(() => document.documentElement.className);
      assert.match(await cls(), /hide-left/);
      assert.match(await cls(), /hide-right/);
      await page.reload();
      lap('reload');
      await page.waitForFunction(() => window.vantorReady === true, null, { timeout: 10000 });
      lap('ready');
      assert.match(await cls(), /hide-left.*hide-right|hide-right.*hide-left/);
      await page.keyboard.press('H');
      assert.doesNotMatch(await cls(), /hide-left|hide-right/);
      await page.click('#sw-right');
      assert.match(await cls(), /hide-right/);
      assert.equal(await page.getAttribute('#sw-right', 'aria-pressed'), 'false');
      await page.click('#sw-right');
    });

    await test('auto-hide: a panel peeks from its tab and slides out after the mouse left', async () => {
      await page.click('#sw-auto');
      assert.match(await page.evaluate(() => document.documentElement.className), /auto-hide/);
      await page.hover('#tab-left');
      await page.waitForFunction(() => document.getElementById('hud').classList.contains('peek'), null, { timeout: 2000 });
      await page.mouse.move(500, 320);
      await page.mouse.move(510, 330);
      await page.waitForFunction(() => !document.getElementById('hud').classList.contains('peek'), null, { timeout: 3000 });
      // Typing in the command box keeps the actions panel open.
      await page.mouse.move(999, 300);
      await page.waitForFunction(() => document.getElementById('actions').classList.contains('peek'), null, { timeout: 2000 });
      await page.focus('#cmd-input');
      await page.mouse.move(500, 320);
      await page.waitForTimeout(700);
      assert.equal(await page.evaluate(() => document.getElementById('actions').classList.contains('peek')), true);
      await page.evaluate(() => document.activeElement.blur());
      await page.click('#sw-auto');
      assert.doesNotMatch(await page.evaluate(() => document.documentElement.className), /auto-hide/);
    });

    await test('load progress and hooks: what hangs on the spreader and what counts as placed', async () => {
      const r = await page.evaluate(() => {
        const v = window.vantorView;
        const S = window.vantorState;
        const base = { sceneVer: S.sceneVer, pointsVer: S.pointsVer, viewers: 1, hasTarget: false };
        const out = {};
        // Two bags grabbed without hook reports, positive alignment, line: hooks H4 and H2.
        v.onStatus({ ...base, load: { running: true, state: 'grabbed', current_step: 1, total_steps: 2, bag_count: 2, grabbed_indices: [1, 2], last_updated: 't1' } });
        const two = v.hangingItems();
        out.two = two.items.map((i) => [i.label, i.hookSlot, i.dx, i.dz]);
        out.holding = document.getElementById('ld-holding').textContent;
        out.action = document.getElementById('ld-action').textContent;
        // Placed, then a status without load: nothing is placed any more.
        v.onStatus({ ...base, load: { running: true, state: 'placed', current_step: 1, placed_indices: [1, 2], last_updated: 't2' } });
        out.placed = document.getElementById('ld-placed').textContent;
        v.onStatus({ ...base });
        out.placedAfter = document.getElementById('ld-placed').textContent;
        // Only last_updated differs: a change, but not a visible one.
        const l = { running: true, state: 'grabbing', current_step: 2, last_updated: 'a' };
        v.syncServerLoadState(l, false);
        out.lastUpdated = v.syncServerLoadState({ ...l, last_updated: 'b' }, false);
        // Four holding hooks, three grabbed bags: one item per hook, default size.
        v.onStatus({ ...base, load: { running: true, state: 'grabbed', current_step: 1, grabbed_indices: [1, 2, 3], last_updated: 't3' },
          hooks: { has_hooks: true, holding: [true, true, true, true], positions: [10, 20, 30, 40], held_count: 4, shape: 'line' } });
        out.hooks = v.hangingItems().items.map((i) => [i.label, i.cyl]);
        out.hookText = document.getElementById('ld-hooks').textContent;
        return out;
      });
      assert.deepEqual(r.two, [['吊装中 #1', 4, -560, 0], ['吊装中 #2', 2, 560, 0]]);
      assert.equal(r.holding, '2 bags');
      assert.equal(r.action, 'Step #1: 吊装中 (吊绳 300mm)');
      assert.equal(r.placed, '2 / 4 pcs');
      assert.equal(r.placedAfter, '0 / 4 pcs');
      assert.deepEqual(r.lastUpdated, { changed: true, visible: false });
      assert.deepEqual(r.hooks, [['抓钩 H1', null], ['抓钩 H2', null], ['抓钩 H3', null], ['抓钩 H4', null]]);
      assert.equal(r.hookText, '[直线] H1:●10 H2:●20 H3:●30 H4:●40 mm');
    });

    await test('points are fetched one request at a time, at most every 500 ms', async () => {
      const times = [];
      const onReq = (req) => { if (req.url().endsWith('/api/points')) times.push(Date.now()); };
      page.on('request', onReq);
      await page.evaluate(async () => {
        const v = window.vantorView;
        const S = window.vantorState;
        const base = { sceneVer: S.sceneVer, viewers: 1, hasTarget: false, load: S.loadState };
        v.onStatus({ ...base, pointsVer: 100 });
        await new Promise((r) => setTimeout(r, 100));
        v.onStatus({ ...base, pointsVer: 101 });
      });
      const end = Date.now() + 5000;
      while (times.length < 2 && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
      // Back to what the server's payload carries, so the fetching stops.
      await page.evaluate(() => {
        const S = window.vantorState;
        window.vantorView.onStatus({ sceneVer: S.sceneVer, viewers: 1, hasTarget: false, load: S.loadState, pointsVer: 5 });
      });
      page.off('request', onReq);
      console.log('     points requests at ' + times.map((t) => t - times[0]).join(', ') + ' ms');
      assert.ok(times.length >= 2, 'requests: ' + times.length);
      assert.ok(times[1] - times[0] >= 450, 'gap ' + (times[1] - times[0]));
    });

    await test('a dropped file is uploaded; only the first of two', async () => {
      await page.evaluate(() => {
        const dt = new DataTransfer();
        dt.items.add(new File(['1 2 3\n4 5 6\n'], 'a.txt', { type: 'text/plain' }));
        dt.items.add(new File(['7 8 9\n'], 'b.txt', { type: 'text/plain' }));
        window.dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt }));
        window.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, cancelable: true }));
      });
      await srv.waitLine((l) => l === 'LOAD 2 web:a.txt');
      await page.waitForFunction(() => document.getElementById('toast').textContent === 'a.txt: 2 points loaded & analyzed', null, { timeout: 3000 });
      assert.equal(await page.evaluate(() => document.getElementById('drop').hidden), true);
      assert.ok(!srv.lines.some((l) => l.includes('b.txt')));
    });

    await test('keys still work after a check box was clicked, not while typing in the command box', async () => {
      await page.evaluate(() => { for (const id of ['hud', 'actions']) document.getElementById(id).classList.remove('peek'); });
      const grid = () => page.evaluate(() => document.getElementById('tg-grid').checked);
      const before = await grid();
      await page.click('#tg-grid');
      assert.equal(await grid(), !before);
      await page.keyboard.press('g');
      assert.equal(await grid(), before);
      await page.click('#cmd-input');
      await page.keyboard.press('g');
      assert.equal(await grid(), before);
      assert.equal(await page.inputValue('#cmd-input'), 'g');
      await page.fill('#cmd-input', '');
      await page.evaluate(() => document.activeElement.blur());
    });
  });

  await withBrowser(['--disable-webgl', '--disable-3d-apis'], async (ctx) => {
    const page = await ctx.newPage();
    await page.goto(base);
    await test('without WebGL the software renderer draws and says so', async () => {
      await page.waitForFunction(() => window.vantorReady === true, null, { timeout: 10000 });
      assert.equal(await page.evaluate(() => !!window.vantorView.renderer.isSoftRenderer), true);
      assert.equal(await page.textContent('#cam-mode'), 'Perspective (software)');
      await srv.waitLine((l) => l.includes('WebGL unavailable, using Canvas2D software renderer'), 5000, srv.errLines);
      await page.waitForFunction(() => document.getElementById('hud-inbox').textContent !== '—', null, { timeout: 5000 });
      const lit = await litPixels(page);
      assert.ok(lit > 2000, 'lit pixels: ' + lit);
    });

    await test('software renderer: nearer point wins whatever the order; lines are cut at the camera plane', async () => {
      const r = await page.evaluate(async () => {
        const THREE = await import('three');
        const { SoftRenderer, clipSegment } = await import('./softrenderer.js');
        const cam = new THREE.PerspectiveCamera(45, 1, 50, 80000);
        cam.position.set(0, 0, 1000);
        cam.lookAt(0, 0, 0);
        cam.updateProjectionMatrix();
        const dot = (z, color) => new THREE.Points(
          new THREE.BufferGeometry().setFromPoints([new THREE.Vector3(0, 0, z)]),
          new THREE.PointsMaterial({ color, size: 3, sizeAttenuation: false }));
        const centre = (order) => {
          const sr = new SoftRenderer();
          sr.setSize(64, 64);
          const scene = new THREE.Scene();
          for (const o of order) scene.add(o);
          sr.render(scene, cam);
          return sr.pixels[32 * sr.W + 32].toString(16);
        };
        const far = () => dot(0, 0xff0000);
        const near = () => dot(500, 0x00ff00);
        return {
          a: centre([far(), near()]),
          b: centre([near(), far()]),
          cut: clipSegment([0, 0, 0, 0.5], [4, 0, 0, 2]),
          both: clipSegment([0, 0, 0, 0.5], [0, 0, 0, 0.2]),
        };
      });
      assert.equal(r.a, 'ff00ff00');
      assert.equal(r.b, 'ff00ff00');
      assert.deepEqual(r.cut, [[4 / 3, 0, 0, 1], [4, 0, 0, 2]]);
      assert.equal(r.both, null);
    });

    await test('page errors: the bar keeps the last 6, only the first 20 reach the server', async () => {
      const sent = [];
      const onReq = (req) => { if (req.url().endsWith('/api/clientlog') && req.postData() && req.postData().startsWith('probe ')) sent.push(req.postData()); };
      page.on('request', onReq);
      await page.evaluate(() => { for (let i = 0; i < 25; i++) window.vantorReport('probe ' + i); });
      await srv.waitLine((l) => l.includes('): probe 19'), 5000, srv.errLines);
      await page.waitForTimeout(300);
      page.off('request', onReq);
      assert.equal(sent.length, 20);
      assert.ok(!srv.errLines.some((l) => l.includes('): probe 20')));
      assert.equal(await page.textContent('#errbar'), ['probe 19', 'probe 20', 'probe 21', 'probe 22', 'probe 23', 'probe 24'].join('\n'));
    });

    await test('the software renderer redraws an unchanged view at most four times a second', async () => {
      const n = await page.evaluate(async () => {
        const r = window.vantorView.renderer;
        await new Promise((res) => setTimeout(res, 300));
        const a = r.drawCount;
        await new Promise((res) => setTimeout(res, 1000));
        return r.drawCount - a;
      });
      assert.ok(n <= 5, 'draws in 1 s: ' + n);
      assert.ok(n >= 2, 'draws in 1 s: ' + n);
    });
  });

  const other = await startOtherOrigin();
  try {
    await withBrowser(['--disable-webgl', '--disable-3d-apis'], async (ctx) => {
      await test('a page of another site cannot command the viewer; its own page can', async () => {
        const page = await ctx.newPage();
        await page.goto(other.url);
        await page.evaluate(async (target) => {
          const opts = (body) => ({ method: 'POST', mode: 'no-cors', body });
          await fetch(target + 'api/cmd', opts('test evil offset 7 7 7')).catch(() => {});
          await fetch(target + 'api/pcd?name=evil.txt', opts('1 2 3\n')).catch(() => {});
          navigator.sendBeacon(target + 'api/clientlog', 'evil report');
        }, base);
        await srv.waitLine((l) => l.includes('refused POST /api/pcd from origin ' + other.url.slice(0, -1)), 5000, srv.errLines);
        await srv.waitLine((l) => l.includes('refused POST /api/clientlog from origin'), 5000, srv.errLines);
        const own = await ctx.newPage();
        await own.goto(base);
        await own.evaluate(() => fetch('api/cmd', { method: 'POST', body: 'test own page' }));
        await srv.waitLine((l) => l === 'CMD test own page');
        assert.ok(!srv.lines.some((l) => l.includes('evil')), srv.lines.join('\n'));
        assert.ok(!srv.errLines.some((l) => l.includes('evil report')));
      });
    });
  } finally {
    other.server.close();
  }

  await withBrowser(['--disable-webgl', '--disable-3d-apis'], async (ctx) => {
    await test('with every viewer slot taken the page shows reconnecting, then goes live once one frees', async () => {
      const held = await takeEverySlot(base);
      try {
        const page = await ctx.newPage();
        await page.goto(base);
        await page.waitForFunction(() => document.querySelector('#pill-stream small').textContent === 'reconnecting', null, { timeout: 10000 });
        // Still turned away on its own retries while the slots stay taken.
        await page.waitForTimeout(2500);
        assert.equal(await page.textContent('#pill-stream small'), 'reconnecting');
        held.pop().destroy();
        await page.waitForFunction(() => document.querySelector('#pill-stream small').textContent === 'live', null, { timeout: 20000 });
      } finally {
        for (const r of held) r.destroy();
      }
    });
  });

  await withBrowser([], async (ctx) => {
    const page = await ctx.newPage();
    await page.route('**/app.js', (route) => route.abort());
    await page.goto(base);
    await test('a page whose module fails to load reports it and still uploads', async () => {
      await page.waitForFunction(() => !document.getElementById('errbar').hidden, null, { timeout: 5000 });
      assert.match(await page.textContent('#errbar'), /Failed to load http:\/\/.*\/app\.js/);
      await srv.waitLine((l) => l.includes('[Web] client') && l.includes('Failed to load'), 5000, srv.errLines);
      await page.setInputFiles('#file-input', { name: 'c.xyz', mimeType: 'text/plain', buffer: Buffer.from('1 2 3\n') });
      await srv.waitLine((l) => l === 'LOAD 1 web:c.xyz');
    });
  });
} finally {
  srv.child.kill('SIGTERM');
}

// The page against the real vantor: its own status, commands and analysis.
const vantorBin = join(binDir, 'vantor');
if (existsSync(vantorBin)) {
  const dir = mkdtempSync(join(tmpdir(), 'vantor-web-'));
  const freePort = () => new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
  const httpPort = await freePort();
  const hubPort = await freePort(); // nothing listens: the hub stays down
  writeFileSync(join(dir, 'vantor.json'), JSON.stringify({
    hub_addr_port: '127.0.0.1:' + hubPort, http_listen: '127.0.0.1:' + httpPort, save_dir: join(dir, 'scans'),
  }));
  const v = spawn(vantorBin, ['-debug'], { cwd: dir, env: { ...process.env, HOME: dir }, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  v.stdout.on('data', (d) => { log += d; });
  v.stderr.on('data', (d) => { log += d; });
  try {
    const end = Date.now() + 10000;
    while (!log.includes('[Web] Viewer: http://') && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
    await withBrowser(['--disable-webgl', '--disable-3d-apis'], async (ctx) => {
      const page = await ctx.newPage();
      await page.goto('http://127.0.0.1:' + httpPort + '/');
      await test('with the real vantor: a page of another site cannot clear or stop it', async () => {
        const other = await startOtherOrigin();
        try {
          const evil = await ctx.newPage();
          await evil.goto(other.url);
          await evil.evaluate(async (target) => {
            for (const body of ['vnx clear', 'vantor exit']) {
              await fetch(target + 'api/cmd', { method: 'POST', mode: 'no-cors', body }).catch(() => {});
            }
          }, 'http://127.0.0.1:' + httpPort + '/');
          const end = Date.now() + 5000;
          while ((log.match(/refused POST \/api\/cmd/g) || []).length < 2 && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
          assert.equal((log.match(/refused POST \/api\/cmd/g) || []).length, 2, log);
          assert.equal(v.exitCode, null);
          assert.ok(!log.includes('shutting down'), log);
          await evil.close();
        } finally {
          other.server.close();
        }
      });
      await test('with the real vantor: status, upload and analysis, a report command', async () => {
        await page.waitForFunction(() => document.getElementById('app-version').textContent === 'vantor 2.0.0 · 1 viewer', null, { timeout: 10000 });
        assert.equal(await page.textContent('#pill-hub small'), '127.0.0.1:' + hubPort + ' #123456');
        await page.setInputFiles('#file-input', { name: 'few.txt', mimeType: 'text/plain', buffer: Buffer.from('1 2 3\n4 5 6\n') });
        await page.waitForFunction(() => document.getElementById('toast').textContent === 'few.txt: 2 points loaded & analyzed', null, { timeout: 10000 });
        await page.waitForFunction(() => document.getElementById('report').textContent.startsWith('[Failed] '), null, { timeout: 10000 });
        await page.waitForFunction(() => document.getElementById('hud-dots').textContent === '2', null, { timeout: 10000 });
        await page.click('#btn-diag');
        await page.waitForFunction(() => document.getElementById('report').textContent.includes('Scan Continuity Diagnostic Report'), null, { timeout: 10000 });
        assert.ok(log.includes(' command: vnx diag'), log);
      });
    });
  } finally {
    v.kill('SIGTERM');
    await new Promise((r) => { if (v.exitCode !== null) r(); else v.on('exit', r); });
    rmSync(dir, { recursive: true, force: true });
  }
} else {
  console.log('note: ' + vantorBin + ' not built; the real-vantor check was left out');
}

const failed = results.filter((r) => !r[1]);
console.log(results.length - failed.length + ' passed, ' + failed.length + ' failed');
process.exit(failed.length ? 1 : 0);
