// The images the service manages, kept as one record per id. Records are
// changed in place and get a new `ver` on every change, so the list redraws a
// row only when what it shows has changed.
import { baseName, folderOf } from './format.js';

const finished = new Set(['compressed', 'larger', 'failed']);

export class Store {
  constructor() {
    this.byId = new Map();
    this.records = []; // path order, as the service lists them
    this.membershipVersion = 0; // bumps when images come or go
    this.stateVersion = 0; // bumps when any state or size changes
    this.onChange = () => {};
    this.onFinished = () => {}; // (record) a compression ended: success, larger or failure
  }

  get size() {
    return this.records.length;
  }

  get(id) {
    return this.byId.get(id);
  }

  static makeRecord(file) {
    const record = {
      id: String(file.id),
      path: file.path,
      name: baseName(file.path),
      folder: folderOf(file.path),
      nameKey: '',
      originalSize: 0,
      compressedSize: null,
      originalLetGo: false, // kept compressed: no original to restore
      profile: '', // the setting it was compressed under ("balanced"), and what the tools did
      done: '',
      state: 'idle',
      error: '',
      reason: '', // why it failed or stayed as it was: a code ("read-only") and a line for people
      message: '',
      mark: '', // what the page knows beyond the service: "restored", "restore-failed"
      view: 'idle',
      ver: 0,
    };
    record.nameKey = record.name.toLowerCase();
    return record;
  }

  // Takes a record from the service; gives true when something shown changed.
  static fill(record, file) {
    const compressedSize = typeof file.compressedSize === 'number' ? file.compressedSize : null;
    // A service that sends no state tells only whether an image is
    // compressed; what the events said about the others still holds.
    const state = file.state ??
      (compressedSize !== null ? 'compressed' : record.state === 'compressed' ? 'idle' : record.state);
    const error = file.error ?? '';
    const reason = file.reason ?? '';
    const message = file.message ?? '';
    const originalSize = file.originalSize ?? 0;
    const originalLetGo = file.originalLetGo === true;
    const profile = file.profile ?? '';
    const done = file.done ?? '';
    if (record.state === state && record.error === error && record.reason === reason &&
        record.message === message && record.compressedSize === compressedSize &&
        record.originalSize === originalSize && record.path === file.path && record.originalLetGo === originalLetGo &&
        record.profile === profile && record.done === done) {
      return false;
    }
    record.originalLetGo = originalLetGo;
    record.profile = profile;
    record.done = done;
    if (record.state !== state) record.mark = '';
    record.state = state;
    record.error = error;
    record.reason = reason;
    record.message = message;
    record.compressedSize = compressedSize;
    record.originalSize = originalSize;
    record.view = record.mark || state;
    record.ver++;
    return true;
  }

  // The whole list as the service has it now. Records of ids that stay keep
  // what the page knows of them (a restore it did).
  replaceAll(files) {
    const byId = new Map();
    const records = [];
    let membershipChanged = files.length !== this.records.length;
    for (const file of files) {
      const id = String(file.id);
      let record = this.byId.get(id);
      if (!record || record.path !== file.path) {
        record = Store.makeRecord(file);
        membershipChanged = true;
      }
      Store.fill(record, file);
      byId.set(id, record);
      records.push(record);
    }
    if (!membershipChanged) {
      for (let i = 0; i < records.length; i++) {
        if (records[i] !== this.records[i]) { membershipChanged = true; break; }
      }
    }
    this.byId = byId;
    this.records = records;
    if (membershipChanged) this.membershipVersion++;
    this.stateVersion++;
    this.onChange();
  }

  // Images an include took under management. One the page knows already
  // came with an event (IMAGE_ADDED, say): what the events said since is
  // newer than the include's reply, so it stays.
  add(files) {
    let added = 0;
    for (const file of files) {
      const id = String(file.id);
      if (this.byId.has(id)) continue;
      const record = Store.makeRecord(file);
      Store.fill(record, file);
      this.byId.set(id, record);
      this.records.push(record);
      added++;
    }
    if (added) {
      // The service lists by path; keep that order for "sort by folder".
      this.records.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
      this.membershipVersion++;
    }
    this.stateVersion++;
    this.onChange();
    return added;
  }

