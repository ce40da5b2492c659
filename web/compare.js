// Before and after, at the same place: the original below, the compressed
// file above it cut off left of a divider the user drags, or one of them at a
// time (flip). Fit shows the whole picture; 1:1 puts one image pixel on one
// device pixel, on whole device pixels, so that nothing the browser smooths
// hides an artefact; zoomed in further, pixels are drawn as hard blocks.
import { imageUrl } from './api.js';
import { bytes, failureText, percent } from './format.js';

const keyStep = 0.02;
const bigKeyStep = 0.1;
// Zoom is in device pixels per image pixel: 1 is 1:1 on any screen.
const maxZoom = 8;
// Wheel and pinch stop at these on their way, so that 1:1 is easy to land on.
const zoomStops = [1, 2, 4, 8];
const panKeyStep = 40;
// A press that moves less than this is a click, not a pan.
const clickSlop = 4;

async function loadBlob(url) {
  const response = await fetch(url, { cache: 'no-store' });
  if (!response.ok) throw new Error(`the service answered ${response.status}`);
  return URL.createObjectURL(await response.blob());
}

const sameZoom = (a, b) => Math.abs(a - b) < 1e-6;

export class CompareView {
  // neighbour(record, step): the record before (-1) or after (+1) in the list, or null.
  // onMove(record): the view moved to another record.
  // restore(record), keep(record): the list's own actions on one image.
  // canRestore(record), canKeep(record): whether they apply to it now.
  constructor({ neighbour, onMove, restore, keep, canRestore, canKeep }) {
    this.neighbour = neighbour;
    this.onMove = onMove;
    this.restoreAction = restore;
    this.keepAction = keep;
    this.canRestore = canRestore;
    this.canKeep = canKeep;
    const $ = (id) => document.getElementById(id);
    this.dialog = $('compare');
    this.stage = $('stage');
    this.orig = $('img-orig');
    this.comp = $('img-comp');
    this.origCanvas = $('canvas-orig');
    this.compCanvas = $('canvas-comp');
    this.origLayer = $('layer-orig');
    this.compLayer = $('layer-comp');
    this.divider = $('divider');
    this.note = $('compare-note');
    this.title = $('compare-title');
    this.sizes = $('compare-sizes');
    this.tagLeft = $('tag-left');
    this.tagRight = $('tag-right');
    this.fitButton = $('zoom-fit');
    this.oneButton = $('zoom-1');
    this.inButton = $('zoom-in');
    this.outButton = $('zoom-out');
    this.zoomLevel = $('zoom-level');
    this.flipButton = $('view-flip');
    this.sideButton = $('flip-side');
    this.keepZoomButton = $('keep-zoom');
    this.restoreButton = $('compare-restore');
    this.keepButton = $('compare-keep');
    this.record = null;
    this.shownVer = -1;
    this.shownKind = '';
    this.sides = [];
    this.ready = false;
    this.failed = [];
    this.undecodable = false;
    this.urls = [];
    this.ticket = 0;
    this.split = 0.5;
    this.flip = false;
    this.flipShows = 'compressed';
    this.keepZoom = false;
    // Fitted, the picture follows the stage's size; otherwise zoom and
    // offset (the picture's top left in the stage, CSS pixels) stay as set.
    this.fitted = true;
    this.zoom = 1;
    this.offset = { x: 0, y: 0 };
    this.drag = null;
    this.pointers = new Map();
    this.pinch = null;

    this.fitButton.addEventListener('click', () => this.fit());
    this.oneButton.addEventListener('click', () => this.zoomAtCentre(1));
    this.inButton.addEventListener('click', () => this.zoomStep(1));
    this.outButton.addEventListener('click', () => this.zoomStep(-1));
    this.flipButton.addEventListener('click', () => this.setFlip(!this.flip));
    this.sideButton.addEventListener('click', () => this.switchSide());
    this.keepZoomButton.addEventListener('click', () => this.setKeepZoom(!this.keepZoom));
    this.restoreButton.addEventListener('click', () => this.act(this.restoreAction, this.canRestore));
    this.keepButton.addEventListener('click', () => this.act(this.keepAction, this.canKeep));
    $('compare-prev').addEventListener('click', () => this.step(-1));
    $('compare-next').addEventListener('click', () => this.step(1));
    $('compare-close').addEventListener('click', () => this.dialog.close());
    this.dialog.addEventListener('close', () => this.release());
    this.dialog.addEventListener('keydown', (event) => this.onKey(event));
    this.stage.addEventListener('pointerdown', (event) => this.onPointerDown(event));
    this.stage.addEventListener('pointermove', (event) => this.onPointerMove(event));
    this.stage.addEventListener('pointerup', (event) => this.onPointerUp(event));
    this.stage.addEventListener('pointercancel', (event) => this.onPointerUp(event));
    this.stage.addEventListener('wheel', (event) => this.onWheel(event), { passive: false });
    // Safari's trackpad pinch; other browsers send it as a wheel with ctrlKey.
    this.stage.addEventListener('gesturestart', (event) => this.onGesture(event, true));
    this.stage.addEventListener('gesturechange', (event) => this.onGesture(event, false));
    this.stage.addEventListener('dblclick', () => (this.fitted ? this.zoomAtCentre(1) : this.fit()));
    new ResizeObserver(() => this.layout()).observe(this.stage);
    // Moved to a screen of another pixel ratio: 1:1 is another CSS size there.
    const watchRatio = () => {
      matchMedia(`(resolution: ${window.devicePixelRatio}dppx)`).addEventListener('change', () => {
        this.layout();
        watchRatio();
      }, { once: true });
    };
    watchRatio();
  }

