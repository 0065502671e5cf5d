// app.js: keeps the page in step with vantor (event stream, scene and points
// snapshots), fills the status panel, mirrors the loading progress and draws
// the scene with three.js, or with the software renderer without WebGL.
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/OrbitControls.js';
import { CSS2DRenderer, CSS2DObject } from 'three/addons/CSS2DRenderer.js';
import { SoftRenderer } from './softrenderer.js';

const DASH = '—';
const $ = (id) => document.getElementById(id);
const setText = (id, t) => { const el = $(id); if (el) el.textContent = t; };
const dim = (id, on) => { const el = $(id); if (el) el.classList.toggle('dim', on); };
const num = (v) => (typeof v === 'number' && isFinite(v) ? v : null);
const mval = (mm) => (num(mm) === null ? DASH : (mm / 1000).toFixed(2) + ' m');
const toast = (m, err) => { if (window.vantorToast) window.vantorToast(m, err); };
const deg = Math.PI / 180;

// ---------------------------------------------------------------- state ---
const IDLE_LOAD = () => ({
  running: false, state: 'idle', current_step: 0, total_steps: 0, bag_count: 0,
  shape: '', grabbed_indices: [], placed_indices: [], last_updated: '',
});
const S = {
  sceneVer: -1,
  pointsVer: -1,
  wantPointsVer: -1,
  pointsBusy: false,
  pointsTimer: null,
  lastPointsFetch: 0,
  scene: null,
  loadState: IDLE_LOAD(),
  loadKey: '',
  hookState: { has_hooks: false, holding: [false, false, false, false], positions: [0, 0, 0, 0], held_count: 0, shape: 'line' },
  localPlaced: new Set(),
  localGrabbed: new Set(),
  departedDistance: 0,
  targetGoal: new THREE.Vector3(),
  targetPos: new THREE.Vector3(),
  targetKnown: false,
  ortho: false,
  grid: true,
  soft: false,
};
window.vantorState = S; // for the operator's console and the browser tests

export function normalizeServerLoad(o) {
  const d = IDLE_LOAD();
  if (!o || typeof o !== 'object') return d;
  return {
    running: o.running === true,
    state: typeof o.state === 'string' ? o.state : 'idle',
    current_step: num(o.current_step) ?? 0,
    total_steps: num(o.total_steps) ?? 0,
    bag_count: num(o.bag_count) ?? 0,
    shape: typeof o.shape === 'string' ? o.shape : '',
    grabbed_indices: Array.isArray(o.grabbed_indices) ? o.grabbed_indices.slice() : [],
    placed_indices: Array.isArray(o.placed_indices) ? o.placed_indices.slice() : [],
    last_updated: typeof o.last_updated === 'string' ? o.last_updated : '',
  };
}

// ------------------------------------------------------------- renderer ---
const viewport = $('viewport');
let renderer;
try {
  renderer = new THREE.WebGLRenderer({ antialias: true, alpha: true });
  renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
} catch (e) {
  renderer = new SoftRenderer();
  renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
  S.soft = true;
  try { navigator.sendBeacon('api/clientlog', 'WebGL unavailable, using Canvas2D software renderer'); } catch (_) { /* no beacon */ }
}
renderer.setClearColor(0x000000, 0);
renderer.setSize(viewport.clientWidth || window.innerWidth, viewport.clientHeight || window.innerHeight);
viewport.appendChild(renderer.domElement);
const labels = new CSS2DRenderer();
labels.setSize(viewport.clientWidth || window.innerWidth, viewport.clientHeight || window.innerHeight);
Object.assign(labels.domElement.style, { position: 'absolute', inset: '0', pointerEvents: 'none' });
viewport.appendChild(labels.domElement);
const markDirty = () => { if (renderer.isSoftRenderer) renderer.dirty = true; };

const scene3 = new THREE.Scene();
const persp = new THREE.PerspectiveCamera(45, 1, 50, 80000);
const orthoCam = new THREE.OrthographicCamera(-1, 1, 1, -1, -80000, 80000);
const controls = new OrbitControls(persp, renderer.domElement);
Object.assign(controls, { enableDamping: true, dampingFactor: 0.12, minDistance: 1000, maxDistance: 25000, screenSpacePanning: true, zoomSpeed: 1.2 });
controls.addEventListener('change', markDirty);

scene3.add(new THREE.AmbientLight(0xffffff, 0.6));
const sun = new THREE.DirectionalLight(0xffffff, 1.4);
sun.position.set(5000, 10000, 5000);
scene3.add(sun);
const fill = new THREE.DirectionalLight(0xb0c4de, 0.9);
fill.position.set(-5000, 6000, -5000);
scene3.add(fill);

// ------------------------------------------------------------- helpers ---
function label(text, cls, pos) {
  const div = document.createElement('div');
  div.className = 'lbl ' + cls;
  div.textContent = text;
  const o = new CSS2DObject(div);
  if (pos) o.position.copy(pos);
  return o;
}
const V = (x, y, z) => new THREE.Vector3(x, y, z);
function lineMat(color, opacity = 1) {
  return new THREE.LineBasicMaterial({ color, transparent: opacity < 1, opacity });
}
function segments(pts, mat) {
  const g = new THREE.BufferGeometry().setFromPoints(pts);
  return new THREE.LineSegments(g, mat);
}
function loop(pts, mat) {
  return new THREE.LineLoop(new THREE.BufferGeometry().setFromPoints(pts), mat);
}
function circle(r, n, mat, plane = 'xz') {
  const pts = [];
  for (let i = 0; i < n; i++) {
    const a = (i / n) * Math.PI * 2;
    const c = Math.cos(a) * r;
    const s = Math.sin(a) * r;
    pts.push(plane === 'xz' ? V(c, 0, s) : plane === 'xy' ? V(c, s, 0) : V(0, c, s));
  }
  return loop(pts, mat);
}
function dashed(color, opacity, dash, gap) {
  const g = new THREE.BufferGeometry();
  g.setAttribute('position', new THREE.BufferAttribute(new Float32Array(6), 3));
  const l = new THREE.Line(g, new THREE.LineDashedMaterial({ color, transparent: true, opacity, dashSize: dash, gapSize: gap }));
  l.frustumCulled = false;
  return l;
}
function setDashed(l, a, b) {
  const p = l.geometry.attributes.position;
  p.setXYZ(0, a.x, a.y, a.z);
  p.setXYZ(1, b.x, b.y, b.z);
  p.needsUpdate = true;
  l.computeLineDistances();
  l.geometry.computeBoundingSphere();
}
function disposeTree(o) {
  o.traverse((c) => {
    if (c.geometry) c.geometry.dispose();
    if (c.material) (Array.isArray(c.material) ? c.material : [c.material]).forEach((m) => m.dispose());
    if (c.isCSS2DObject && c.element && c.element.parentNode) c.element.parentNode.removeChild(c.element);
  });
}
const signedM = (mm) => (mm > 0 ? '+' : '') + mm / 1000 + 'm';

