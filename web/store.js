// The images the service manages, kept as one record per id. Records are
// changed in place and get a new `ver` on every change, so the list redraws a
// row only when what it shows has changed. The totals and the batch's
// progress are kept up to date change by change, never by walking the list:
// with 100,000 images a walk per frame would cost more than the frame.
import { baseName, folderOf } from './format.js';
import { BatchClock } from './progress.js';

const finished = new Set(['compressed', 'larger', 'failed']);
const pending = (state) => state === 'waiting' || state === 'compressing';
const states = ['idle', 'waiting', 'compressing', 'compressed', 'larger', 'failed'];
const byPath = (a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0);

export class Store {
  constructor() {
    this.byId = new Map();
    this.records = []; // path order, as the service lists them
    this.membershipVersion = 0; // bumps when images come or go
    this.stateVersion = 0; // bumps when any state or size changes
    this.onChange = () => {};
    this.onFinished = () => {}; // (record) a compression ended: success, larger or failure
    this.counts = Store.noCounts();
    this.before = 0; // bytes of every image as it was
    this.after = 0; // bytes of every image as it is: compressed size when compressed
    this.pendingBytes = 0; // original bytes of the images waiting or being compressed
    // The images queued since the list last had nothing waiting, those that
    // ended already too: its records carry `batch` === serial.
    this.batch = { serial: 0, active: false, members: 0, clock: new BatchClock() };
  }

  static noCounts() {
    return Object.fromEntries(states.map((state) => [state, 0]));
  }

  // What a record adds to the totals; unaccount takes it out again before it changes.
  account(record) {
    this.counts[record.state] = (this.counts[record.state] ?? 0) + 1;
    this.before += record.originalSize;
    this.after += Store.sizeNow(record);
    if (pending(record.state)) {
      this.pendingBytes += record.originalSize;
      this.join(record);
    }
  }

  unaccount(record) {
    this.counts[record.state] = (this.counts[record.state] ?? 0) - 1;
    this.before -= record.originalSize;
    this.after -= Store.sizeNow(record);
    if (pending(record.state)) this.pendingBytes -= record.originalSize;
  }

  static sizeNow(record) {
    return record.state === 'compressed' && record.compressedSize !== null ? record.compressedSize : record.originalSize;
  }

  get waitingOrCompressing() {
    return this.counts.waiting + this.counts.compressing;
  }

  // A record that waits joins the batch, which begins when the first one does.
  join(record) {
    const batch = this.batch;
    if (!batch.active) {
      batch.active = true;
      batch.serial++;
      batch.members = 0;
      batch.clock.start();
    }
    if (record.batch !== batch.serial) {
      record.batch = batch.serial;
      batch.members++;
    }
  }

  // After a change: the batch ends when nothing waits any more. Its figures
  // stay for the words that close it.
  settle() {
    if (this.batch.active && this.waitingOrCompressing === 0) this.batch.active = false;
  }

  // A change of one record, with the totals and the batch kept up to date.
  change(record, apply) {
    const wasPending = pending(record.state);
    this.unaccount(record);
    const changed = apply();
    this.account(record);
    if (wasPending && finished.has(record.state) && record.batch === this.batch.serial) {
      this.batch.clock.done(record.originalSize);
    }
    return changed;
  }

  leave(record) {
    this.unaccount(record);
    if (record.batch === this.batch.serial && this.batch.serial) this.batch.members--;
  }

