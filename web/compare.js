// Before and after, at the same place: the original below, the compressed
// file above it cut off left of a divider the user drags. Fit shows the whole
// picture; 1:1 shows real pixels and pans by dragging.
import { imageUrl } from './api.js';
import { bytes, failureText, percent } from './format.js';

const keyStep = 0.02;
const bigKeyStep = 0.1;
const maxFitScale = 16;

async function loadBlob(url) {
  const response = await fetch(url, { cache: 'no-store' });
  if (!response.ok) throw new Error(`${response.status}`);
  return URL.createObjectURL(await response.blob());
}

export class CompareView {
  // neighbour(record, step): the record before (-1) or after (+1) in the list, or null.
  // onMove(record): the view moved to another record.
  constructor({ neighbour, onMove }) {
    this.neighbour = neighbour;
    this.onMove = onMove;
    this.dialog = document.getElementById('compare');
    this.stage = document.getElementById('stage');
    this.orig = document.getElementById('img-orig');
    this.comp = document.getElementById('img-comp');
    this.compLayer = document.getElementById('layer-comp');
    this.divider = document.getElementById('divider');
    this.note = document.getElementById('compare-note');
    this.title = document.getElementById('compare-title');
    this.sizes = document.getElementById('compare-sizes');
    this.tagLeft = document.getElementById('tag-left');
    this.tagRight = document.getElementById('tag-right');
    this.fitButton = document.getElementById('zoom-fit');
    this.oneButton = document.getElementById('zoom-1');
    this.record = null;
    this.shownVer = -1;
    this.hasCompressed = false;
    this.urls = [];
    this.ticket = 0;
    this.split = 0.5;
    this.mode = 'fit';
    this.pan = { x: 0, y: 0 };
    this.drag = null;

    this.fitButton.addEventListener('click', () => this.setMode('fit'));
    this.oneButton.addEventListener('click', () => this.setMode('one'));
    document.getElementById('compare-prev').addEventListener('click', () => this.step(-1));
    document.getElementById('compare-next').addEventListener('click', () => this.step(1));
    document.getElementById('compare-close').addEventListener('click', () => this.dialog.close());
    this.dialog.addEventListener('close', () => this.release());
    this.dialog.addEventListener('keydown', (event) => this.onKey(event));
    this.stage.addEventListener('pointerdown', (event) => this.onPointerDown(event));
    this.stage.addEventListener('pointermove', (event) => this.onPointerMove(event));
    this.stage.addEventListener('pointerup', (event) => this.onPointerUp(event));
    this.stage.addEventListener('pointercancel', (event) => this.onPointerUp(event));
    this.stage.addEventListener('dblclick', () => this.setMode(this.mode === 'fit' ? 'one' : 'fit'));
    new ResizeObserver(() => this.layout()).observe(this.stage);
    this.orig.addEventListener('load', () => this.layout());
  }

  get isOpen() {
    return this.dialog.open;
  }

  open(record) {
    if (!this.dialog.open) {
      this.dialog.showModal();
      this.split = 0.5;
    }
    this.show(record);
  }

  // Called when any record changed: follow the one on screen.
  update() {
    if (!this.isOpen || !this.record || this.record.ver === this.shownVer) return;
    const hadCompressed = this.hasCompressed;
    const nowCompressed = this.record.state === 'compressed';
    if (hadCompressed !== nowCompressed) this.show(this.record);
    else this.describe();
  }

  step(delta) {
    if (!this.record) return;
    const next = this.neighbour(this.record, delta);
    if (next) {
      this.show(next);
      this.onMove(next);
    }
  }

  release() {
    this.ticket++;
    for (const url of this.urls) URL.revokeObjectURL(url);
    this.urls = [];
    this.orig.removeAttribute('src');
    this.comp.removeAttribute('src');
    this.record = null;
  }

  async show(record) {
    const ticket = ++this.ticket;
    const oldUrls = this.urls;
    this.urls = [];
    this.record = record;
    this.hasCompressed = record.state === 'compressed';
    this.pan = { x: 0, y: 0 };
    this.describe();
    this.note.hidden = false;
    this.note.textContent = 'Loading…';
    this.stage.setAttribute('aria-busy', 'true');
    this.compLayer.hidden = !this.hasCompressed;
    this.divider.hidden = !this.hasCompressed;
    this.tagRight.hidden = !this.hasCompressed;
    this.tagLeft.textContent = this.hasCompressed ? 'Original' : 'Original (only)';
    let origUrl = '';
    let compUrl = '';
    try {
      [origUrl, compUrl] = await Promise.all([
        loadBlob(imageUrl(record.id, 'original')),
        this.hasCompressed ? loadBlob(imageUrl(record.id, 'compressed')) : Promise.resolve(''),
      ]);
    } catch {
      if (ticket === this.ticket) {
        this.note.textContent = 'The image could not be loaded from the service.';
        this.stage.setAttribute('aria-busy', 'false');
      }
      for (const url of oldUrls) URL.revokeObjectURL(url);
      return;
    }
    if (ticket !== this.ticket) {
      for (const url of [origUrl, compUrl]) if (url) URL.revokeObjectURL(url);
      return;
    }
    this.urls = [origUrl, compUrl].filter(Boolean);
    this.orig.src = origUrl;
    if (compUrl) this.comp.src = compUrl;
    else this.comp.removeAttribute('src');
    try {
      await Promise.all([this.orig.decode(), compUrl ? this.comp.decode() : null]);
    } catch {
      // A picture the browser cannot show still gets its sizes and the note.
    }
    for (const url of oldUrls) URL.revokeObjectURL(url);
    if (ticket !== this.ticket) return;
    this.layout();
    this.explain();
    this.stage.setAttribute('aria-busy', 'false');
  }