// -------------------------------------------------------- fixed content ---
function buildFixed() {
  const box = new THREE.LineSegments(
    new THREE.EdgesGeometry(new THREE.BoxGeometry(8000, 5000, 25000)), lineMat(0x808080));
  box.position.set(0, 2500, 0);
  scene3.add(box);

  const grid = new THREE.Group();
  const batches = new Map();
  const add = (rgb, op, a, b) => {
    const k = rgb.join(',') + '/' + op;
    if (!batches.has(k)) batches.set(k, { rgb, op, pts: [] });
    batches.get(k).pts.push(a, b);
  };
  const tier = (v, wall, zeroRgb) => {
    if (v === 0) return wall ? [[0.35, 0.75, 0.40], 0.75] : [zeroRgb, 0.9];
    if (v % 1000 === 0) return wall ? [[0.30, 0.36, 0.42], 0.5] : [[0.40, 0.48, 0.55], 0.75];
    if (v % 500 === 0) return wall ? [[0.22, 0.26, 0.30], 0.35] : [[0.28, 0.33, 0.38], 0.5];
    return wall ? [[0.16, 0.20, 0.24], 0.18] : [[0.18, 0.22, 0.26], 0.25];
  };
  for (let x = -4000; x <= 4000; x += 100) {
    const [c, o] = tier(x, false, [0.85, 0.35, 0.35]);
    add(c, o, V(x, 0, -12500), V(x, 0, 12500));
  }
  for (let z = -12500; z <= 12500; z += 100) {
    const [c, o] = tier(z, false, [0.35, 0.60, 0.95]);
    add(c, o, V(-4000, 0, z), V(4000, 0, z));
  }
  for (let y = 0; y <= 5000; y += 100) {
    const [c, o] = tier(y, true);
    add(c, o, V(-4000, y, -12500), V(-4000, y, 12500));
    add(c, o, V(-4000, y, -12500), V(4000, y, -12500));
  }
  for (const b of batches.values()) {
    const m = new THREE.LineBasicMaterial({ color: new THREE.Color(b.rgb[0], b.rgb[1], b.rgb[2]), transparent: true, opacity: b.op });
    grid.add(segments(b.pts, m));
  }
  for (let x = -4000; x <= 4000; x += 1000) grid.add(label(x === 0 ? 'X:0' : 'X:' + signedM(x), 'tick', V(x, 15, 12750)));
  for (let z = -12000; z <= 12000; z += 1000) grid.add(label(z === 0 ? 'Z:0' : 'Z:' + signedM(z), 'tick', V(-4300, 15, z)));
  grid.add(label('Z:-12.5m', 'tick', V(-4300, 15, -12500)));
  grid.add(label('Z:+12.5m', 'tick', V(-4300, 15, 12500)));
  for (let y = 0; y <= 5000; y += 1000) grid.add(label(y === 0 ? 'Y:0m' : 'Y:+' + y / 1000 + 'm', 'tick tick-y', V(-4300, y, 12750)));
  scene3.add(grid);

  const axes = new THREE.Group();
  [[V(1000, 0, 0), 0xff3333, '+X'], [V(0, 1000, 0), 0x33ff33, '+Y'], [V(0, 0, 1000), 0x3399ff, '+Z']].forEach(([d, c, t]) => {
    axes.add(segments([V(0, 0, 0), d], lineMat(c)));
    axes.add(label(t, 'tick', d.clone().multiplyScalar(1.1)));
  });
  axes.add(label('(0,0,0)', 'tick', V(0, 60, 0)));
  scene3.add(axes);

  const dst = new THREE.Group();
  [[V(500, 0, 0), 0xff3333], [V(0, 500, 0), 0x33ff33], [V(0, 0, 500), 0x3399ff]].forEach(([d, c]) => dst.add(segments([V(0, 0, 0), d], lineMat(c))));
  dst.add(label('DST', 'tick', V(0, 80, 0)));
  scene3.add(dst);
  return { grid, dst };
}
const fixed = buildFixed();

function makeMarker(o) {
  const g = new THREE.Group();
  const sphere = new THREE.Mesh(new THREE.SphereGeometry(180, 24, 16),
    new THREE.MeshStandardMaterial({ color: o.color, emissive: o.emissive, roughness: 0.35, metalness: 0.2 }));
  g.add(sphere);
  g.add(circle(243, 48, lineMat(o.rings[0], 0.9), 'xz'));
  g.add(circle(243, 48, lineMat(o.rings[1], 0.9), 'xy'));
  g.add(circle(243, 48, lineMat(o.rings[2], 0.9), 'yz'));
  g.add(segments([V(-324, 0, 0), V(324, 0, 0)], lineMat(0xff3333)));
  g.add(segments([V(0, -324, 0), V(0, 324, 0)], lineMat(0x33ff33)));
  g.add(segments([V(0, 0, -324), V(0, 0, 324)], lineMat(0x3380ff)));
  const lbl = label('', o.cls, V(0, 340, 0));
  g.add(lbl);
  const ground = new THREE.Group();
  const gm = lineMat(o.ground, 0.85);
  ground.add(circle(200, 48, gm));
  ground.add(circle(400, 48, gm));
  ground.add(segments([V(-500, 0, 0), V(500, 0, 0), V(0, 0, -500), V(0, 0, 500)], gm));
  const plumb = dashed(o.plumb, 0.85, 80, 60);
  const all = new THREE.Group();
  all.add(g, ground, plumb);
  all.visible = false;
  scene3.add(all);
  return { all, g, ground, plumb, lbl };
}
const posMarker = makeMarker({ color: 0xff590d, emissive: 0x7a1d00, rings: [0xffd91a, 0x33e6ff, 0xff4dcc], cls: 'target', ground: 0xff9a1a, plumb: 0xffe633 });
const radarMarker = makeMarker({ color: 0x00d2ff, emissive: 0x004766, rings: [0x38bdf8, 0x818cf8, 0x34d399], cls: 'radar', ground: 0x0ea5e9, plumb: 0x38bdf8 });
const hanging = new THREE.Group();
hanging.visible = false;
scene3.add(hanging);

function radarPos(p) { return V(p.x - 500, 7000, p.z - 3500); }
function placeMarker(m, p) {
  m.g.position.copy(p);
  m.ground.position.set(p.x, 2, p.z);
  setDashed(m.plumb, p, V(p.x, 0, p.z));
}
function showMarkers(on) {
  posMarker.all.visible = on;
  radarMarker.all.visible = on;
  markDirty();
}
function updateTargetGeometry() {
  placeMarker(posMarker, S.targetPos);
  placeMarker(radarMarker, radarPos(S.targetPos));
  hanging.position.copy(S.targetPos);
  updateGrabbedCargoGeometry(false);
  checkArrivalAtDestination();
}

// ------------------------------------------------------------ points ---
const CLASS_RGB = [[217, 217, 217], [0, 255, 0], [255, 217, 0], [26, 166, 255]];
let cloudCap = 0;
const cloudGeo = new THREE.BufferGeometry();
const cloud = new THREE.Points(cloudGeo, new THREE.PointsMaterial({ size: 2, sizeAttenuation: false, vertexColors: true }));
cloud.frustumCulled = false;
scene3.add(cloud);
function ensureCloud(n) {
  if (n <= cloudCap && cloudGeo.getAttribute('position')) return;
  cloudCap = Math.max(n, 1024, cloudCap * 2);
  cloudGeo.setAttribute('position', new THREE.BufferAttribute(new Float32Array(cloudCap * 3), 3));
  cloudGeo.setAttribute('color', new THREE.BufferAttribute(new Uint8Array(cloudCap * 3), 3, true));
}
ensureCloud(0);
cloudGeo.setDrawRange(0, 0);