  get isOpen() {
    return this.dialog.open;
  }

  open(record) {
    if (!this.dialog.open) {
      this.dialog.showModal();
      this.split = 0.5;
      this.fitted = true;
    }
    this.show(record, { fresh: true });
  }

  // Called when any record changed: follow the one on screen.
  update() {
    if (!this.isOpen || !this.record || this.record.ver === this.shownVer) return;
    if (this.kindOf(this.record) !== this.shownKind) {
      this.show(this.record, { fresh: false });
    } else {
      this.describe();
      // Waiting, then being compressed, then failed: the same picture, new words.
      if (this.stage.getAttribute('aria-busy') === 'false') this.explain(this.failed, this.undecodable);
    }
  }

  step(delta) {
    if (!this.record) return;
    const next = this.neighbour(this.record, delta);
    if (next) {
      this.show(next, { fresh: !this.keepZoom });
      this.onMove(next);
    }
  }

  act(action, applies) {
    if (this.record && applies(this.record)) action(this.record);
  }

  release() {
    this.ticket++;
    for (const url of this.urls) URL.revokeObjectURL(url);
    this.urls = [];
    this.orig.removeAttribute('src');
    this.comp.removeAttribute('src');
    this.record = null;
    this.ready = false;
    for (const canvas of [this.origCanvas, this.compCanvas]) {
      canvas.width = 0;
      canvas.height = 0;
    }
  }

  // Which pictures there are to show: both, or the one file there is.
  kindOf(record) {
    if (record.state !== 'compressed') return 'original';
    return record.originalLetGo ? 'compressed' : 'both';
  }

