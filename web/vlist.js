// A list that keeps only the rows in sight as elements. Rows have one fixed
// height; the elements are reused as the list scrolls, and a row is painted
// again only when its record, its place or its selection changed. Its
// geometry is read once a render, before anything is written.
const overscan = 6;
const scrollQuietMs = 120;

export class VirtualList {
  // viewport: the scrolling element; spacer: a child that gives it its height.
  // createRow(): a new row element with whatever it needs cached on it.
  // paintRow(row, record, index, looks): fills the row; looks = {selected, focused}.
  // showThumb(row, record): loads what may wait until scrolling pauses.
  constructor({ viewport, spacer, createRow, paintRow, showThumb, looks }) {
    this.viewport = viewport;
    this.spacer = spacer;
    this.createRow = createRow;
    this.paintRow = paintRow;
    this.showThumb = showThumb;
    this.looks = looks;
    this.items = [];
    this.rowHeight = 56;
    this.shown = new Map(); // index -> row element
    this.spare = [];
    this.lastScroll = -Infinity;
    this.quietTimer = 0;
    this.force = false;
    this.seen = null;
    viewport.addEventListener('scroll', () => {
      this.lastScroll = performance.now();
      this.render();
      clearTimeout(this.quietTimer);
      this.quietTimer = setTimeout(() => this.loadThumbs(), scrollQuietMs);
    }, { passive: true });
    new ResizeObserver(() => {
      this.measure();
      this.render();
    }).observe(viewport);
    this.measure();
  }

  measure() {
    const css = getComputedStyle(this.viewport).getPropertyValue('--row-h');
    const height = parseFloat(css);
    if (height > 0 && height !== this.rowHeight) {
      this.rowHeight = height;
      this.spacer.style.height = `${this.items.length * this.rowHeight}px`;
      this.force = true;
    }
  }

  setItems(items) {
    this.items = items;
    const height = `${items.length * this.rowHeight}px`;
    if (this.spacer.style.height !== height) this.spacer.style.height = height;
    this.force = true;
  }

  // Index range in sight, without the overscan.
  visibleRange() {
    const top = this.viewport.scrollTop;
    const first = Math.floor(top / this.rowHeight);
    const last = Math.min(this.items.length - 1, Math.ceil((top + this.viewport.clientHeight) / this.rowHeight) - 1);
    return [first, last];
  }

  rowAt(index) {
    return this.shown.get(index) ?? null;
  }

  // The row drawn for a record, if it is in sight.
  rowOf(record) {
    for (const row of this.shown.values()) if (row.record === record) return row;
    return null;
  }

  scrollToIndex(index) {
    const top = index * this.rowHeight;
    const bottom = top + this.rowHeight;
    const viewTop = this.viewport.scrollTop;
    const viewBottom = viewTop + this.viewport.clientHeight;
    if (top < viewTop) this.viewport.scrollTop = top;
    else if (bottom > viewBottom) this.viewport.scrollTop = bottom - this.viewport.clientHeight;
  }

  // Where the viewport is, read before a frame writes anything: a read
  // after a write would make the browser lay the page out there and then.
  readViewport() {
    this.seen = { top: this.viewport.scrollTop, height: this.viewport.clientHeight };
  }

  // seen: render with what readViewport read (once), not with a fresh read.
  render({ seen = false } = {}) {
    const count = this.items.length;
    const view = seen && this.seen ? this.seen : { top: this.viewport.scrollTop, height: this.viewport.clientHeight };
    this.seen = null;
    const top = view.top;
    const height = view.height || 600;
    const first = Math.max(0, Math.floor(top / this.rowHeight) - overscan);
    const last = Math.min(count - 1, Math.ceil((top + height) / this.rowHeight) + overscan);
    const force = this.force;
    this.force = false;
    for (const [index, row] of this.shown) {
      if (index < first || index > last || index >= count) {
        this.shown.delete(index);
        row.hidden = true;
        row.record = null;
        this.spare.push(row);
      }
    }
    const scrolling = performance.now() - this.lastScroll < scrollQuietMs;
    for (let index = first; index <= last; index++) {
      const record = this.items[index];
      let row = this.shown.get(index);
      if (!row) {
        row = this.spare.pop();
        if (!row) {
          row = this.createRow();
          this.viewport.append(row);
        }
        row.hidden = false;
        row.index = -1;
        this.shown.set(index, row);
      }
      const looks = this.looks(record, index);
      if (force || row.record !== record || row.index !== index || row.ver !== record.ver ||
          row.selected !== looks.selected || row.focused !== looks.focused) {
        const top = index * this.rowHeight;
        if (row.top !== top) {
          row.top = top;
          row.style.transform = `translateY(${top}px)`;
        }
        const fresh = row.record !== record;
        this.paintRow(row, record, index, looks, fresh);
        row.record = record;
        row.index = index;
        row.ver = record.ver;
        row.selected = looks.selected;
        row.focused = looks.focused;
        // Also on a repaint: a row whose image was compressing gets its
        // thumbnail once it is done.
        if (!scrolling) this.showThumb(row, record);
      }
    }
  }

  loadThumbs() {
    for (const row of this.shown.values()) {
      if (row.record) this.showThumb(row, row.record);
    }
  }
}