export function decodePoints(buf) {
  const dv = new DataView(buf);
  if (buf.byteLength < 8) return { n: 0, version: 0, pos: new Float32Array(0), cls: new Uint8Array(0) };
  let n = dv.getUint32(0, true);
  const version = dv.getUint32(4, true);
  n = Math.min(n, Math.floor((buf.byteLength - 8) / 7));
  const pos = new Float32Array(n * 3);
  for (let i = 0; i < n * 3; i++) pos[i] = dv.getInt16(8 + i * 2, true);
  const cls = new Uint8Array(buf, 8 + 6 * n, n);
  return { n, version, pos, cls };
}
function applyPoints(buf) {
  const d = decodePoints(buf);
  ensureCloud(d.n);
  const p = cloudGeo.getAttribute('position');
  const c = cloudGeo.getAttribute('color');
  p.array.set(d.pos);
  for (let i = 0; i < d.n; i++) {
    const rgb = CLASS_RGB[d.cls[i]] || CLASS_RGB[0];
    c.array[i * 3] = rgb[0];
    c.array[i * 3 + 1] = rgb[1];
    c.array[i * 3 + 2] = rgb[2];
  }
  p.needsUpdate = true;
  c.needsUpdate = true;
  cloudGeo.setDrawRange(0, d.n);
  setText('hud-inbox', d.n.toLocaleString());
  markDirty();
  return d.version;
}
function schedulePoints() {
  if (S.pointsTimer !== null || S.pointsBusy) return;
  const wait = Math.max(0, 500 - (performance.now() - S.lastPointsFetch));
  S.pointsTimer = setTimeout(fetchPoints, wait);
}
async function fetchPoints() {
  S.pointsTimer = null;
  S.pointsBusy = true;
  S.lastPointsFetch = performance.now();
  try {
    const res = await fetch('api/points', { cache: 'no-store' });
    if (!res.ok) throw new Error('points: HTTP ' + res.status);
    S.pointsVer = applyPoints(await res.arrayBuffer());
  } catch (e) {
    console.error(e);
  } finally {
    S.pointsBusy = false;
  }
  if (S.wantPointsVer !== S.pointsVer && S.wantPointsVer >= 0) schedulePoints();
}

// --------------------------------------------------------- plan helpers ---
function planOf(sd) {
  const ok = (p) => p && p.valid && Array.isArray(p.steps) && p.steps.length > 0;
  if (sd && ok(sd.plan)) return sd.plan;
  if (sd && sd.cargo && ok(sd.cargo.loading_plan)) return sd.cargo.loading_plan;
  return null;
}
function stepPos(st) {
  const x = num(st.spreader_vantor_x) ?? 0;
  const y = num(st.spreader_vantor_y) ?? 0;
  const z = num(st.spreader_vantor_z) ?? 0;
  const cx = num(st.spreader_crane_x) ?? 0;
  const cy = num(st.spreader_crane_y) ?? 0;
  const cz = num(st.spreader_crane_z) ?? 0;
  if (x === 0 && y === 0 && z === 0 && (cx !== 0 || cy !== 0 || cz !== 0)) return V(-cy, cz, cx);
  return V(x, y, z);
}
const isLineShape = (s) => ['直线型', 'Line', 'L'].includes(s);
const stepTag = (st) => '#' + st.step_number + (isLineShape(st.shape) ? 'L' : 'R') + (st.bag_count ?? 0);
function activeStep(plan) {
  if (!plan) return null;
  const cur = S.loadState.current_step || 1;
  return plan.steps.find((s) => s.step_number === cur) || null;
}
const isPositive = (a) => typeof a === 'string' && (a === '靠正方向' || a.toLowerCase() === 'positive');

// ------------------------------------------------------ analysis content ---
let analysis = new THREE.Group();
let spectrum = new THREE.Group();
scene3.add(analysis, spectrum);
function replaceGroups() {
  for (const g of [analysis, spectrum]) { scene3.remove(g); disposeTree(g); }
  analysis = new THREE.Group();
  spectrum = new THREE.Group();
  spectrum.visible = $('tg-spectrum') ? $('tg-spectrum').checked : true;
  scene3.add(analysis, spectrum);
}
const P = (p) => V(p.x || 0, p.y || 0, p.z || 0);

function cylinderMesh(r, h, color, opts) {
  const m = new THREE.MeshPhongMaterial({
    color, emissive: opts.emissive ?? 0x000000, specular: opts.specular, shininess: opts.shininess,
    transparent: true, opacity: opts.opacity, side: THREE.DoubleSide, depthWrite: !!opts.depthWrite,
  });
  return new THREE.Mesh(new THREE.CylinderGeometry(r, r, h, 48), m);
}
function bagEdges(group, r, h, color, rimOp, sideOp) {
  const rim = lineMat(color, rimOp);
  const top = circle(r, 48, rim);
  top.position.y = h / 2;
  const bottom = circle(r, 48, rim);
  bottom.position.y = -h / 2;
  group.add(top, bottom);
  const side = [];
  for (let k = 0; k < 4; k++) {
    const a = k * Math.PI / 2;
    side.push(V(Math.cos(a) * r, -h / 2, Math.sin(a) * r), V(Math.cos(a) * r, h / 2, Math.sin(a) * r));
  }
  group.add(segments(side, lineMat(color, sideOp)));
}