  async show(record, { fresh }) {
    const ticket = ++this.ticket;
    const oldUrls = this.urls;
    this.urls = [];
    this.record = record;
    this.shownKind = this.kindOf(record);
    this.sides = this.shownKind === 'both' ? ['original', 'compressed'] : [this.shownKind];
    if (fresh) this.fitted = true;
    this.describe();
    this.paintTools();
    this.note.hidden = false;
    this.note.textContent = 'Loading…';
    this.stage.setAttribute('aria-busy', 'true');
    const images = { original: this.orig, compressed: this.comp };
    const urls = {};
    const loads = await Promise.allSettled(this.sides.map(async (side) => {
      const url = await loadBlob(imageUrl(record.id, side));
      if (ticket !== this.ticket) {
        URL.revokeObjectURL(url);
        return;
      }
      urls[side] = url;
      this.urls.push(url);
      // Decoded off the page first: the picture on screen stays until the
      // next one can take its place, and one the browser cannot show is
      // never put there.
      const probe = new Image();
      probe.src = url;
      try {
        await probe.decode();
      } catch {
        throw new Error('undecodable');
      }
    }));
    if (ticket !== this.ticket) {
      for (const url of oldUrls) URL.revokeObjectURL(url);
      return;
    }
    const failed = this.sides.filter((_, i) => loads[i].status === 'rejected');
    const undecodable = failed.length > 0 &&
      failed.every((side) => loads[this.sides.indexOf(side)].reason?.message === 'undecodable');
    for (const img of [this.orig, this.comp]) img.removeAttribute('src');
    if (failed.length === 0) {
      for (const side of this.sides) images[side].src = urls[side];
      await Promise.all(this.sides.map((side) => images[side].decode().catch(() => {})));
      if (ticket !== this.ticket) return;
    }
    for (const url of oldUrls) URL.revokeObjectURL(url);
    this.ready = failed.length === 0;
    this.failed = failed;
    this.undecodable = undecodable;
    this.paintLayers();
    this.layout();
    this.explain(failed, undecodable);
    this.stage.setAttribute('aria-busy', 'false');
  }

  explain(failed, undecodable) {
    const r = this.record;
    let text = '';
    if (failed.length) {
      if (undecodable) {
        text = failed.length === 2 ? 'The browser cannot show either picture.' : `The browser cannot show the ${failed[0]} picture.`;
      } else {
        text = failed.length === 2 ? 'Neither the original nor the compressed picture could be loaded.'
          : `The ${failed[0]} picture could not be loaded.`;
      }
    } else if (this.shownKind === 'compressed') {
      text = 'Kept compressed: its original was let go, so this is the compressed file alone.';
    } else if (this.shownKind === 'original') {
      switch (r.view) {
        case 'waiting': text = 'Not compressed yet: waiting for its turn. Showing the original.'; break;
        case 'compressing': text = 'Being compressed now. Showing the original.'; break;
        case 'larger': text = 'No smaller version was found, so the original is kept.'; break;
        case 'failed': text = `Compression failed: ${failureText(r)}. Showing the original.`; break;
        case 'restored': text = 'Restored: the original is back in place.'; break;
        default: text = 'Not compressed. Showing the original.';
      }
    }
    this.note.textContent = text;
    this.note.hidden = !text;
  }

  describe() {
    const r = this.record;
    this.shownVer = r.ver;
    this.title.textContent = r.path;
    if (r.state === 'compressed' && r.compressedSize !== null) {
      const saved = r.originalSize - r.compressedSize;
      this.sizes.textContent = `Original ${bytes(r.originalSize)} → compressed ${bytes(r.compressedSize)} · saved ${bytes(saved)} (${percent(saved, r.originalSize)})`;
    } else {
      this.sizes.textContent = `Original ${bytes(r.originalSize)}`;
    }
    this.paintTools();
  }

  paintTools() {
    const r = this.record;
    // A button that goes away takes the focus with it, and the keys with
    // it: the focus stays in the view.
    const offer = (button, on, how = 'disabled') => {
      if (!on && document.activeElement === button) this.dialog.focus();
      button[how] = !on;
    };
    offer(this.restoreButton, r && this.canRestore(r));
    offer(this.keepButton, r && this.canKeep(r));
    const both = this.shownKind === 'both';
    offer(this.flipButton, both);
    this.flipButton.setAttribute('aria-pressed', String(this.flip && both));
    offer(this.sideButton, this.flip && both, 'hidden');
    const other = this.flipShows === 'original' ? 'compressed' : 'original';
    this.sideButton.textContent = `Show ${other}`;
    this.keepZoomButton.setAttribute('aria-pressed', String(this.keepZoom));
  }