  explain() {
    const r = this.record;
    let text = '';
    if (!this.hasCompressed) {
      switch (r.view) {
        case 'waiting': text = 'Not compressed yet: waiting for its turn. Showing the original.'; break;
        case 'compressing': text = 'Being compressed now. Showing the original.'; break;
        case 'larger': text = 'No smaller version was found, so the original is kept.'; break;
        case 'failed': text = `Compression failed: ${failureText(r)}. Showing the original.`; break;
        case 'restored': text = 'Restored: the original is back in place.'; break;
        default: text = 'Not compressed. Showing the original.';
      }
    }
    if (!this.orig.naturalWidth) text = 'The browser cannot show this image.';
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
  }

  setMode(mode) {
    this.mode = mode;
    this.pan = { x: 0, y: 0 };
    this.fitButton.setAttribute('aria-pressed', String(mode === 'fit'));
    this.oneButton.setAttribute('aria-pressed', String(mode === 'one'));
    this.stage.classList.toggle('pan', mode === 'one');
    this.layout();
  }

  geometry() {
    const w = this.orig.naturalWidth || 1;
    const h = this.orig.naturalHeight || 1;
    const sw = this.stage.clientWidth;
    const sh = this.stage.clientHeight;
    const scale = this.mode === 'fit' ? Math.min(sw / w, sh / h, maxFitScale) : 1;
    const iw = w * scale;
    const ih = h * scale;
    // Larger than the stage: the pan moves within the picture's edges.
    const clamp = (value, inner, outer) => (inner <= outer ? (outer - inner) / 2 : Math.min(0, Math.max(outer - inner, value)));
    const x = clamp((sw - iw) / 2 + this.pan.x, iw, sw);
    const y = clamp((sh - ih) / 2 + this.pan.y, ih, sh);
    return { x, y, scale, sw, sh, iw, ih };
  }

  layout() {
    if (!this.isOpen) return;
    const g = this.geometry();
    const transform = `translate(${g.x}px, ${g.y}px) scale(${g.scale})`;
    const pixels = g.scale >= 2;
    for (const img of [this.orig, this.comp]) {
      img.style.transform = transform;
      img.classList.toggle('pixels', pixels);
    }
    this.placeSplit();
  }

  placeSplit() {
    const pct = Math.round(this.split * 1000) / 10;
    this.compLayer.style.clipPath = `inset(0 0 0 ${pct}%)`;
    this.divider.style.left = `${pct}%`;
    this.divider.setAttribute('aria-valuenow', String(Math.round(pct)));
    this.divider.setAttribute('aria-valuetext', `${Math.round(pct)}% original, ${Math.round(100 - pct)}% compressed`);
  }

  setSplit(value) {
    this.split = Math.min(1, Math.max(0, value));
    this.placeSplit();
  }

  onKey(event) {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const onDivider = event.target === this.divider;
    const key = event.key;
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
    if (key === 'ArrowLeft' || key === 'ArrowUp' || key === 'PageUp') {
      this.step(-1);
    } else if (key === 'ArrowRight' || key === 'ArrowDown' || key === 'PageDown') {
      this.step(1);
    } else if (key === 'f' || key === 'F' || key === '0') {
      this.setMode('fit');
    } else if (key === '1') {
      this.setMode('one');
    } else if (key === 'z' || key === 'Z') {
      this.setMode(this.mode === 'fit' ? 'one' : 'fit');
    } else {
      return;
    }
    event.preventDefault();
  }

  onPointerDown(event) {
    if (event.button !== 0) return;
    const onDivider = event.target.closest('.divider');
    const panning = !onDivider && this.mode === 'one';
    if (!panning && !this.hasCompressed) return;
    this.drag = { panning, startX: event.clientX, startY: event.clientY, pan: { ...this.pan } };
    this.stage.setPointerCapture(event.pointerId);
    if (panning) {
      this.stage.classList.add('panning');
      // Start from where the picture is now, so a clamped pan does not jump.
      const g = this.geometry();
      this.drag.pan = { x: g.x - (g.sw - g.iw) / 2, y: g.y - (g.sh - g.ih) / 2 };
      this.pan = { ...this.drag.pan };
    } else {
      this.moveSplitTo(event.clientX);
      this.divider.focus();
    }
    event.preventDefault();
  }

  onPointerMove(event) {
    if (!this.drag) return;
    if (this.drag.panning) {
      this.pan = { x: this.drag.pan.x + event.clientX - this.drag.startX, y: this.drag.pan.y + event.clientY - this.drag.startY };
      this.layout();
    } else {
      this.moveSplitTo(event.clientX);
    }
  }

  onPointerUp(event) {
    if (!this.drag) return;
    this.drag = null;
    this.stage.classList.remove('panning');
    if (this.stage.hasPointerCapture(event.pointerId)) this.stage.releasePointerCapture(event.pointerId);
  }

  moveSplitTo(clientX) {
    const box = this.stage.getBoundingClientRect();
    this.setSplit((clientX - box.left) / box.width);
  }
}