export function buildScene(sd) {
  replaceGroups();
  if (!sd) { markDirty(); return; }
  // 1. height spectrum
  const spec = Array.isArray(sd.spectrum) ? sd.spectrum : [];
  if (spec.length) {
    const pts = [];
    for (const [y, v] of spec) pts.push(V(-5000, y, 0), V(-5000, y, v));
    spectrum.add(segments(pts, lineMat(0xff2b2b)));
  }
  // 2. reference heights
  [['ground', 0x1aa6ff, 'Ground'], ['deck', 0x00ff4d, 'Deck'], ['railTop', 0xffd900, 'Rail']].forEach(([k, c, name]) => {
    const y = num(sd[k]);
    if (!y) return;
    analysis.add(segments([V(-4990, y, 0), V(-4990, y, 12500)], lineMat(c)));
    const l = label(name + ': ' + y + ' mm', 'ref', V(-4990, y + 20, 12700));
    l.element.style.color = '#' + new THREE.Color(c).getHexString();
    analysis.add(l);
  });
  // 3. ground rectangle
  const corners = (r) => [[1, 1], [-1, 1], [-1, -1], [1, -1]].map(([sw, sh]) =>
    P(r.center).addScaledVector(P(r.dirU), sw * r.halfW).addScaledVector(P(r.dirV), sh * r.halfH));
  if (sd.rectGround) {
    const r = sd.rectGround;
    analysis.add(loop(corners(r), lineMat(0x38bdf8, 0.6)));
    analysis.add(label('Ground L=' + (2 * r.halfW / 1000).toFixed(2) + 'm W=' + (2 * r.halfH / 1000).toFixed(2) +
      'm h=' + (((r.center?.y || 0) + 3000) / 1000).toFixed(2) + 'm', 'tag blue', P(r.center)));
  }
  // 4. truck bed
  const t = sd.truck;
  if (t && t.valid && Array.isArray(t.cornersBottom) && t.cornersBottom.length === 4) {
    const bot = t.cornersBottom.map(P);
    const top = (t.cornersTop || []).map(P);
    const shape = new THREE.Shape(bot.map((p) => new THREE.Vector2(p.x, -p.z)));
    const fillMesh = new THREE.Mesh(new THREE.ShapeGeometry(shape),
      new THREE.MeshBasicMaterial({ color: 0x00ff66, transparent: true, opacity: 0.12, side: THREE.DoubleSide, depthWrite: false }));
    fillMesh.rotation.x = -Math.PI / 2;
    fillMesh.position.y = t.floorY || 0;
    analysis.add(fillMesh);
    analysis.add(loop(bot, lineMat(0x34d399)));
    if (top.length === 4) {
      analysis.add(loop(top, lineMat(0xffd900)));
      const e = [];
      for (let i = 0; i < 4; i++) e.push(bot[i], top[i]);
      analysis.add(segments(e, lineMat(0xffd900)));
    }
    const mv = (v) => mval(v || 0);
    analysis.add(label('Truck L=' + mv(t.length) + ' W=' + mv(t.width) + ' FenceH=' + mv(t.depth) +
      ' (FloorH=' + mv(t.heightAboveGround) + ')', 'tag green', P(t.center || {})));
    analysis.add(label('FenceTop RailTopH=' + mv(t.railTopAboveGround) + ' (Depth: ' + mv(t.depth) + ')', 'tag',
      P(t.topCenter || t.center || {}).add(V(0, 150, 0))));
  } else if (sd.rectDeck) {
    analysis.add(loop(corners(sd.rectDeck), lineMat(0x34d399, 0.8)));
    analysis.add(label('TruckDeck', 'tag green', P(sd.rectDeck.center)));
  }
  // 5. ground marker
  const mk = sd.marker;
  if (mk && mk.valid) {
    const onBed = mk.surfaceType === 'truck_bed';
    const r = mk.radius || 400;
    const base = mk.surfaceY ? mk.surfaceY : (mk.groundY || 0);
    const ring = circle(r, 48, lineMat(onBed ? 0xf59e0b : 0xec4899, 0.95));
    ring.position.set(mk.centerX || 0, base + 80, mk.centerZ || 0);
    analysis.add(ring);
    analysis.add(label('Marker (' + (onBed ? 'TruckBed' : 'Ground') + ') R=' + (r / 1000).toFixed(2) + 'm',
      onBed ? 'tag orange' : 'tag pink', V(mk.centerX || 0, base + 220, mk.centerZ || 0)));
  }
  // 6. bags
  const cargo = sd.cargo;
  if (cargo && cargo.valid && Array.isArray(cargo.cylinders)) {
    const placed = new Set([...(S.loadState.placed_indices || []), ...S.localPlaced]);
    const grabbed = new Set([...S.localGrabbed, ...(S.loadState.grabbed_indices || [])]);
    for (const c of cargo.cylinders) {
      const r = c.radius || (c.diameter || cargo.diameter || 1100) / 2;
      const h = c.height || cargo.height || 1300;
      const g = new THREE.Group();
      g.position.set(c.x || 0, c.y || 0, c.z || 0);
      let look;
      if (placed.has(c.index)) {
        look = { color: 0x22c55e, edge: 0x86efac, emissive: 0x064e1e, specular: 0xbbf7d0, opacity: 0.92, shininess: 56, depthWrite: true };
        g.add(label('✓ #' + c.index, 'tag placed', V(0, h / 2 + 100, 0)));
      } else if (S.loadState.state === 'grabbed' && grabbed.has(c.index)) {
        look = { color: 0xff9100, edge: 0xffcc80, emissive: 0x4a1e00, specular: 0xffe0b2, opacity: 0.30, shininess: 24 };
        g.add(label('槽位 #' + c.index, 'tag hoisting', V(0, h / 2 + 60, 0)));
      } else if (c.layer === 2) {
        look = { color: 0xa78bfa, edge: 0xc4b5fd, specular: 0x333333, opacity: 0.24, shininess: 20 };
      } else {
        look = { color: 0x60a5fa, edge: 0x93c5fd, specular: 0x333333, opacity: 0.22, shininess: 20 };
      }
      g.add(cylinderMesh(r, h, look.color, look));
      bagEdges(g, r, h, look.edge, 0.95, 0.9);
      analysis.add(g);
    }
  }
  // 7. spreader targets
  const plan = planOf(sd);
  if (plan) {
    const rad = Math.min(170, Math.max(110, (plan.diameter || 1200) * 0.12));
    for (const st of plan.steps) {
      const p = stepPos(st);
      const sphere = new THREE.Mesh(new THREE.SphereGeometry(rad, 24, 16),
        new THREE.MeshPhongMaterial({ color: 0xd946ef, emissive: 0x581c87, specular: 0xffffff, shininess: 48 }));
      sphere.position.copy(p);
      analysis.add(sphere);
      const ring = circle(rad * 1.45, 48, lineMat(0xf0abfc, 0.85));
      ring.position.copy(p);
      analysis.add(ring);
      const pl = dashed(0xf0abfc, 0.65, 60, 40);
      const floor = t && t.valid ? (t.floorY || 0) : p.y - 750;
      setDashed(pl, V(p.x, floor, p.z), p);
      analysis.add(pl);
      const tag = label(stepTag(st), 'spreader', V(p.x, p.y + rad + 180, p.z));
      const cx = num(st.spreader_crane_x) ?? 0, cy = num(st.spreader_crane_y) ?? 0, cz = num(st.spreader_crane_z) ?? 0;
      tag.element.title = 'Step #' + st.step_number + ' ' + (st.shape || '') + ' bags=' + (st.bag_count ?? 0) +
        '\nSpreader Crane: X=' + cx.toFixed(1) + ' Y=' + cy.toFixed(1) + ' Z=' + cz.toFixed(1) +
        '\nSpreader Vantor: X=' + p.x.toFixed(1) + ' Y=' + p.y.toFixed(1) + ' Z=' + p.z.toFixed(1);
      analysis.add(tag);
    }
  }
  // 8. the rest follows the new content
  updateGrabbedCargoGeometry(true);
  updateLoadHUD();
  setText('report', sd.report ? sd.report : 'No analysis yet.');
  markDirty();
}

// -------------------------------------------------------- hanging cargo ---
let hangKey = '';
const HOOK_LINE_ORDER = [1, 3, 4, 2];
const OFFSETS = {
  line: { 1: [0, -1.5], 2: [0, 1.5], 3: [0, -0.5], 4: [0, 0.5] },
  square: { 1: [-0.5, -0.5], 2: [-0.5, 0.5], 3: [0.5, -0.5], 4: [0.5, 0.5] },
};
export function hangingItems() {
  const sd = S.scene;
  const cargo = sd && sd.cargo && sd.cargo.valid ? sd.cargo : null;
  const plan = planOf(sd);
  const cyl = (i) => (cargo && Array.isArray(cargo.cylinders) ? cargo.cylinders.find((c) => c.index === i) || null : null);
  const hs = S.hookState;
  const items = [];
  if (hs.has_hooks) {
    const holding = [1, 2, 3, 4].filter((h) => hs.holding[h - 1]);
    if (holding.length === 0) return null;
    const gl = S.loadState.grabbed_indices || [];
    if (S.loadState.state === 'grabbed' && gl.length === holding.length) {
      holding.forEach((h, k) => items.push({ label: '吊装中 #' + gl[k], hook: h, cyl: cyl(gl[k]) }));
    } else {
      holding.forEach((h) => items.push({ label: '抓钩 H' + h, hook: h, cyl: null }));
    }
  } else {
    if (!(S.loadState.state === 'grabbed' || S.localGrabbed.size > 0)) return null;
    const list = S.localGrabbed.size > 0 ? [...S.localGrabbed] : (S.loadState.grabbed_indices || []);
    if (list.length === 0) return null;
    list.forEach((i) => items.push({ label: '吊装中 #' + i, hook: 0, cyl: cyl(i) }));
  }
  const shape = String(hs.shape || '').toLowerCase();
  const square = ['square', '口字形', '口字', 'r'].includes(shape);
  const step = activeStep(plan);
  const orient = (step && step.orientation) || (plan && plan.alignment) || '';
  const positive = isPositive(orient);
  const D = plan && plan.diameter ? plan.diameter : cargo && cargo.diameter ? cargo.diameter : 1100;
  const count = items.length;
  items.forEach((it, k) => {
    let hook = it.hook;
    if (!hook) {
      const posIdx = count >= 4 ? Math.min(k, 3) : positive ? k + 4 - count : k;
      hook = HOOK_LINE_ORDER[Math.max(0, Math.min(3, posIdx))];
    }
    const [u, v] = OFFSETS[square ? 'square' : 'line'][hook];
    let dx = u * D;
    let dz = v * D;
    if (!hs.has_hooks && it.cyl && step) {
      const shapeOk = square ? ['口字形', 'Square', 'R'].includes(step.shape) : isLineShape(step.shape);
      if (shapeOk) {
        const sp = stepPos(step);
        dx = (it.cyl.x || 0) - sp.x;
        dz = (it.cyl.z || 0) - sp.z;
      }
    }
    it.hookSlot = hook;
    it.dx = dx;
    it.dz = dz;
  });
  return { items, square, step, plan, cargo };
}