  // Which layers are on the stage: none when a picture could not be had, so
  // that no broken image is ever drawn, let alone scaled up.
  paintLayers() {
    const both = this.shownKind === 'both';
    const flipping = this.flip && both;
    const shows = (side) => this.ready && this.sides.includes(side) && (!flipping || this.flipShows === side);
    this.origLayer.hidden = !shows('original');
    this.compLayer.hidden = !shows('compressed');
    this.stage.classList.toggle('empty', !this.ready);
    this.stage.classList.toggle('flip', flipping);
    this.divider.hidden = !this.ready || !both || flipping;
    this.tagLeft.hidden = !this.ready || this.origLayer.hidden;
    this.tagRight.hidden = !this.ready || this.compLayer.hidden;
    this.tagLeft.textContent = both ? 'Original' : 'Original (only)';
    this.tagRight.textContent = both ? 'Compressed' : 'Compressed (only)';
    this.placeSplit();
  }

  setFlip(on) {
    if (this.shownKind !== 'both') return;
    this.flip = on;
    this.paintTools();
    this.paintLayers();
  }

  switchSide() {
    if (!this.flip || this.shownKind !== 'both') return;
    this.flipShows = this.flipShows === 'original' ? 'compressed' : 'original';
    this.paintTools();
    this.paintLayers();
  }

  setKeepZoom(on) {
    this.keepZoom = on;
    this.paintTools();
  }

  // ---- zoom and position

  shownImage() {
    return this.sides[0] === 'compressed' ? this.comp : this.orig;
  }

  fitZoom(dpr = window.devicePixelRatio || 1) {
    const img = this.shownImage();
    const w = img.naturalWidth || 1;
    const h = img.naturalHeight || 1;
    const sw = this.stage.clientWidth;
    const sh = this.stage.clientHeight;
    const zoom = Math.min((sw / w) * dpr, (sh / h) * dpr, maxZoom);
    // Enlarged, by a whole number: blocks of one size, none a pixel wider.
    return zoom >= 1 ? Math.floor(zoom) : zoom;
  }

  minZoom() {
    return Math.min(this.fitZoom(), 1);
  }

  geometry() {
    const dpr = window.devicePixelRatio || 1;
    const img = this.shownImage();
    const w = img.naturalWidth || 1;
    const h = img.naturalHeight || 1;
    const sw = this.stage.clientWidth;
    const sh = this.stage.clientHeight;
    const zoom = this.fitted ? this.fitZoom(dpr) : this.zoom;
    const iw = (w * zoom) / dpr;
    const ih = (h * zoom) / dpr;
    // Larger than the stage: the picture moves within its edges; smaller: centred.
    const clamp = (value, inner, outer) => (inner <= outer ? (outer - inner) / 2 : Math.min(0, Math.max(outer - inner, value)));
    // Where the picture is, as zooming and panning move it (rawX, rawY), and
    // where it is drawn (x, y): the stage itself may start between device
    // pixels (a header of fractional height, an odd window), and the picture
    // goes on whole ones of the screen. Moves start from the first, so that
    // the rounding does not add up.
    const rawX = clamp(this.fitted ? 0 : this.offset.x, iw, sw);
    const rawY = clamp(this.fitted ? 0 : this.offset.y, ih, sh);
    const box = this.stage.getBoundingClientRect();
    const x = Math.round((box.left + rawX) * dpr) / dpr - box.left;
    const y = Math.round((box.top + rawY) * dpr) / dpr - box.top;
    return { x, y, rawX, rawY, w, h, zoom, dpr, sw, sh, iw, ih, box };
  }

