// softrenderer.js: draws the viewer's scene on a plain 2D canvas where WebGL
// is missing. Stands in for the WebGL renderer: the 3D library's maths,
// orbit controls and label renderer keep working, only drawing is replaced.
const NEAR_W = 1; // mm in front of the camera, as the homogeneous w

export class SoftRenderer {
  constructor() {
    this.domElement = document.createElement('canvas');
    this.domElement.style.display = 'block';
    this.ctx = this.domElement.getContext('2d');
    this.off = document.createElement('canvas');
    this.offCtx = this.off.getContext('2d');
    this.isSoftRenderer = true;
    this.dirty = true;
    this.minInterval = 250;
    this.ratio = 1;
    this.width = 1;
    this.height = 1;
    this.W = 1;
    this.H = 1;
    this.lastKey = '';
    this.lastDraw = 0;
    this.drawCount = 0;
    this._alloc();
  }

  setPixelRatio(r) {
    const next = Math.min(1.5, r > 0 ? r : 1);
    if (next !== this.ratio) {
      this.ratio = next;
      this._alloc();
    }
  }

  setClearColor() { /* transparent: the page background shows through */ }

  setSize(w, h, updateStyle = true) {
    this.width = Math.max(1, w | 0);
    this.height = Math.max(1, h | 0);
    if (updateStyle !== false) {
      this.domElement.style.width = this.width + 'px';
      this.domElement.style.height = this.height + 'px';
    }
    this._alloc();
  }

  dispose() {}

  _alloc() {
    const W = Math.max(1, Math.floor(this.width * this.ratio));
    const H = Math.max(1, Math.floor(this.height * this.ratio));
    this.W = W;
    this.H = H;
    this.domElement.width = W;
    this.domElement.height = H;
    this.off.width = W;
    this.off.height = H;
    this.image = this.offCtx.createImageData(W, H);
    this.pixels = new Uint32Array(this.image.data.buffer);
    this.depth = new Float32Array(W * H);
    this.dirty = true;
  }

  render(scene, camera) {
    camera.updateMatrixWorld();
    const key = camera.matrixWorld.elements.join(',') + '|' + camera.projectionMatrix.elements.join(',');
    const now = performance.now();
    if (!this.dirty && key === this.lastKey && now - this.lastDraw < this.minInterval) return;
    this.lastKey = key;
    this.lastDraw = now;
    this.dirty = false;
    this.drawCount++;

    scene.updateMatrixWorld();
    const vp = camera.projectionMatrix.clone().multiply(camera.matrixWorldInverse);
    const ctx = this.ctx;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, this.W, this.H);

    const points = [];
    const faint = [];
    const front = [];
    scene.traverseVisible((o) => {
      if (o.isPoints) points.push(o);
      else if (o.isLine) {
        const m = o.material;
        if (m && m.transparent && m.opacity < 1) faint.push(o);
        else front.push(o);
      } else if (o.isMesh) front.push(o);
    });