function updateGrabbedCargoGeometry(force) {
  const r = hangingItems();
  if (!r) {
    if (hanging.visible) { hanging.visible = false; markDirty(); }
    hangKey = '';
    return;
  }
  const { items, square, step, plan, cargo } = r;
  const rope = plan && plan.rope_length ? plan.rope_length : 300;
  const defR = plan && plan.diameter ? plan.diameter / 2 : cargo && cargo.diameter ? cargo.diameter / 2 : 550;
  const defH = plan && plan.height ? plan.height : cargo && cargo.height ? cargo.height : 1300;
  const key = JSON.stringify([S.hookState, square, S.loadState.state, step ? step.step_number : 0, rope, defR, defH,
    items.map((i) => [i.label, i.hookSlot, i.dx, i.dz, i.cyl ? [i.cyl.radius, i.cyl.height] : null])]);
  if (!force && key === hangKey && hanging.visible) return;
  hangKey = key;
  for (const c of [...hanging.children]) { hanging.remove(c); disposeTree(c); }
  if (!S.targetKnown && step) {
    S.targetPos.copy(stepPos(step));
    S.targetGoal.copy(S.targetPos);
    posMarker.all.visible = true;
    hanging.position.copy(S.targetPos);
  }
  S.departedDistance = 0;
  for (const it of items) {
    const rr = (it.cyl && it.cyl.radius) || defR;
    const hh = (it.cyl && it.cyl.height) || defH;
    if (Math.abs(it.dx) > 1 || Math.abs(it.dz) > 1) hanging.add(segments([V(0, 0, 0), V(it.dx, 0, it.dz)], lineMat(0xf59e0b)));
    hanging.add(segments([V(it.dx, 0, it.dz), V(it.dx, -rope, it.dz)], lineMat(0xfbbf24)));
    const g = new THREE.Group();
    g.position.set(it.dx, -rope - hh / 2, it.dz);
    g.add(cylinderMesh(rr, hh, 0xff5500, { emissive: 0x7a2200, specular: 0xffffff, shininess: 72, opacity: 0.92 }));
    bagEdges(g, rr, hh, 0xffb74d, 0.98, 0.92);
    g.add(label(it.label, 'tag hoisting', V(0, hh / 2 + 140, 0)));
    hanging.add(g);
  }
  hanging.visible = true;
  markDirty();
}

// -------------------------------------------------------- arrival check ---
function checkArrivalAtDestination() {
  if (S.hookState.has_hooks) return;
  if (!(S.loadState.state === 'grabbed' || S.localGrabbed.size > 0)) return;
  const plan = planOf(S.scene);
  if (!plan) return;
  const st = activeStep(plan);
  if (!st) return;
  let dest;
  if (num(st.spreader_vantor_x) === null) {
    dest = V(-(st.spreader_crane_y || 0), st.spreader_crane_z || 0, st.spreader_crane_x || 0);
  } else {
    dest = V(st.spreader_vantor_x, st.spreader_vantor_y || 0, st.spreader_vantor_z || 0);
  }
  const d = S.targetPos.distanceTo(dest);
  if (d > 300) S.departedDistance = Math.max(S.departedDistance, d);
  if (S.departedDistance > 200 && d < 60) {
    S.departedDistance = 0;
    triggerLocalPlaced(st.step_number);
  }
}
function triggerLocalPlaced(stepNo) {
  let bags = [...S.localGrabbed];
  if (!bags.length) bags = (S.loadState.grabbed_indices || []).slice();
  if (!bags.length) {
    const plan = planOf(S.scene);
    const st = plan && plan.steps.find((s) => s.step_number === stepNo);
    bags = st && Array.isArray(st.cylinder_indices) ? st.cylinder_indices.slice() : [];
  }
  bags.forEach((b) => S.localPlaced.add(b));
  S.localGrabbed.clear();
  S.loadState = { ...S.loadState, state: 'placed', grabbed_indices: [], placed_indices: [...S.localPlaced] };
  updateGrabbedCargoGeometry(true);
  buildScene(S.scene);
  updateLoadHUD();
}

// ------------------------------------------------------------ load sync ---
const sortedKey = (a) => JSON.stringify([...(a || [])].sort((x, y) => x - y));
export function syncServerLoadState(obj, force) {
  const n = normalizeServerLoad(obj);
  const key = JSON.stringify([n.running, n.state, n.current_step, n.total_steps, n.bag_count, n.shape, n.grabbed_indices, n.placed_indices, n.last_updated]);
  if (key === S.loadKey && !force) return { changed: false, visible: false };
  const before = [sortedKey([...S.localPlaced].length ? [...S.localPlaced] : S.loadState.placed_indices), S.loadState.state, sortedKey(S.loadState.grabbed_indices)];
  S.loadKey = key;
  S.loadState = n;
  S.localPlaced = new Set(n.placed_indices);
  S.localGrabbed = new Set();
  const after = [sortedKey(n.placed_indices), n.state, sortedKey(n.grabbed_indices)];
  const visible = before[0] !== after[0] || before[1] !== after[1] || before[2] !== after[2];
  return { changed: true, visible };
}
function mergeHooks(h) {
  if (!h || !(h.has_hooks === true || (typeof h.shape === 'string' && h.shape !== ''))) return false;
  const prev = JSON.stringify(S.hookState);
  S.hookState = {
    has_hooks: h.has_hooks === true,
    holding: Array.isArray(h.holding) ? h.holding.slice(0, 4).map(Boolean) : [false, false, false, false],
    positions: Array.isArray(h.positions) ? h.positions.slice(0, 4).map((v) => num(v) ?? 0) : [0, 0, 0, 0],
    held_count: num(h.held_count) ?? 0,
    shape: typeof h.shape === 'string' && h.shape ? h.shape : 'line',
  };
  return JSON.stringify(S.hookState) !== prev;
}