  layout() {
    if (!this.isOpen) return;
    const g = this.geometry();
    // An <img> would be drawn wherever layout rounds its box to, and scaled
    // to fit: a canvas on whole CSS pixels (so whole device pixels), with a
    // backing store of the screen's own pixels, is drawn to exactly.
    // At a ratio of 1.5, say, a whole CSS pixel is not a whole device pixel,
    // but two are: the canvas goes on the fewest whole CSS pixels that are.
    const unit = [1, 2, 3, 4, 5].find((k) => Math.abs(k * g.dpr - Math.round(k * g.dpr)) < 1e-6) ?? 1 / g.dpr;
    const left = Math.round(g.box.left / unit) * unit;
    const top = Math.round(g.box.top / unit) * unit;
    const cssWidth = Math.ceil(g.box.right / unit) * unit - left;
    const cssHeight = Math.ceil(g.box.bottom / unit) * unit - top;
    const width = Math.round(cssWidth * g.dpr);
    const height = Math.round(cssHeight * g.dpr);
    // The picture's top left in the canvas's pixels.
    const px = Math.round((g.box.left + g.x - left) * g.dpr);
    const py = Math.round((g.box.top + g.y - top) * g.dpr);
    const scale = g.zoom;
    const pixels = scale > 1 + 1e-6;
    for (const [img, canvas] of [[this.orig, this.origCanvas], [this.comp, this.compCanvas]]) {
      canvas.style.left = `${left - g.box.left}px`;
      canvas.style.top = `${top - g.box.top}px`;
      canvas.style.width = `${cssWidth}px`;
      canvas.style.height = `${cssHeight}px`;
      if (canvas.width !== width) canvas.width = width;
      if (canvas.height !== height) canvas.height = height;
      canvas.classList.toggle('pixels', pixels);
      const context = canvas.getContext('2d');
      context.clearRect(0, 0, width, height);
      if (!this.ready || !img.naturalWidth) continue;
      // Nearest neighbour from 1:1 up: at 1:1 it copies, above it makes blocks.
      context.imageSmoothingEnabled = scale < 1 - 1e-6;
      context.imageSmoothingQuality = 'high';
      // Only the part on screen: at 8× a photo would be a huge drawing.
      const sx = Math.max(0, Math.floor(-px / scale));
      const sy = Math.max(0, Math.floor(-py / scale));
      const ex = Math.min(img.naturalWidth, Math.ceil((width - px) / scale));
      const ey = Math.min(img.naturalHeight, Math.ceil((height - py) / scale));
      if (ex <= sx || ey <= sy) continue;
      context.drawImage(img, sx, sy, ex - sx, ey - sy, px + sx * scale, py + sy * scale, (ex - sx) * scale, (ey - sy) * scale);
    }
    this.stage.classList.toggle('pan', !this.fitted);
    this.fitButton.setAttribute('aria-pressed', String(this.fitted));
    this.oneButton.setAttribute('aria-pressed', String(sameZoom(g.zoom, 1)));
    this.inButton.disabled = g.zoom >= maxZoom - 1e-6;
    this.outButton.disabled = g.zoom <= this.minZoom() + 1e-6;
    this.zoomLevel.textContent = `${Math.round(g.zoom * 100)}%`;
    this.placeSplit();
  }

  fit() {
    this.fitted = true;
    this.layout();
  }

  // Zooms so that the stage point (px, py), CSS pixels from its top left,
  // keeps showing the same spot of the picture.
  zoomAt(zoom, px, py) {
    if (!this.ready) return;
    const g = this.geometry();
    const next = Math.min(maxZoom, Math.max(this.minZoom(), zoom));
    if (sameZoom(next, this.fitZoom(g.dpr))) {
      this.fit();
      return;
    }
    const u = (px - g.rawX) / (g.zoom / g.dpr);
    const v = (py - g.rawY) / (g.zoom / g.dpr);
    this.fitted = false;
    this.zoom = next;
    this.offset = { x: px - (u * next) / g.dpr, y: py - (v * next) / g.dpr };
    this.layout();
  }

  zoomAtCentre(zoom) {
    this.zoomAt(zoom, this.stage.clientWidth / 2, this.stage.clientHeight / 2);
  }

  // The next stop up (+1) or down (-1): fit, 1:1, 2×, 4×, 8×.
  zoomStep(direction) {
    const now = this.geometry().zoom;
    const stops = [...new Set([this.fitZoom(), ...zoomStops])].sort((a, b) => a - b);
    const next = direction > 0 ? stops.find((z) => z > now + 1e-6) : stops.reverse().find((z) => z < now - 1e-6);
    if (next === undefined) return;
    if (sameZoom(next, this.fitZoom())) this.fit();
    else this.zoomAtCentre(next);
  }