    for (const o of faint) this._line(o, vp);
    if (points.length > 0) {
      this.pixels.fill(0);
      this.depth.fill(Infinity);
      for (const o of points) this._points(o, vp);
      this.offCtx.putImageData(this.image, 0, 0);
      ctx.drawImage(this.off, 0, 0);
    }
    for (const o of front) {
      if (o.isMesh) this._mesh(o, vp, camera);
      else this._line(o, vp);
    }
  }

  // Object matrix = view-projection x world, as a flat column-major array.
  _mvp(o, vp) {
    return vp.clone().multiply(o.matrixWorld).elements;
  }

  _points(o, vp) {
    const g = o.geometry;
    const pos = g && g.getAttribute('position');
    if (!pos) return;
    const e = this._mvp(o, vp);
    const col = g.getAttribute('color');
    const m = o.material;
    const W = this.W;
    const H = this.H;
    const s = Math.max(1, Math.round((m.size || 1) * this.ratio));
    let fixed = 0;
    if (!col) {
      const c = m.color;
      fixed = this._pack(c.r * 255, c.g * 255, c.b * 255);
    }
    const start = g.drawRange.start;
    const end = Math.min(pos.count, start + g.drawRange.count);
    const pa = pos.array;
    const ps = pos.itemSize;
    const ca = col ? col.array : null;
    const cs = col ? col.itemSize : 0;
    const bytes = ca && ca instanceof Uint8Array;
    for (let i = start; i < end; i++) {
      const x = pa[i * ps];
      const y = pa[i * ps + 1];
      const z = pa[i * ps + 2];
      const w = e[3] * x + e[7] * y + e[11] * z + e[15];
      if (w <= 0.001) continue;
      const nx = (e[0] * x + e[4] * y + e[8] * z + e[12]) / w;
      const ny = (e[1] * x + e[5] * y + e[9] * z + e[13]) / w;
      const nz = (e[2] * x + e[6] * y + e[10] * z + e[14]) / w;
      if (nz < -1 || nz > 1) continue;
      const px = Math.floor((nx * 0.5 + 0.5) * W);
      const py = Math.floor((0.5 - ny * 0.5) * H);
      if (px < 0 || py < 0 || px >= W || py >= H) continue;
      let rgba = fixed;
      if (ca) {
        const k = i * cs;
        rgba = bytes ? this._pack(ca[k], ca[k + 1], ca[k + 2])
          : this._pack(ca[k] * 255, ca[k + 1] * 255, ca[k + 2] * 255);
      }
      const xe = Math.min(W, px + s);
      const ye = Math.min(H, py + s);
      for (let yy = py; yy < ye; yy++) {
        let idx = yy * W + px;
        for (let xx = px; xx < xe; xx++, idx++) {
          if (nz < this.depth[idx]) {
            this.depth[idx] = nz;
            this.pixels[idx] = rgba;
          }
        }
      }
    }
  }

  _pack(r, g, b) {
    // ImageData is RGBA in memory; little-endian Uint32 reads it as ABGR.
    return ((255 << 24) | ((b & 255) << 16) | ((g & 255) << 8) | (r & 255)) >>> 0;
  }

  _project(e, x, y, z) {
    return [
      e[0] * x + e[4] * y + e[8] * z + e[12],
      e[1] * x + e[5] * y + e[9] * z + e[13],
      e[2] * x + e[6] * y + e[10] * z + e[14],
      e[3] * x + e[7] * y + e[11] * z + e[15],
    ];
  }

  _screen(h) {
    return [(h[0] / h[3] * 0.5 + 0.5) * this.W, (0.5 - h[1] / h[3] * 0.5) * this.H];
  }

  _style(m) {
    const c = m.color ? '#' + m.color.getHexString() : '#ffffff';
    return { color: c, alpha: m.transparent ? m.opacity : 1 };
  }

  _line(o, vp) {
    const g = o.geometry;
    const pos = g && g.getAttribute('position');
    if (!pos || pos.count < 2) return;
    const e = this._mvp(o, vp);
    const idx = g.index ? g.index.array : null;
    const start = g.drawRange.start;
    const total = idx ? idx.length : pos.count;
    const end = Math.min(total, start + g.drawRange.count);
    const vert = (i) => {
      const k = idx ? idx[i] : i;
      return this._project(e, pos.getX(k), pos.getY(k), pos.getZ(k));
    };
    const hs = [];
    for (let i = start; i < end; i++) hs.push(vert(i));
    const pairs = [];
    if (o.isLineSegments) {
      for (let i = 0; i + 1 < hs.length; i += 2) pairs.push([hs[i], hs[i + 1]]);
    } else {
      for (let i = 0; i + 1 < hs.length; i++) pairs.push([hs[i], hs[i + 1]]);
      if (o.isLineLoop && hs.length > 2) pairs.push([hs[hs.length - 1], hs[0]]);
    }
    const ctx = this.ctx;
    const m = o.material;
    const st = this._style(m);
    ctx.beginPath();
    let any = false;
    for (const [a0, b0] of pairs) {
      const seg = clipSegment(a0, b0);
      if (!seg) continue;
      const a = this._screen(seg[0]);
      const b = this._screen(seg[1]);
      ctx.moveTo(a[0], a[1]);
      ctx.lineTo(b[0], b[1]);
      any = true;
    }
    if (!any) return;
    ctx.globalAlpha = st.alpha;
    ctx.strokeStyle = st.color;
    ctx.lineWidth = Math.max(1, this.ratio);
    if (m.isLineDashedMaterial) {
      ctx.setLineDash([m.dashSize * 0.05 * this.ratio, m.gapSize * 0.05 * this.ratio]);
    } else {
      ctx.setLineDash([]);
    }
    ctx.stroke();
    ctx.setLineDash([]);
    ctx.globalAlpha = 1;
  }

  _mesh(o, vp, camera) {
    const g = o.geometry;
    const m = Array.isArray(o.material) ? o.material[0] : o.material;
    if (!g || !m) return;
    const e = this._mvp(o, vp);
    const ctx = this.ctx;
    const st = this._style(m);
    if (g.type === 'SphereGeometry') {
      const c = this._project(e, 0, 0, 0);
      if (c[3] < NEAR_W) return;
      const scale = o.matrixWorld.getMaxScaleOnAxis();
      const f = camera.projectionMatrix.elements[5];
      const r = (g.parameters.radius * scale * f) / c[3] * this.H / 2;
      if (r < 0.5) return;
      const [sx, sy] = this._screen(c);
      const grad = ctx.createRadialGradient(sx - 0.35 * r, sy - 0.35 * r, 0.1 * r, sx, sy, r);
      const hex = '#' + (m.color ? m.color.getHexString() : 'ffffff');
      grad.addColorStop(0, 'rgb(255,230,200)');
      grad.addColorStop(0.35, hex);
      grad.addColorStop(1, 'rgb(90,25,0)');
      ctx.globalAlpha = m.transparent ? m.opacity : 1;
      ctx.fillStyle = grad;
      ctx.beginPath();
      ctx.arc(sx, sy, r, 0, Math.PI * 2);
      ctx.fill();
      ctx.globalAlpha = 1;
      return;
    }
    const pos = g.getAttribute('position');
    if (!pos) return;
    const idx = g.index ? g.index.array : null;
    const n = idx ? idx.length : pos.count;
    const cyl = g.type === 'CylinderGeometry';
    const hs = new Array(pos.count);
    for (let i = 0; i < pos.count; i++) hs[i] = this._project(e, pos.getX(i), pos.getY(i), pos.getZ(i));
    ctx.beginPath();
    let any = false;
    for (let t = 0; t + 2 < n; t += 3) {
      const a = hs[idx ? idx[t] : t];
      const b = hs[idx ? idx[t + 1] : t + 1];
      const c = hs[idx ? idx[t + 2] : t + 2];
      if (a[3] < NEAR_W || b[3] < NEAR_W || c[3] < NEAR_W) continue;
      const pa = this._screen(a);
      const pb = this._screen(b);
      const pc = this._screen(c);
      if (cyl) {
        // Screen y points down, so a front face turns clockwise here.
        const cross = (pb[0] - pa[0]) * (pc[1] - pa[1]) - (pb[1] - pa[1]) * (pc[0] - pa[0]);
        if (-cross <= 0) continue;
      }
      ctx.moveTo(pa[0], pa[1]);
      ctx.lineTo(pb[0], pb[1]);
      ctx.lineTo(pc[0], pc[1]);
      ctx.closePath();
      any = true;
    }
    if (!any) return;
    ctx.globalAlpha = st.alpha;
    ctx.fillStyle = st.color;
    ctx.fill();
    ctx.globalAlpha = 1;
  }
}

// Cuts a homogeneous segment at w = NEAR_W; null when both ends are nearer.
export function clipSegment(a, b) {
  const aIn = a[3] >= NEAR_W;
  const bIn = b[3] >= NEAR_W;
  if (aIn && bIn) return [a, b];
  if (!aIn && !bIn) return null;
  const t = (NEAR_W - a[3]) / (b[3] - a[3]);
  const p = [0, 1, 2, 3].map((k) => a[k] + (b[k] - a[k]) * t);
  return aIn ? [a, p] : [p, b];
}