// --------------------------------------------------------- loading HUD ---
function updateLoadHUD() {
  const L = S.loadState;
  const hs = S.hookState;
  const sd = S.scene;
  const plan = planOf(sd);
  const cargo = sd && sd.cargo && sd.cargo.valid ? sd.cargo : null;
  const holdingHooks = hs.has_hooks ? hs.holding.filter(Boolean).length : 0;
  const active = (L.state && L.state !== 'idle') || L.current_step > 0 || (L.placed_indices || []).length > 0 || holdingHooks > 0;
  dim('load-section', !active);
  const titles = { grabbing: '抓取中 (Grabbing)', grabbed: '吊装中 (Holding)', placed: '已就位 (Placed)', completed: '装车完成 (Done)' };
  let title = titles[L.state] || '空闲 (Idle)';
  if (holdingHooks > 0 && (!L.state || L.state === 'idle')) title = '抓钩持袋 (Holding)';
  setText('ld-status', title);
  const total = L.total_steps || (plan && plan.total_steps) || 0;
  setText('ld-step', L.current_step > 0 ? '#' + L.current_step + '/' + total : DASH);
  let holding;
  let count;
  if (hs.has_hooks) {
    holding = hs.held_count > 0;
    count = hs.held_count;
  } else {
    holding = L.state === 'grabbed' || S.localGrabbed.size > 0;
    count = S.localGrabbed.size || L.bag_count || (L.grabbed_indices || []).length;
  }
  setText('ld-holding', holding ? count + ' bags' : 'None');
  const placed = S.localPlaced.size || (L.placed_indices || []).length;
  const totalBags = (cargo && cargo.count) || (plan && plan.total_cylinders) || 0;
  setText('ld-placed', totalBags ? placed + ' / ' + totalBags + ' pcs' : placed + ' pcs');
  setText('ld-progress', totalBags ? Math.round((placed / totalBags) * 100) + '%' : DASH);
  let action = '等待装车指令';
  if (holding) {
    action = L.current_step > 0
      ? 'Step #' + L.current_step + ': 吊装中 (吊绳 ' + Math.round((plan && plan.rope_length) || 300) + 'mm)'
      : '抓钩持袋中 (' + count + '/4 钩闭合)';
  } else if (L.state === 'placed') action = 'Step #' + L.current_step + ': 已就位放置完成 ✓';
  else if (L.state === 'grabbing') action = 'Step #' + L.current_step + ': 下放抓取中…';
  else if (L.state === 'completed') action = '所有货物放置完成！';
  setText('ld-action', action);
  const gl = S.localGrabbed.size ? [...S.localGrabbed] : (L.grabbed_indices || []);
  setText('ld-grabbed-ids', holding && gl.length ? gl.map((i) => '#' + i).join(', ') : DASH);
  const tag = String(hs.shape || '').toLowerCase() === 'square' ? '[口字]' : '[直线]';
  if (hs.has_hooks) {
    setText('ld-hooks', tag + ' ' + [0, 1, 2, 3].map((i) => 'H' + (i + 1) + ':' + (hs.holding[i] ? '●' : '○') + Math.round(hs.positions[i] || 0)).join(' ') + ' mm');
  } else if (hs.shape && hs.shape !== 'line') {
    setText('ld-hooks', tag);
  } else {
    setText('ld-hooks', DASH);
  }
}

// -------------------------------------------------------------- status ---
function pill(id, state, text) {
  const el = $(id);
  if (!el) return;
  el.classList.remove('ok', 'warn', 'err');
  if (state) el.classList.add(state);
  const s = el.querySelector('small');
  if (s) s.textContent = text;
}
const m2 = (mm) => ((mm || 0) / 1000).toFixed(2);

export function onStatus(st) {
  const v = st.viewers > 0 ? ' · ' + st.viewers + ' viewer' + (st.viewers > 1 ? 's' : '') : '';
  setText('app-version', (st.appVersion || 'vantor') + v);
  const hub = st.hub || {};
  pill('pill-hub', hub.connected ? 'ok' : 'err', (hub.addr || '') + ' #' + (hub.lineNo ?? 0));
  if (st.analyzing) pill('pill-analyze', 'warn', 'running…');
  else if (st.truck) pill('pill-analyze', 'ok', 'truck found');
  else pill('pill-analyze', '', 'idle');

  setText('hud-dots', (st.dots ?? 0).toLocaleString());
  setText('hud-rx', (st.rxCount ?? 0) + ' pkts');
  setText('hud-last', st.lastCh ? 'ch=' + st.lastCh + ' len=' + st.lastLength : DASH);
  setText('hud-z', (st.lastZ ?? 0) + ' mm');
  const off = st.pointOffset || { x: 0, y: 0, z: 0 };
  setText('hud-offset', off.x || off.y || off.z ? [off.x, off.y, off.z].map((q) => Math.round(q || 0)).join(',') + ' mm' : '0 mm');
  setText('hud-hubrx', Math.round((hub.rxBytes || 0) / 1024) + ' KB');

  if (st.hasTarget && st.target) {
    const t = st.target;
    dim('target-section', false);
    setText('tg-x', m2(t.x));
    setText('tg-y', m2(t.y));
    setText('tg-z', m2(t.z));
    setText('target-age', (st.targetAgeMs || 0) < 3000 ? 'live' : Math.floor(st.targetAgeMs / 1000) + 's ago');
    setText('rd-x', m2(t.x - 500));
    setText('rd-y', '7.00');
    setText('rd-z', m2(t.z - 3500));
    S.targetGoal.set(t.x || 0, t.y || 0, t.z || 0);
    if (!S.targetKnown) S.targetPos.copy(S.targetGoal);
    S.targetKnown = true;
    posMarker.lbl.element.textContent = 'POS: (' + m2(t.x) + 'm, ' + m2(t.y) + 'm, ' + m2(t.z) + 'm)';
    radarMarker.lbl.element.textContent = 'RADAR: (' + m2(t.x - 500) + 'm, ' + m2(7000) + 'm, ' + m2(t.z - 3500) + 'm)';
    showMarkers(true);
  } else {
    clearTarget();
  }

  const tr = st.truck;
  dim('truck-section', !tr);
  setText('tr-l', tr ? mval(tr.length) : DASH);
  setText('tr-w', tr ? mval(tr.width) : DASH);
  setText('tr-fence', tr ? mval(tr.depth) : DASH);
  setText('tr-floor', tr ? mval(tr.heightAboveGround) : DASH);
  setText('tr-rail', tr ? mval(tr.railTopAboveGround) : DASH);
  setText('tr-yaw', tr ? (tr.yawDeg || 0).toFixed(2) + '°' : DASH);
  setText('tr-center', tr && tr.center ? [tr.center.x, tr.center.y, tr.center.z].map((q) => Math.round(q || 0)).join(', ') : DASH);

  const mk = st.marker;
  dim('marker-section', !mk);
  if (mk) {
    const bed = mk.surfaceType === 'truck_bed';
    setText('mk-surface', bed ? 'Truck bed' : 'Ground');
    setText('mk-surf-type', bed ? 'Truck bed (车厢)' : 'Ground (地面)');
    setText('mk-r', (mk.radius || 0).toFixed(0) + ' mm');
    setText('mk-diam', m2(2 * (mk.radius || 0)) + ' m');
    setText('mk-rmse', (mk.rmse || 0).toFixed(1) + ' mm');
    setText('mk-center', [mk.centerX, mk.groundY, mk.centerZ].map((q) => (q || 0).toFixed(1)).join(', '));
    const cp = mk.cranePos || {};
    setText('mk-crane-pos', 'X:' + m2(cp.x) + 'm Y:' + m2(cp.y) + 'm Z:' + m2(cp.z) + 'm');
  } else {
    ['mk-surface', 'mk-surf-type', 'mk-r', 'mk-diam', 'mk-rmse', 'mk-center', 'mk-crane-pos'].forEach((id) => setText(id, DASH));
  }

  fillCargo(st.cargo && st.cargo.valid ? st.cargo : null);
  fillPlan(planOf(st));

  const ls = syncServerLoadState(st.load, false);
  const hooksChanged = mergeHooks(st.hooks);
  if (ls.changed || hooksChanged) {
    if (ls.visible && st.sceneVer === S.sceneVer && S.scene) {
      buildScene(S.scene);
    } else {
      updateGrabbedCargoGeometry(false);
      updateLoadHUD();
    }
  }

  if (st.sceneVer !== undefined && st.sceneVer !== S.sceneVer) {
    S.sceneVer = st.sceneVer;
    fetchScene();
  }
  if (st.pointsVer !== undefined && st.pointsVer !== S.pointsVer) {
    S.wantPointsVer = st.pointsVer;
    schedulePoints();
  }
  markDirty();
}