  // Done and still to do in the batch; every image that waits is in it.
  batchFigures() {
    const left = this.waitingOrCompressing;
    return { total: this.batch.members, done: this.batch.members - left, left, bytesLeft: this.pendingBytes };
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
      encodedPath: file.encodedPath ?? '', // the path's bytes, when they are not UTF-8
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
      batch: 0, // the serial of the last batch the image was in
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
  // batch: the service's own count of the batch running ({done, total}),
  // which knows the images that ended before this page was opened.
  replaceAll(files, batch = null) {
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
    this.recount(batch);
    if (membershipChanged) this.membershipVersion++;
    this.stateVersion++;
    this.onChange();
  }

  // The totals from nothing, once per read of the whole list. A batch that
  // was running goes on with the images still in it; the page learns of one
  // begun elsewhere from what waits now, and of the images it ended already
  // from the service's count (batch), when given.
  recount(batch = null) {
    this.counts = Store.noCounts();
    this.before = 0;
    this.after = 0;
    this.pendingBytes = 0;
    let members = 0;
    for (const record of this.records) {
      this.account(record);
      if (record.batch === this.batch.serial) members++;
    }
    if (this.batch.serial) this.batch.members = members;
    this.settle();
    // The service's total counts every image the batch took in, those that
    // ended before this page knew of them too, and none of an earlier batch;
    // every image waiting now is in it.
    if (batch && this.batch.active) this.batch.members = Math.max(batch.total, this.waitingOrCompressing);
  }

  // Images an include took under management. One the page knows already
  // came with an event (IMAGE_ADDED, say): what the events said since is
  // newer than the include's reply, so it stays. Images of the include that
  // ended before the page heard of them belong to the batch all the same.
  add(files) {
    const fresh = [];
    for (const file of files) {
      const id = String(file.id);
      if (this.byId.has(id)) continue;
      const record = Store.makeRecord(file);
      Store.fill(record, file);
      this.byId.set(id, record);
      fresh.push(record);
    }
    for (const record of fresh) this.account(record);
    if (this.batch.active) {
      for (const record of fresh) {
        if (record.batch === this.batch.serial) continue;
        record.batch = this.batch.serial;
        this.batch.members++;
        if (finished.has(record.state)) this.batch.clock.done(record.originalSize);
      }
    }
    if (fresh.length) {
      // The service lists by path; keep that order for "sort by folder".
      fresh.sort(byPath);
      const last = this.records[this.records.length - 1];
      if (!last || byPath(last, fresh[0]) <= 0) this.records.push(...fresh);
      else this.records = merged(this.records, fresh);
      this.membershipVersion++;
    }
    this.settle();
    this.stateVersion++;
    this.onChange();
    return fresh.length;
  }

  remove(ids) {
    const gone = new Set(ids);
    const before = this.records.length;
    this.records = this.records.filter((r) => {
      if (!gone.has(r.id)) return true;
      this.leave(r);
      return false;
    });
    for (const id of gone) this.byId.delete(id);
    if (this.records.length !== before) {
      this.settle();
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
      this.change(record, () => {
        record.state = 'waiting';
        record.error = '';
        record.reason = '';
        record.message = '';
        record.mark = '';
        record.view = 'waiting';
        record.ver++;
      });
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
      changed = this.change(record, () => Store.fill(record, file)) || changed;
      if (restored && record.mark !== 'restored') {
        record.mark = 'restored';
        record.view = 'restored';
        record.ver++;
        changed = true;
      }
    }
    if (changed) {
      this.settle();
      this.stateVersion++;
      this.onChange();
    }
  }

  // One WebSocket event. Gives false for an id the page does not know, which
  // means the list it has is out of date. Costs the same however long the
  // list is, but for images coming or going.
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
    if (event.event !== 'COMPRESS_START' && event.event !== 'COMPRESS_SUCCESS' && event.event !== 'COMPRESS_FAILED') {
      return true;
    }
    this.change(record, () => Store.applyTo(record, event));
    this.settle();
    this.stateVersion++;
    if (finished.has(record.state) && event.event !== 'COMPRESS_START') this.onFinished(record);
    this.onChange();
    return true;
  }

  static applyTo(record, event) {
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
      default: // COMPRESS_FAILED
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
    }
    record.mark = '';
    record.view = record.state;
    record.ver++;
  }

  // Every image is in exactly one of the state counts.
  totals() {
    const c = this.counts;
    return { images: this.records.length, idle: c.idle, waiting: c.waiting, compressing: c.compressing,
      compressed: c.compressed, larger: c.larger, failed: c.failed, before: this.before, after: this.after };
  }
}

// Two lists in path order as one.
function merged(a, b) {
  const out = new Array(a.length + b.length);
  let i = 0;
  let j = 0;
  let k = 0;
  while (i < a.length && j < b.length) out[k++] = byPath(b[j], a[i]) < 0 ? b[j++] : a[i++];
  while (i < a.length) out[k++] = a[i++];
  while (j < b.length) out[k++] = b[j++];
  return out;
}

export function saving(record) {
  if (record.state !== 'compressed' || record.compressedSize === null || !record.originalSize) return null;
  return (record.originalSize - record.compressedSize) / record.originalSize;
}