  // By a factor, stopping at 1:1 and the other stops on the way.
  zoomBy(factor, px, py) {
    const now = this.geometry().zoom;
    let next = now * factor;
    for (const stop of [this.fitZoom(), ...zoomStops]) {
      if ((now < stop - 1e-6 && next > stop) || (now > stop + 1e-6 && next < stop)) next = stop;
    }
    this.zoomAt(next, px, py);
  }

  panBy(dx, dy) {
    if (this.fitted || !this.ready) return;
    const g = this.geometry();
    this.offset = { x: g.rawX + dx, y: g.rawY + dy };
    this.layout();
  }

  onWheel(event) {
    if (!this.ready) return;
    event.preventDefault();
    // Lines and pages are as far as a mouse's notch; a pinch (ctrl) sends
    // small pixel steps and is made as quick as the fingers.
    const unit = event.deltaMode === 1 ? 33 : event.deltaMode === 2 ? 100 : 1;
    const delta = event.deltaY * unit;
    const factor = Math.pow(2, -delta / (event.ctrlKey ? 100 : 200));
    const box = this.stage.getBoundingClientRect();
    this.zoomBy(factor, event.clientX - box.left, event.clientY - box.top);
  }

  onGesture(event, start) {
    event.preventDefault();
    if (start) {
      this.gestureFrom = this.geometry().zoom;
      return;
    }
    const box = this.stage.getBoundingClientRect();
    this.zoomAt(this.gestureFrom * event.scale, event.clientX - box.left, event.clientY - box.top);
  }

  // ---- divider

  placeSplit() {
    const pct = Math.round(this.split * 1000) / 10;
    this.compLayer.style.clipPath = this.stage.classList.contains('flip') ? 'none' : `inset(0 0 0 ${pct}%)`;
    this.divider.style.left = `${pct}%`;
    this.divider.setAttribute('aria-valuenow', String(Math.round(pct)));
    this.divider.setAttribute('aria-valuetext', `${Math.round(pct)}% original, ${Math.round(100 - pct)}% compressed`);
  }

  setSplit(value) {
    this.split = Math.min(1, Math.max(0, value));
    this.placeSplit();
  }

  moveSplitTo(clientX) {
    const box = this.stage.getBoundingClientRect();
    this.setSplit((clientX - box.left) / box.width);
  }

  // ---- keys

  onKey(event) {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const key = event.key;
    const onDivider = event.target === this.divider;
    if (onDivider && (key === 'ArrowLeft' || key === 'ArrowRight' || key === 'Home' || key === 'End')) {
      const step = event.shiftKey ? bigKeyStep : keyStep;
      if (key === 'ArrowLeft') this.setSplit(this.split - step);
      if (key === 'ArrowRight') this.setSplit(this.split + step);
      if (key === 'Home') this.setSplit(0);
      if (key === 'End') this.setSplit(1);
      event.preventDefault();
      return;
    }
    if (event.target instanceof HTMLButtonElement && (key === 'Enter' || key === ' ')) return;
    // Zoomed in, Shift with the arrows moves the picture.
    if (event.shiftKey && !this.fitted && key.startsWith('Arrow')) {
      const dx = key === 'ArrowLeft' ? panKeyStep : key === 'ArrowRight' ? -panKeyStep : 0;
      const dy = key === 'ArrowUp' ? panKeyStep : key === 'ArrowDown' ? -panKeyStep : 0;
      this.panBy(dx, dy);
      event.preventDefault();
      return;
    }
    if (key === 'ArrowLeft' || key === 'ArrowUp' || key === 'PageUp') {
      this.step(-1);
    } else if (key === 'ArrowRight' || key === 'ArrowDown' || key === 'PageDown') {
      this.step(1);
    } else if (key === 'f' || key === 'F' || key === '0') {
      this.fit();
    } else if (key === '1') {
      this.zoomAtCentre(1);
    } else if (key === '+' || key === '=') {
      this.zoomStep(1);
    } else if (key === '-' || key === '_') {
      this.zoomStep(-1);
    } else if (key === 'z' || key === 'Z') {
      if (this.fitted) this.zoomAtCentre(1);
      else this.fit();
    } else if (key === 'v' || key === 'V') {
      this.setFlip(!this.flip);
    } else if (key === 'x' || key === 'X' || (key === ' ' && this.flip)) {
      this.switchSide();
    } else if (key === 'l' || key === 'L') {
      this.setKeepZoom(!this.keepZoom);
    } else if (key === 'r' || key === 'R') {
      this.act(this.restoreAction, this.canRestore);
    } else if (key === 'k' || key === 'K') {
      this.act(this.keepAction, this.canKeep);
    } else {
      return;
    }
    event.preventDefault();
  }