function clearTarget() {
  dim('target-section', true);
  ['tg-x', 'tg-y', 'tg-z', 'target-age', 'rd-x', 'rd-z'].forEach((id) => setText(id, DASH));
  showMarkers(false);
}

function fillCargo(c) {
  dim('cargo-section', !c);
  if (!c) {
    ['cg-count', 'cg-diam', 'cg-height', 'cg-layer-info', 'cg-layers', 'cg-dist', 'cg-desc'].forEach((id) => setText(id, DASH));
    return;
  }
  const layers = c.layers || 0;
  setText('cg-count', (c.count || 0) + ' pcs');
  setText('cg-diam', mval(c.diameter));
  setText('cg-height', mval(c.height));
  setText('cg-layer-info', layers + ' layer' + (layers === 1 ? '' : 's'));
  setText('cg-layers', (c.count || 0) + ' pcs (' + layers + 'L)');
  const l2 = c.layer2_cnt || 0;
  setText('cg-dist', 'L1: ' + (c.layer1_cnt || 0) + ' (' + (c.layer1_cols || 0) + 'x' + (c.layer1_rows || 0) + ') | L2: ' + l2 +
    (l2 > 0 ? ' (' + (c.layer2_cols || 0) + 'x' + (c.layer2_rows || 0) + ')' : ''));
  let desc = 'Single layer loaded';
  if (l2 > 0) {
    if (c.layer2_cols === 1) desc = 'Layer 2: Single-col (单列居中)';
    else if (c.layer2_double_rows > 0) desc = 'Layer 2: Center-outward (中间' + c.layer2_double_rows + '排双列, 外侧' + (c.layer2_single_rows || 0) + '排单列)';
    else desc = 'Layer 2: Double-col (' + (c.layer2_cols || 0) + ' cols)';
  }
  setText('cg-desc', desc);
}

function fillPlan(p) {
  dim('plan-section', !p);
  if (!p) {
    ['pl-steps', 'pl-total-steps', 'pl-total-bags', 'pl-align', 'pl-eff', 'pl-seq'].forEach((id) => setText(id, DASH));
    return;
  }
  setText('pl-steps', (p.total_steps || 0) + ' grabs');
  setText('pl-total-steps', String(p.total_steps || 0));
  setText('pl-total-bags', String(p.total_cylinders || 0));
  setText('pl-align', isPositive(p.alignment) ? '+X (正向)' : '-X (负向)');
  setText('pl-eff', DASH);
  setText('pl-seq', p.steps.map(stepTag).join(' → '));
}

async function fetchScene() {
  try {
    const res = await fetch('api/scene', { cache: 'no-store' });
    if (!res.ok) throw new Error('scene: HTTP ' + res.status);
    const sd = await res.json();
    S.sceneVer = sd.version;
    S.scene = sd;
    syncServerLoadState(sd.load, true);
    buildScene(sd);
    updateGrabbedCargoGeometry(true);
    updateLoadHUD();
  } catch (e) {
    console.error(e);
  }
}

// The browser retries a broken stream by itself, but gives up for good on
// a refused one (every viewer slot taken, the server restarting): then the
// page tries again itself, waiting longer each time, until one is live.
const STREAM_RETRY_FIRST_MS = 2000;
const STREAM_RETRY_MAX_MS = 10000;
let streamRetryMs = STREAM_RETRY_FIRST_MS;
let streamRetryTimer = null;

function connectEvents() {
  const es = new EventSource('api/events');
  es.onopen = () => {
    streamRetryMs = STREAM_RETRY_FIRST_MS;
    pill('pill-stream', 'ok', 'live');
  };
  es.onerror = () => {
    pill('pill-stream', 'err', 'reconnecting');
    pill('pill-hub', 'err', 'unknown');
    if (es.readyState !== EventSource.CLOSED || streamRetryTimer) return;
    es.close();
    streamRetryTimer = setTimeout(() => {
      streamRetryTimer = null;
      connectEvents();
    }, streamRetryMs);
    streamRetryMs = Math.min(streamRetryMs * 2, STREAM_RETRY_MAX_MS);
  };
  es.addEventListener('status', (ev) => {
    try { onStatus(JSON.parse(ev.data)); } catch (e) { console.error(e); }
  });
  es.addEventListener('camera', (ev) => {
    try { applyViewCommand(String(JSON.parse(ev.data).cmd || '')); } catch (e) { console.error(e); }
  });
  return es;
}

// ------------------------------------------------------------ commands ---
export async function runCmd(cmd, btn) {
  if (btn) btn.disabled = true;
  try {
    const res = await fetch('api/cmd', { method: 'POST', body: cmd });
    if (!res.ok) throw new Error((await res.text()).trim() || res.statusText);
    const j = await res.json();
    const result = String(j.result ?? '');
    if (result.includes('\n')) {
      const rep = $('report');
      rep.textContent = result;
      rep.scrollTop = 0;
      toast(cmd + ' → shown in Analysis report');
    } else {
      toast(cmd + ' → ' + (result || 'ok'));
    }
    return j;
  } catch (e) {
    toast(cmd + ' failed: ' + (e && e.message ? e.message : e), true);
    return null;
  } finally {
    if (btn) btn.disabled = false;
  }
}

function clearAllView() {
  cloudGeo.setDrawRange(0, 0);
  setText('hud-inbox', '0');
  setText('hud-dots', '0');
  replaceGroups();
  showMarkers(false);
  pill('pill-analyze', '', 'idle');
  setText('report', 'No analysis yet.');
  for (const id of ['truck-section', 'marker-section', 'cargo-section', 'plan-section']) dim(id, true);
  ['tr-l', 'tr-w', 'tr-fence', 'tr-floor', 'tr-rail', 'tr-yaw', 'tr-center',
    'mk-surface', 'mk-surf-type', 'mk-r', 'mk-diam', 'mk-rmse', 'mk-center', 'mk-crane-pos'].forEach((id) => setText(id, DASH));
  fillCargo(null);
  fillPlan(null);
  clearTarget();
  S.localPlaced = new Set();
  S.localGrabbed = new Set();
  S.loadState = IDLE_LOAD();
  S.loadKey = '';
  hanging.visible = false;
  hangKey = '';
  dim('load-section', true);
  ['ld-step', 'ld-holding', 'ld-placed', 'ld-progress', 'ld-action', 'ld-grabbed-ids', 'ld-hooks'].forEach((id) => setText(id, DASH));
  setText('ld-status', 'Idle');
  if (S.hookState.has_hooks) {
    updateGrabbedCargoGeometry(true);
    updateLoadHUD();
  }
  markDirty();
}

