// boot.js: runs before the page body and without the 3D library, so errors,
// uploads and the side panels keep working when the module or WebGL fail.
(function () {
  'use strict';
  var root = document.documentElement;
  var PANELS_KEY = 'vantor.panels';
  var sentReports = 0;
  var errLines = [];

  // Keys belong to the page except while the operator types: in a text
  // input, a text area or an editable element. Check boxes and buttons keep
  // the keys working after a click.
  var NOT_TEXT = { checkbox: 1, radio: 1, button: 1, submit: 1, reset: 1, file: 1, image: 1, range: 1, color: 1, hidden: 1 };
  function isTextField(el) {
    if (!el) return false;
    if (el.isContentEditable || el.tagName === 'TEXTAREA') return true;
    return el.tagName === 'INPUT' && !NOT_TEXT[String(el.type || 'text').toLowerCase()];
  }
  window.vantorIsTextField = isTextField;

  // The server takes a report of at most 2048 bytes.
  function reportText(msg) {
    var text = msg.slice(0, 2000);
    try {
      var enc = new TextEncoder();
      while (text.length && enc.encode(text).length > 2048) text = text.slice(0, Math.floor(text.length * 0.9));
    } catch (e) { /* no encoder: the cut to 2000 stays */ }
    return text;
  }

  function loadPanels() {
    var st = { left: true, right: true, auto: false };
    try {
      var v = JSON.parse(localStorage.getItem(PANELS_KEY) || 'null');
      if (v && typeof v === 'object') {
        st.left = v.left !== false;
        st.right = v.right !== false;
        st.auto = v.auto === true;
      }
    } catch (e) { /* unreadable: defaults */ }
    return st;
  }
  var panels = loadPanels();

  function savePanels() {
    try { localStorage.setItem(PANELS_KEY, JSON.stringify(panels)); } catch (e) { /* storage off */ }
  }

  function applyPanels() {
    root.classList.toggle('hide-left', !panels.left);
    root.classList.toggle('hide-right', !panels.right);
    root.classList.toggle('auto-hide', panels.auto);
    var b;
    if ((b = document.getElementById('sw-left'))) b.setAttribute('aria-pressed', String(panels.left));
    if ((b = document.getElementById('sw-right'))) b.setAttribute('aria-pressed', String(panels.right));
    if ((b = document.getElementById('sw-auto'))) b.setAttribute('aria-pressed', String(panels.auto));
  }
  applyPanels(); // before the body exists: no flash of the wrong layout

  function report(msg) {
    msg = String(msg);
    try { console.error(msg); } catch (e) { /* no console */ }
    errLines.push(msg);
    if (errLines.length > 6) errLines = errLines.slice(errLines.length - 6);
    var bar = document.getElementById('errbar');
    if (bar) {
      bar.textContent = errLines.join('\n');
      bar.hidden = false;
    }
    if (sentReports < 20) {
      sentReports++;
      try { navigator.sendBeacon('api/clientlog', reportText(msg)); } catch (e) { /* no beacon */ }
    }
  }

  var toastTimer = null;
  function toast(msg, isErr) {
    var t = document.getElementById('toast');
    if (!t) return;
    t.textContent = String(msg);
    t.classList.toggle('err', !!isErr);
    t.classList.add('show');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { t.classList.remove('show'); }, 2600);
  }

  function baseName(p) {
    p = String(p || '');
    var i = p.lastIndexOf('/');
    return i >= 0 ? p.slice(i + 1) : p;
  }

  window.addEventListener('error', function (ev) {
    var el = ev.target;
    if (el && el !== window && (el.tagName === 'SCRIPT' || el.tagName === 'LINK')) {
      report('Failed to load ' + (el.src || el.href));
      return;
    }
    var where = '';
    if (ev.filename) where = ' @ ' + baseName(ev.filename) + (ev.lineno ? ':' + ev.lineno : '');
    report('JS error: ' + ev.message + where);
  }, true);

  window.addEventListener('unhandledrejection', function (ev) {
    var r = ev.reason;
    var text = r && (r.stack || r.message) ? (r.stack || r.message) : String(r);
    report('Unhandled promise rejection: ' + text);
  }, true);

  function upload(file) {
    if (!file) return Promise.resolve();
    if (typeof window.vantorClear === 'function') {
      try { window.vantorClear(); } catch (e) { report('JS error: ' + e.message); }
    }
    toast('Uploading ' + file.name + ' (' + (file.size / 1048576).toFixed(1) + ' MB)…');
    return fetch('api/pcd?name=' + encodeURIComponent(file.name), { method: 'POST', body: file })
      .then(function (res) {
        if (!res.ok) {
          return res.text().then(function (t) { throw new Error((t || '').trim() || res.statusText); });
        }
        return res.json();
      })
      .then(function (j) {
        toast(file.name + ': ' + Number(j.points || 0).toLocaleString() + ' points loaded & analyzed');
      })
      .catch(function (e) { toast('Upload failed: ' + (e && e.message ? e.message : e), true); });
  }

  window.vantorReport = report;
  window.vantorToast = toast;
  window.vantorUpload = upload;

  // Drag and drop at window level, so a dropped file never replaces the page.
  var dragDepth = 0;
  function hasFiles(ev) {
    var dt = ev.dataTransfer;
    if (!dt || !dt.types) return false;
    for (var i = 0; i < dt.types.length; i++) if (dt.types[i] === 'Files') return true;
    return false;
  }
  function showDrop(on) {
    var d = document.getElementById('drop');
    if (d) d.hidden = !on;
  }
  window.addEventListener('dragenter', function (ev) {
    if (!hasFiles(ev)) return;
    ev.preventDefault();
    dragDepth++;
    showDrop(true);
  });
  window.addEventListener('dragover', function (ev) {
    if (!hasFiles(ev)) return;
    ev.preventDefault();
    ev.dataTransfer.dropEffect = 'copy';
  });
  window.addEventListener('dragleave', function (ev) {
    if (!hasFiles(ev)) return;
    dragDepth = Math.max(0, dragDepth - 1);
    if (dragDepth === 0) showDrop(false);
  });
  window.addEventListener('drop', function (ev) {
    ev.preventDefault();
    dragDepth = 0;
    showDrop(false);
    var files = ev.dataTransfer && ev.dataTransfer.files;
    if (files && files.length > 0) upload(files[0]);
  });

  function setPanels(next) {
    panels = next;
    applyPanels();
    savePanels();
  }

  function bindPanels() {
    var sides = {
      left: { panel: document.getElementById('hud'), tab: document.getElementById('tab-left'), timer: null },
      right: { panel: document.getElementById('actions'), tab: document.getElementById('tab-right'), timer: null }
    };
    function peek(side, on) {
      var s = sides[side];
      if (!s.panel) return;
      clearTimeout(s.timer);
      s.timer = null;
      s.panel.classList.toggle('peek', on);
    }
    function toggle(side) {
      var next = { left: panels.left, right: panels.right, auto: panels.auto };
      next[side] = !next[side];
      if (!next[side]) peek(side, false);
      setPanels(next);
    }
    function isLandscape() { return window.innerWidth >= window.innerHeight; }
    function scheduleHide(side) {
      var s = sides[side];
      clearTimeout(s.timer);
      s.timer = setTimeout(function () {
        s.timer = null;
        if (s.panel.contains(document.activeElement)) return; // typing keeps it open
        if (s.panel.matches(':hover') || (s.tab && s.tab.matches(':hover'))) return;
        s.panel.classList.remove('peek');
      }, 450);
    }
    var b;
    if ((b = document.getElementById('sw-left'))) b.addEventListener('click', function () { toggle('left'); });
    if ((b = document.getElementById('sw-right'))) b.addEventListener('click', function () { toggle('right'); });
    if ((b = document.getElementById('sw-auto'))) {
      b.addEventListener('click', function () {
        var next = { left: panels.left, right: panels.right, auto: !panels.auto };
        if (next.auto && !next.left && !next.right) { next.left = true; next.right = true; }
        if (!next.auto) { peek('left', false); peek('right', false); }
        setPanels(next);
      });
    }
    Object.keys(sides).forEach(function (side) {
      var s = sides[side];
      if (!s.panel) return;
      if (s.tab) {
        s.tab.addEventListener('click', function () {
          if (!panels[side]) {
            var next = { left: panels.left, right: panels.right, auto: panels.auto };
            next[side] = true;
            setPanels(next);
          } else if (panels.auto) {
            peek(side, !s.panel.classList.contains('peek'));
          }
        });
        s.tab.addEventListener('mouseenter', function () { if (panels.auto && panels[side]) peek(side, true); });
        s.tab.addEventListener('mouseleave', function () { if (panels.auto) scheduleHide(side); });
      }
      s.panel.addEventListener('mouseenter', function () { clearTimeout(s.timer); s.timer = null; });
      s.panel.addEventListener('mouseleave', function () { if (panels.auto) scheduleHide(side); });
    });
    window.addEventListener('mousemove', function (ev) {
      if (!panels.auto) return;
      var edge = { left: ev.clientX <= 10, right: ev.clientX >= window.innerWidth - 10 };
      Object.keys(sides).forEach(function (side) {
        var s = sides[side];
        if (!s.panel || !panels[side]) return;
        if (edge[side] && isLandscape()) {
          peek(side, true);
        } else if (s.panel.classList.contains('peek') && !s.timer &&
                   !s.panel.matches(':hover') && !(s.tab && s.tab.matches(':hover'))) {
          scheduleHide(side); // peeked from the edge, the mouse went elsewhere
        }
      });
    });
    Object.keys(sides).forEach(function (side) {
      var s = sides[side];
      if (!s.panel) return;
      s.panel.addEventListener('focusout', function () { if (panels.auto) scheduleHide(side); });
    });
    var vp = document.getElementById('viewport');
    if (vp) vp.addEventListener('pointerdown', function () { peek('left', false); peek('right', false); });

    window.addEventListener('keydown', function (ev) {
      if (ev.ctrlKey || ev.altKey || ev.metaKey) return;
      if (isTextField(document.activeElement)) return;
      if (ev.key === '[') {
        toggle('left');
      } else if (ev.key === ']') {
        toggle('right');
      } else if (ev.key === 'h' || ev.key === 'H') {
        var show = !(panels.left || panels.right);
        if (!show) { peek('left', false); peek('right', false); }
        setPanels({ left: show, right: show, auto: panels.auto });
      }
    });
  }

  function bindUploadInput() {
    var input = document.getElementById('file-input');
    if (!input) return;
    input.addEventListener('change', function () {
      var f = input.files && input.files[0];
      input.value = ''; // the same file can be chosen again
      if (f) upload(f);
    });
  }

  document.addEventListener('DOMContentLoaded', function () {
    applyPanels();
    bindPanels();
    bindUploadInput();
    setTimeout(function () {
      if (!window.vantorReady) {
        report('3D view failed to start (WebGL or module load problem). Upload still works.');
      }
    }, 6000);
  });
})();