  remove(ids) {
    const gone = new Set(ids);
    const before = this.records.length;
    this.records = this.records.filter((r) => !gone.has(r.id));
    for (const id of gone) this.byId.delete(id);
    if (this.records.length !== before) {
      this.membershipVersion++;
      this.stateVersion++;
      this.onChange();
    }
  }

  setMark(record, mark) {
    if (record.mark === mark) return;
    record.mark = mark;
    record.view = mark || record.state;
    record.ver++;
    this.stateVersion++;
    this.onChange();
  }

  // Marks images as queued again, as the service does on a compress request.
  markQueued(records) {
    for (const record of records) {
      record.state = 'waiting';
      record.error = '';
      record.reason = '';
      record.message = '';
      record.mark = '';
      record.view = 'waiting';
      record.ver++;
    }
    this.stateVersion++;
    this.onChange();
  }

  // Records of images whose state changed elsewhere; restored: a restore
  // put them back. Images the page does not know are left to the next read.
  refill(files, restored) {
    let changed = false;
    for (const file of files ?? []) {
      const record = this.byId.get(String(file.id));
      if (!record) continue;
      changed = Store.fill(record, file) || changed;
      if (restored && record.mark !== 'restored') {
        record.mark = 'restored';
        record.view = 'restored';
        record.ver++;
        changed = true;
      }
    }
    if (changed) {
      this.stateVersion++;
      this.onChange();
    }
  }

  // One WebSocket event. Gives false for an id the page does not know, which
  // means the list it has is out of date.
  applyEvent(event) {
    switch (event.event) {
      case 'IMAGE_ADDED':
        this.add(event.files ?? []);
        return true;
      case 'IMAGE_REMOVED':
        this.remove((event.ids ?? []).map(String));
        return true;
      case 'IMAGE_RESTORED':
        this.refill(event.files, true);
        return true;
      case 'IMAGE_STATE':
        this.refill(event.files, false);
        return true;
      default:
        break;
    }
    const record = this.byId.get(String(event.id));
    if (!record) return false;
    switch (event.event) {
      case 'COMPRESS_START':
        record.state = 'compressing';
        record.error = '';
        record.reason = '';
        record.message = '';
        break;
      case 'COMPRESS_SUCCESS':
        record.state = 'compressed';
        record.error = '';
        record.reason = '';
        record.message = '';
        if (typeof event.compressedSize === 'number') record.compressedSize = event.compressedSize;
        record.profile = event.profile ?? record.profile;
        record.done = event.done ?? '';
        break;
      case 'COMPRESS_FAILED':
        record.reason = event.reason ?? '';
        record.message = event.message ?? '';
        if (event.error === 'COMPRESS_LARGER') {
          record.state = 'larger';
          record.error = '';
        } else if (record.state === 'compressed') {
          // A second compression of a compressed image is refused; the
          // image itself is still compressed, so the row stays as it was.
          record.error = '';
          record.reason = '';
          record.message = '';
        } else {
          record.state = 'failed';
          record.error = event.error || 'COMPRESS_FAILED';
        }
        if (record.state !== 'compressed') record.compressedSize = null;
        break;
      default:
        return true;
    }
    record.mark = '';
    record.view = record.state;
    record.ver++;
    this.stateVersion++;
    if (finished.has(record.state) && event.event !== 'COMPRESS_START') this.onFinished(record);
    this.onChange();
    return true;
  }

  totals() {
    const t = { images: this.records.length, compressed: 0, waiting: 0, compressing: 0, failed: 0, larger: 0,
      before: 0, after: 0 };
    for (const r of this.records) {
      t.before += r.originalSize;
      if (r.state === 'compressed' && r.compressedSize !== null) {
        t.compressed++;
        t.after += r.compressedSize;
      } else {
        t.after += r.originalSize;
        if (r.state === 'waiting') t.waiting++;
        else if (r.state === 'compressing') t.compressing++;
        else if (r.state === 'failed') t.failed++;
        else if (r.state === 'larger') t.larger++;
      }
    }
    return t;
  }
}

export function saving(record) {
  if (record.state !== 'compressed' || record.compressedSize === null || !record.originalSize) return null;
  return (record.originalSize - record.compressedSize) / record.originalSize;
}