function bindButtons() {
  const on = (id, f) => { const el = $(id); if (el) el.addEventListener('click', (ev) => f(el, ev)); };
  on('btn-analyze', (b) => runCmd('vnx analyze', b));
  on('btn-drop', (b) => runCmd('vnx drop', b));
  on('btn-marker', (b) => runCmd('vnx marker', b));
  on('btn-clear', (b) => { clearAllView(); runCmd('vnx clear', b); });
  on('btn-save', (b) => runCmd('vnx save', b));
  on('btn-sim-grab', (b) => runCmd('vnx load grab ' + (S.loadState.current_step || 1), b));
  on('btn-sim-place', (b) => runCmd('vnx load place ' + (S.loadState.current_step || 1), b));
  on('btn-sim-reset', (b) => {
    S.localPlaced = new Set();
    S.localGrabbed = new Set();
    S.loadState = IDLE_LOAD();
    S.loadKey = '';
    runCmd('vnx load reset', b);
  });
  on('btn-diag', (b) => runCmd('vnx diag', b));
  on('btn-copy-report', async () => {
    const t = $('report').textContent || '';
    if (!t) return;
    try {
      await navigator.clipboard.writeText(t);
      toast('Report copied to clipboard');
    } catch (e) {
      toast('Copy failed: ' + (e && e.message ? e.message : e), true);
    }
  });
  const form = $('cmd-form');
  if (form) {
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const t = $('cmd-input').value.trim();
      if (t) runCmd(t, form.querySelector('button'));
    });
  }
  on('view-reset', () => setView(82, 60, 15000));
  on('view-top', () => setView(90, 89.9, 22000));
  on('view-side', () => setView(90, 0.5, 18000));
  const tg = (id, f) => { const el = $(id); if (el) el.addEventListener('change', () => f(el.checked)); };
  tg('tg-ortho', (v) => setOrtho(v));
  tg('tg-grid', (v) => setGrid(v));
  tg('tg-spectrum', (v) => { spectrum.visible = v; markDirty(); });
  tg('tg-labels', (v) => { document.documentElement.classList.toggle('hide-labels', !v); markDirty(); });
}

// -------------------------------------------------------------- camera ---
function setView(a, e, r, t = V(0, 0, 0)) {
  controls.target.copy(t);
  persp.position.set(t.x + r * Math.sin(a * deg) * Math.cos(e * deg), t.y + r * Math.sin(e * deg), t.z + r * Math.cos(a * deg) * Math.cos(e * deg));
  persp.lookAt(t);
  controls.update();
  markDirty();
}
function basis() {
  const fwd = controls.target.clone().sub(persp.position).normalize();
  const upRef = Math.abs(fwd.y) > 0.99 ? V(0, 0, -1) : V(0, 1, 0);
  const right = fwd.clone().cross(upRef).normalize();
  const up = right.clone().cross(fwd).normalize();
  return { right, up };
}
function pan(dir, k) {
  const d = basis()[dir].multiplyScalar(k * 100);
  controls.target.add(d);
  persp.position.add(d);
  controls.update();
  markDirty();
}
function zoom(f) {
  const off = persp.position.clone().sub(controls.target);
  const dist = Math.min(25000, Math.max(1000, off.length() * f));
  persp.position.copy(controls.target).add(off.setLength(dist));
  controls.update();
  markDirty();
}
export function applyViewCommand(text) {
  const w = text.trim().split(/\s+/)[0] || '';
  const acts = { left: () => pan('right', -1), right: () => pan('right', 1), up: () => pan('up', 1), down: () => pan('up', -1), out: () => zoom(1.1), in: () => zoom(0.9) };
  const f = acts[w];
  if (!f) return false;
  f();
  toast('qiv ' + text);
  return true;
}
function setOrtho(on) {
  S.ortho = on;
  const cb = $('tg-ortho');
  if (cb) cb.checked = on;
  setText('cam-mode', (on ? 'Orthographic' : 'Perspective') + (S.soft ? ' (software)' : ''));
  markDirty();
}
function setGrid(on) {
  S.grid = on;
  fixed.grid.visible = on;
  const cb = $('tg-grid');
  if (cb) cb.checked = on;
  markDirty();
}
window.addEventListener('keydown', (ev) => {
  if (ev.ctrlKey || ev.altKey || ev.metaKey) return;
  if (window.vantorIsTextField && window.vantorIsTextField(document.activeElement)) return;
  const k = ev.key.toLowerCase();
  const acts = { d: () => pan('right', -1), a: () => pan('right', 1), s: () => pan('up', 1), w: () => pan('up', -1), q: () => zoom(1.1), e: () => zoom(0.9), p: () => setOrtho(!S.ortho), o: () => setOrtho(!S.ortho), 5: () => setOrtho(!S.ortho), g: () => setGrid(!S.grid) };
  if (acts[k]) acts[k]();
});

function resize() {
  const w = viewport.clientWidth || window.innerWidth;
  const h = viewport.clientHeight || window.innerHeight;
  renderer.setSize(w, h);
  labels.setSize(w, h);
  persp.aspect = w / Math.max(1, h);
  persp.updateProjectionMatrix();
  markDirty();
}
window.addEventListener('resize', resize);
if (window.ResizeObserver) new ResizeObserver(resize).observe(viewport);

// ---------------------------------------------------------- frame loop ---
let lastCamHud = 0;
function frame(now) {
  requestAnimationFrame(frame);
  controls.update();
  if (S.targetKnown) {
    if (S.targetPos.distanceToSquared(S.targetGoal) > 0.25) {
      S.targetPos.lerp(S.targetGoal, 0.18);
      markDirty();
    }
    updateTargetGeometry();
  }
  fixed.dst.position.copy(controls.target);
  let cam = persp;
  if (S.ortho) {
    const dist = persp.position.distanceTo(controls.target);
    const hh = dist * Math.tan(22.5 * deg);
    const hw = hh * persp.aspect;
    Object.assign(orthoCam, { left: -hw, right: hw, top: hh, bottom: -hh });
    orthoCam.position.copy(persp.position);
    orthoCam.quaternion.copy(persp.quaternion);
    orthoCam.updateProjectionMatrix();
    cam = orthoCam;
  }
  renderer.render(scene3, cam);
  labels.render(scene3, cam);
  if (now - lastCamHud >= 150) {
    lastCamHud = now;
    const t = controls.target;
    const d = persp.position.clone().sub(t);
    const r = d.length();
    setText('cam-dst', [t.x, t.y, t.z].map(Math.round).join(', '));
    setText('cam-ang', (Math.atan2(d.x, d.z) / deg).toFixed(1) + '° / ' + (Math.asin(d.y / Math.max(r, 1e-9)) / deg).toFixed(1) + '°');
    setText('cam-rad', Math.round(r) + ' mm');
  }
}

// ------------------------------------------------------------- start-up ---
resize();
setView(82, 60, 15000);
bindButtons();
window.vantorClear = clearAllView;
window.vantorView = { renderer, controls, scene: scene3, onStatus, hangingItems, syncServerLoadState }; // for the console and the browser tests
connectEvents();
fetchScene();
schedulePoints();
requestAnimationFrame(frame);
window.vantorReady = true;
if (S.soft) {
  setOrtho(false);
  toast('WebGL unavailable — using software renderer (enable browser hardware acceleration for full speed)');
}