  // ---- pointer: divider, pan, pinch, and a click that flips

  onPointerDown(event) {
    if (event.pointerType === 'mouse' && event.button !== 0) return;
    this.pointers.set(event.pointerId, { x: event.clientX, y: event.clientY });
    this.stage.setPointerCapture(event.pointerId);
    event.preventDefault();
    if (this.pointers.size === 2 && this.ready) {
      this.startPinch();
      return;
    }
    if (this.pointers.size > 1) return;
    const onDivider = event.target.closest('.divider');
    const panning = !onDivider && !this.fitted;
    const flipping = this.flip && this.shownKind === 'both';
    if (!panning && !flipping && this.divider.hidden) return;
    this.drag = { panning, flipping: flipping && !onDivider, startX: event.clientX, startY: event.clientY, moved: false };
    if (panning) {
      this.stage.classList.add('panning');
      // From where the picture is now, so that a clamped offset does not jump.
      const g = this.geometry();
      this.drag.offset = { x: g.rawX, y: g.rawY };
    } else if (!flipping) {
      this.moveSplitTo(event.clientX);
      this.divider.focus();
    }
  }

  startPinch() {
    const [a, b] = [...this.pointers.values()];
    const box = this.stage.getBoundingClientRect();
    this.drag = null;
    this.stage.classList.remove('panning');
    this.pinch = {
      distance: Math.hypot(a.x - b.x, a.y - b.y) || 1,
      zoom: this.geometry().zoom,
      mid: { x: (a.x + b.x) / 2 - box.left, y: (a.y + b.y) / 2 - box.top },
    };
  }

  onPointerMove(event) {
    if (!this.pointers.has(event.pointerId)) return;
    this.pointers.set(event.pointerId, { x: event.clientX, y: event.clientY });
    if (this.pinch && this.pointers.size === 2) {
      const [a, b] = [...this.pointers.values()];
      const box = this.stage.getBoundingClientRect();
      const mid = { x: (a.x + b.x) / 2 - box.left, y: (a.y + b.y) / 2 - box.top };
      // The fingers' midpoint carries the picture along as it zooms.
      if (!this.fitted) this.panBy(mid.x - this.pinch.mid.x, mid.y - this.pinch.mid.y);
      this.pinch.mid = mid;
      this.zoomAt(this.pinch.zoom * (Math.hypot(a.x - b.x, a.y - b.y) / this.pinch.distance), mid.x, mid.y);
      return;
    }
    const drag = this.drag;
    if (!drag) return;
    const dx = event.clientX - drag.startX;
    const dy = event.clientY - drag.startY;
    if (Math.hypot(dx, dy) >= clickSlop) drag.moved = true;
    if (drag.panning) {
      this.offset = { x: drag.offset.x + dx, y: drag.offset.y + dy };
      this.layout();
    } else if (!drag.flipping) {
      this.moveSplitTo(event.clientX);
    }
  }

  onPointerUp(event) {
    if (!this.pointers.delete(event.pointerId)) return;
    if (this.stage.hasPointerCapture(event.pointerId)) this.stage.releasePointerCapture(event.pointerId);
    if (this.pinch) {
      if (this.pointers.size < 2) this.pinch = null;
      return;
    }
    const drag = this.drag;
    this.drag = null;
    this.stage.classList.remove('panning');
    if (drag && drag.flipping && !drag.moved && event.type === 'pointerup') this.switchSide();
  }
}
