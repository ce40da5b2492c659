// velk's page: the image list, its totals and actions, kept live from the
// service's event stream. DOM work happens once per animation frame, however
// many events arrived since the last one.
import { Store, saving } from './store.js';
import { api } from './api.js';
import { VirtualList } from './vlist.js';
import { createRow, paintRow } from './rows.js';
import { showThumb } from './thumbs.js';
import { EventStream } from './socket.js';
import { FolderBrowser } from './folders.js';
import { CompareView } from './compare.js';
import { BatchControls } from './batch.js';
import { toast } from './toast.js';
import { offerUndo, withdrawUndo } from './undo.js';
import { acceptDrops } from './drop.js';
import { encodePath } from './paths.js';
import { returnFocusFromDialogs } from './focus.js';
import { SettingsDialog } from './settings.js';
import { WatchControls } from './watch.js';
import { bytes, count, percent, duration, failedForGood } from './format.js';

const $ = (id) => document.getElementById(id);
const plural = (n, one, many = `${one}s`) => `${count(n)} ${n === 1 ? one : many}`;

// What a new user reads before adding anything: what velk will do to the
// pictures, and how to have them back.
const firstWords = 'No images yet. Add a folder above, or browse to one. velk compresses every PNG and JPEG in it ' +
  'in place: a PNG is reduced to a palette of at most 256 colours (lossless when it has no more) and recompressed, ' +
  'a JPEG is re-encoded at quality 67; metadata (Exif, colour profiles, captions) is kept. Before a file changes, ' +
  'its original is kept in velk\'s cache folder, and Restore puts it back.';

const store = new Store();
// The folders of the images in the list, for a setting of their own.
new SettingsDialog({ folders: () => new Set([...store.byId.values()].map((r) => r.folder)) });

const ui = {
  sort: { key: 'path', reverse: false },
  filter: 'all',
  search: '',
  queryVersion: 0,
  view: [],
  selection: new Set(),
  selectionVersion: 0,
  anchor: null,
  focus: null,
};

// What has been drawn, so a frame redoes only what changed.
const drawn = {
  viewMembership: -1, viewState: -1, viewQuery: -1, state: -1, selection: -1, toolsState: -1, buildCost: 0, builtAt: 0,
};

const grid = $('list');
const viewport = $('viewport');

const list = new VirtualList({
  viewport,
  spacer: $('spacer'),
  createRow,
  paintRow,
  showThumb,
  // The first row of each run of one folder's rows carries the folder's own actions.
  looks: (record, index) => ({ selected: ui.selection.has(record.id), focused: record === ui.focus,
    groupHead: index === 0 || ui.view[index - 1]?.folder !== record.folder }),
});

// ---- frames

let frameAsked = false;
let laterTimer = 0;

function schedule() {
  if (frameAsked) return;
  frameAsked = true;
  requestAnimationFrame(frame);
}

function frame() {
  list.readViewport();
  // Events queued since the last frame are applied first, so that this frame shows them.
  stream.flush();
  frameAsked = false;
  const membershipChanged = drawn.viewMembership !== store.membershipVersion;
  const queryChanged = drawn.viewQuery !== ui.queryVersion;
  const stateChanged = drawn.viewState !== store.stateVersion;
  if (membershipChanged || queryChanged) {
    buildView();
  } else if (stateChanged && viewFollowsState()) {
    // With a filter or a sort by saving, rows move as states change. A long
    // list is rebuilt at most every few frames so that events keep flowing.
    const wait = drawn.buildCost * 8 - (performance.now() - drawn.builtAt);
    if (wait <= 0) {
      buildView();
    } else if (!laterTimer) {
      laterTimer = setTimeout(() => { laterTimer = 0; schedule(); }, wait);
    }
  }
  list.render({ seen: true });
  pointActiveDescendant();
  if (drawn.state !== store.stateVersion) {
    drawn.state = store.stateVersion;
    paintTotals();
    compare.update();
  }
  if (drawn.selection !== ui.selectionVersion || drawn.toolsState !== store.stateVersion) {
    drawn.selection = ui.selectionVersion;
    drawn.toolsState = store.stateVersion;
    paintSelectionTools();
  }
}

store.onChange = schedule;

// ---- the view: which records, in which order

function viewFollowsState() {
  return ui.filter !== 'all' || ui.sort.key === 'saving';
}

const filters = {
  all: () => true,
  waiting: (r) => r.state === 'waiting' || r.state === 'compressing',
  compressed: (r) => r.state === 'compressed',
  larger: (r) => r.state === 'larger',
  failed: (r) => r.state === 'failed',
  idle: (r) => r.state === 'idle',
};

const byText = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
const sorters = {
  path: null, // the service's own order
  name: (a, b) => byText(a.nameKey, b.nameKey) || byText(a.path, b.path),
  original: (a, b) => b.originalSize - a.originalSize || byText(a.path, b.path),
  saving: (a, b) => (saving(b) ?? -Infinity) - (saving(a) ?? -Infinity) || byText(a.path, b.path),
};

function buildView() {
  const started = performance.now();
  const keep = filters[ui.filter] ?? filters.all;
  const needle = ui.search;
  let view = store.records.filter((r) => keep(r) && (!needle || r.nameKey.includes(needle)));
  const sorter = sorters[ui.sort.key];
  if (sorter) view.sort(sorter);
  if (ui.sort.reverse) view.reverse();
  ui.view = view;
  list.setItems(view);
  drawn.viewMembership = store.membershipVersion;
  drawn.viewQuery = ui.queryVersion;
  drawn.viewState = store.stateVersion;
  drawn.builtAt = performance.now();
  drawn.buildCost = drawn.builtAt - started;
  grid.setAttribute('aria-rowcount', String(view.length + 1));
  const empty = view.length === 0;
  $('empty').hidden = !empty;
  if (empty) {
    $('empty-text').textContent = store.size === 0 ? firstWords : 'No images match the search or the filter.';
  }
  if (ui.focus && !store.get(ui.focus.id)) ui.focus = null;
}

function indexOfFocus() {
  return ui.focus ? ui.view.indexOf(ui.focus) : -1;
}

// Once a frame: looks among the rows drawn, not through the whole view.
function pointActiveDescendant() {
  const row = ui.focus ? list.rowOf(ui.focus) : null;
  if (row) {
    if (grid.getAttribute('aria-activedescendant') !== row.id) grid.setAttribute('aria-activedescendant', row.id);
  } else if (grid.hasAttribute('aria-activedescendant')) {
    grid.removeAttribute('aria-activedescendant');
  }
}

// ---- totals and progress

const batchControls = new BatchControls();
store.onFinished = () => refreshKept();

function setText(id, text) {
  const node = $(id);
  if (node.textContent !== text) node.textContent = text;
}

// Every image is counted once: Images is the sum of the counts after it.
// "Not compressed" (never tried, or restored) shows only when there are some.
function paintTotals() {
  const t = store.totals();
  setText('t-images', count(t.images));
  setText('t-compressed', count(t.compressed));
  setText('t-larger', count(t.larger));
  setText('t-failed', count(t.failed));
  setText('t-waiting', count(t.waiting));
  setText('t-compressing', count(t.compressing));
  setText('t-idle', count(t.idle));
  const idleShown = t.idle > 0;
  if ($('total-idle').hidden === idleShown) $('total-idle').hidden = !idleShown;
  setText('t-before', bytes(t.before));
  setText('t-after', bytes(t.after));
  const saved = t.before - t.after;
  setText('t-saved', t.before ? `${bytes(saved)} (${percent(saved, t.before)})` : '0 B');
  paintProgress();
  batchControls.paint(t);
}

// What the kept originals take in the cache: the cost of the saving, asked
// of the service a moment after whatever may have changed it. A batch ends
// thousands of images a second: each end moves the moment on, and the one
// timer waits out the rest when it fires too soon.
let keptTimer = 0;
let keptTimerAt = 0;
let keptDue = 0;
function refreshKept(delay = 300) {
  keptDue = performance.now() + delay;
  if (keptTimer && keptTimerAt <= keptDue) return;
  clearTimeout(keptTimer);
  keptTimerAt = keptDue;
  keptTimer = setTimeout(askKept, delay);
}

async function askKept() {
  const wait = keptDue - performance.now();
  if (wait > 0) {
    keptTimerAt = keptDue;
    keptTimer = setTimeout(askKept, wait);
    return;
  }
  keptTimer = 0;
  try {
    const cache = await api.cache();
    const kept = cache?.originals?.bytes;
    if (typeof kept === 'number') setText('t-kept', `originals kept: ${bytes(kept)}`);
  } catch {
    // The banner tells of a service that went away; the figure waits for it.
  }
}

let progressTimer = 0;
let progressShown = false;
let batchTold = 0; // the serial of the last batch whose end was told

// A batch that began and ended between two frames is told of all the same.
function paintProgress() {
  const active = store.batch.active;
  const figures = store.batchFigures();
  if (active && !progressShown) {
    progressShown = true;
    // The time left moves on between events too.
    progressTimer = setInterval(() => paintProgress(), 1000);
  }
  if (!active && progressShown) {
    progressShown = false;
    clearInterval(progressTimer);
  }
  if (!active && store.batch.serial > batchTold) {
    batchTold = store.batch.serial;
    if (figures.done > 0) {
      const t = store.totals();
      const saved = t.before - t.after;
      toast(`All done: ${plural(t.compressed, 'image')} compressed, ${bytes(saved)} saved (${percent(saved, t.before)}).`, 'ok');
    }
  }
  const progress = $('progress');
  if (progress.hidden === active) progress.hidden = !active;
  if (!active) {
    if (document.title !== 'velk — image compression') document.title = 'velk — image compression';
    return;
  }
  const { total, done } = figures;
  const bar = $('progress-bar');
  if (bar.max !== total) bar.max = total;
  if (bar.value !== done) bar.value = done;
  const seconds = store.batch.clock.secondsLeft(figures.bytesLeft);
  const remaining = seconds === null ? '' : duration(seconds);
  const left = !remaining ? 'estimating time left…'
    : remaining === 'a few seconds' ? 'a few seconds left' : `about ${remaining} left`;
  setText('progress-text', `${count(done)} of ${count(total)} done · ${left}`);
  const valueText = `${count(done)} of ${count(total)} done, ${left}`;
  if (bar.getAttribute('aria-valuetext') !== valueText) bar.setAttribute('aria-valuetext', valueText);
  const title = `velk — ${Math.floor((done / total) * 100)}%`;
  if (document.title !== title) document.title = title;
}

// ---- selection

// In the list's order. A small selection is looked up by id, so that the
// tools, painted on every frame with a change, do not walk a long list.
function selectedRecords() {
  if (ui.selection.size === 0) return [];
  if (ui.selection.size * 16 < store.size) {
    const chosen = [];
    for (const id of ui.selection) {
      const record = store.get(id);
      if (record) chosen.push(record);
    }
    return chosen.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  }
  return store.records.filter((r) => ui.selection.has(r.id));
}

function touchSelection() {
  ui.selectionVersion++;
  schedule();
}

function selectOnly(record) {
  ui.selection.clear();
  if (record) ui.selection.add(record.id);
  ui.anchor = record;
  touchSelection();
}

function selectRange(from, to, add) {
  if (!add) ui.selection.clear();
  let a = ui.view.indexOf(from);
  let b = ui.view.indexOf(to);
  if (a < 0) a = b;
  if (a > b) [a, b] = [b, a];
  for (let i = a; i <= b; i++) ui.selection.add(ui.view[i].id);
  touchSelection();
}

function pruneSelection() {
  let changed = false;
  for (const id of ui.selection) {
    if (!store.get(id)) {
      ui.selection.delete(id);
      changed = true;
    }
  }
  if (ui.anchor && !store.get(ui.anchor.id)) ui.anchor = null;
  if (ui.focus && store.get(ui.focus.id) !== ui.focus) ui.focus = store.get(ui.focus.id) ?? null;
  if (changed) touchSelection();
}

const canRestore = (r) => r.state === 'compressed' && !r.originalLetGo;
const canKeep = (r) => r.state === 'compressed' && r.compressedSize !== null && !r.originalLetGo;
const canCompressAgain = (r) =>
  r.state === 'idle' || r.state === 'larger' || (r.state === 'failed' && !failedForGood(r));

function paintSelectionTools() {
  const chosen = selectedRecords();
  setText('selection-count', chosen.length ? `${plural(chosen.length, 'image')} selected` : 'No selection');
  $('act-compress').disabled = !chosen.some(canCompressAgain);
  $('act-restore').disabled = !chosen.some(canRestore);
  $('act-keep').disabled = !chosen.some(canKeep);
  $('act-remove').disabled = chosen.length === 0;
  $('act-compare').disabled = !(ui.focus || chosen.length);
  // A button that did its work and is disabled now hands focus to the list.
  const active = document.activeElement;
  if (active instanceof HTMLButtonElement && active.disabled && active.closest('.actions')) {
    grid.focus({ preventScroll: true });
  }
}

// ---- reading the list, and the event stream

let loading = null;
let loadAgain = false;
let buffered = null;
let reloadTimer = 0;

// Events that arrive while the list is being read are applied after it, in
// order, so that the reply (which may be older than them) does not win.
function reload() {
  if (loading) {
    loadAgain = true;
    return loading;
  }
  buffered = [];
  loading = (async () => {
    let empty = false;
    try {
      const { files, paused, batch } = await api.list();
      batchControls.setPaused(paused);
      empty = files.length === 0;
      store.replaceAll(files, batch);
      refreshKept();
      const events = buffered;
      buffered = null;
      for (const event of events) applyEvent(event);
      pruneSelection();
    } catch (error) {
      buffered = null;
      toast(error.message, 'error');
    } finally {
      loading = null;
      if (loadAgain) {
        loadAgain = false;
        reload();
      }
    }
    if (empty) await bringBack();
  })();
  return loading;
}

// The service starts with an empty list; the images it had when it last ran
// are kept by path, and a page that finds the list empty takes them back.
// Images velk compressed before come back compressed (or not smaller) without
// a tool run; the ones not done are queued again.
const bringBackBatch = 2000;
let bringing = null;

function bringBack() {
  if (!bringing) {
    bringing = (async () => {
      try {
        const encoded = await api.added();
        if (encoded.length === 0 || store.size > 0) return;
        for (let i = 0; i < encoded.length; i += bringBackBatch) {
          const batch = encoded.slice(i, i + bringBackBatch);
          await including(async () => ({ files: await api.includeEncodedList(batch) }));
        }
        // Counted in the list: another window may have brought some back first.
        const back = store.size;
        if (back) toast(`${plural(back, 'image')} from the last session ${back === 1 ? 'is' : 'are'} back in the list.`, 'info');
      } catch (error) {
        toast(`Could not bring back the last session's images: ${error.message}`, 'error');
      } finally {
        bringing = null;
      }
    })();
  }
  return bringing;
}

function reloadSoon() {
  clearTimeout(reloadTimer);
  reloadTimer = setTimeout(reload, 250);
}

// Includes whose reply has not come yet, and the events meanwhile for ids
// the page does not know: the worker may start an image before its include's
// reply arrives, and that reply (older than the events) must not win.
let includesInFlight = 0;
let heldForIncludes = [];

// Includes answered: a progress event of one may come after its reply.
const includesAnswered = new Set();

// "scanning… N found" beside the add field while an include walks.
function showScanning(found) {
  const shown = $('add-progress');
  if (includesInFlight === 0) {
    shown.hidden = true;
    shown.textContent = '';
    return;
  }
  shown.textContent = `scanning… ${count(found)} found`;
  shown.hidden = false;
}

async function including(call) {
  includesInFlight++;
  if (includesInFlight === 1) showScanning(0);
  try {
    const reply = await call();
    if (reply.include) includesAnswered.add(String(reply.include));
    store.add(reply.files);
    return reply;
  } finally {
    includesInFlight--;
    if (includesInFlight === 0) showScanning(0);
    const held = heldForIncludes;
    heldForIncludes = [];
    for (const event of held) applyEvent(event);
  }
}

// The restore this page asked for and has no reply to yet: its images not
// told of so far, and how many were.
let restoring = null;

function showRestoring() {
  const shown = $('restore-progress');
  shown.hidden = !restoring;
  shown.textContent = restoring ? `Restoring… ${count(restoring.done)} of ${count(restoring.total)}` : '';
}

const restoreEvents = new Set(['RESTORE_SUCCESS', 'RESTORE_FAILED']);

function applyEvent(event) {
  if (watches.applyEvent(event)) return;
  if (event.event === 'INCLUDE_PROGRESS') {
    if (!includesAnswered.has(String(event.include))) showScanning(event.found);
    return;
  }
  if (restoreEvents.has(event.event) && restoring?.waiting.delete(String(event.id))) {
    restoring.done++;
    showRestoring();
  }
  if (buffered) {
    buffered.push(event);
    return;
  }
  if (batchControls.applyEvent(event)) return;
  if (includesInFlight > 0 && !store.get(String(event.id))) {
    heldForIncludes.push(event);
    return;
  }
  // Each row changes as its original comes back, in every window.
  if (restoreEvents.has(event.event)) {
    store.refill(event.files, event.event === 'RESTORE_SUCCESS');
    return;
  }
  // An id the page does not know: images came from elsewhere (another
  // window, a script) or the service restarted. Read the list again.
  if (!store.applyEvent(event)) reloadSoon();
  // Another window may have removed images this one had selected.
  if (event.event === 'IMAGE_REMOVED') pruneSelection();
}

let everConnected = false;
const stream = new EventStream({
  onEvents: (events) => {
    for (const event of events) applyEvent(event);
  },
  onOpen: (wasDown) => {
    $('banner').hidden = true;
    if (wasDown && everConnected) toast('Connection to the service is back.', 'ok');
    everConnected = true;
    reload();
    watches.reload();
  },
  onDown: () => {
    const banner = $('banner');
    banner.textContent = everConnected
      ? 'Connection lost — reconnecting…'
      : 'Cannot reach the velk service — retrying…';
    banner.hidden = false;
  },
});

// ---- adding images

let homeFolder = '';

async function home() {
  if (!homeFolder) homeFolder = (await api.browse('')).path;
  return homeFolder;
}

// Paths as people paste them: quoted, as file:// addresses, with ~ for home.
async function cleanPath(text) {
  let path = text.trim();
  if ((path.startsWith('"') && path.endsWith('"')) || (path.startsWith("'") && path.endsWith("'"))) {
    path = path.slice(1, -1);
  }
  if (path.startsWith('file://')) {
    try {
      path = decodeURIComponent(new URL(path).pathname);
    } catch {
      // Left as typed; the service will say it does not exist.
    }
  }
  if (path === '~' || path.startsWith('~/')) path = (await home()) + path.slice(1);
  if (path.length > 1) path = path.replace(/\/+$/, '');
  return path;
}

// encoded: the path in the service's byte-exact encoding, when the folder
// browser gave it.
async function explainNothingNew(path, encoded = '') {
  if (store.records.some((r) => r.path === path)) return [`${path} is already in the list.`, 'warn'];
  let reply;
  try {
    reply = encoded ? await api.browseEncoded(encoded) : await api.browse(path);
  } catch (error) {
    if (error.status === 0) return [error.message, 'error'];
    switch (error.detail) {
      case 'not a folder':
        return [`${path} is not a PNG or JPEG image (or it is already in the list).`, 'warn'];
      case 'folder not found':
        return [`Not found: ${path}. Check the spelling of the folder or file.`, 'error'];
      case 'permission denied':
        return [`velk may not read ${path} (permission denied).`, 'error'];
      case '':
        return [`No new images found in ${path}.`, 'warn'];
      default:
        return [`${path}: ${error.detail}.`, 'error'];
    }
  }
  const inside = `${reply.path === '/' ? '' : reply.path}/`;
  if (store.records.some((r) => r.path.startsWith(inside))) {
    return [`No new images found in ${path}: the ones there are already in the list.`, 'warn'];
  }
  return [`No PNG or JPEG images found in ${path} or its subfolders.`, 'warn'];
}

// Folders (or files) the search had to pass by, each with why: nothing is
// left out in silence.
function tellSkipped(skipped) {
  if (!skipped.length) return;
  const shown = skipped.slice(0, 3).map((s) => `${s.path} (${s.reason})`).join(', ');
  const more = skipped.length > 3 ? ` and ${count(skipped.length - 3)} more` : '';
  toast(`Skipped ${plural(skipped.length, 'folder or file', 'folders or files')} velk could not read: ${shown}${more}.`,
    'warn');
}

let adding = false;

async function addPaths(text) {
  const typed = text.split(/\r?\n/).map((line) => line.trim()).filter(Boolean);
  if (typed.length === 0) {
    toast('Type or paste the path of a folder or image first, or use Browse….', 'warn');
    return;
  }
  if (adding) return;
  adding = true;
  $('add-button').disabled = true;
  const left = [];
  try {
    for (const line of typed) {
      let path;
      try {
        path = await cleanPath(line);
      } catch (error) {
        toast(error.message, 'error');
        left.push(line);
        continue;
      }
      if (!path.startsWith('/')) {
        toast(`"${line}" is not a full path: start it with / (or ~ for your home folder).`, 'error');
        left.push(line);
        continue;
      }
      let files;
      let skipped;
      try {
        ({ files, skipped } = await including(() => api.include([path])));
      } catch (error) {
        toast(`Could not add ${path}: ${error.message}`, 'error');
        left.push(line);
        if (error.status === 0) break;
        continue;
      }
      if (files.length) {
        toast(`Added ${plural(files.length, 'image')} from ${path}; compressing.`, 'ok');
      } else if (!skipped.length) {
        const [words, kind] = await explainNothingNew(path);
        toast(words, kind);
        if (kind === 'error') left.push(line);
      }
      tellSkipped(skipped);
    }
  } finally {
    adding = false;
    $('add-button').disabled = false;
  }
  const field = $('add-paths');
  field.value = left.join('\n');
  fitField();
}

function fitField() {
  const field = $('add-paths');
  field.style.height = '';
  // An empty field would grow to fit its wrapped placeholder.
  if (field.value) field.style.height = `${Math.min(field.scrollHeight + 2, 160)}px`;
}

$('add-form').addEventListener('submit', (event) => {
  event.preventDefault();
  addPaths($('add-paths').value);
});
$('add-paths').addEventListener('keydown', (event) => {
  if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
    event.preventDefault();
    addPaths($('add-paths').value);
  }
});
$('add-paths').addEventListener('input', fitField);

// A folder from the browser goes to the service byte for byte, whatever its
// name holds; what is shown is its text.
async function addBrowsed(path, encoded) {
  if (adding) return;
  adding = true;
  try {
    const { files, skipped } = await including(() => api.includeEncoded(encoded));
    if (files.length) {
      toast(`Added ${plural(files.length, 'image')} from ${path}; compressing.`, 'ok');
    } else if (!skipped.length) {
      const [words, kind] = await explainNothingNew(path, encoded);
      toast(words, kind);
    }
    tellSkipped(skipped);
  } catch (error) {
    toast(`Could not add ${path}: ${error.message}`, 'error');
  } finally {
    adding = false;
  }
}

const folderBrowser = new FolderBrowser({ onAdd: (path, encoded) => addBrowsed(path, encoded) });
$('browse-button').addEventListener('click', () => folderBrowser.show());
const watches = new WatchControls({
  including, cleanPath, folderBrowser, field: $('add-paths'), viewport, repaint: () => { list.force = true; schedule(); },
});

acceptDrops({
  onPaths: async (paths) => {
    for (const { path, encoded } of paths) await addBrowsed(path, encoded);
  },
  onNamesOnly: () => {
    toast('The browser gave only the names of what was dropped, not where it is: velk needs a path. ' +
      'Paste or type the path of the folder or file here.', 'warn');
    $('add-paths').focus();
  },
});

// ---- actions

async function compressAgain(records) {
  withdrawUndo();
  const targets = records.filter(canCompressAgain);
  const compressed = records.filter((r) => r.state === 'compressed').length;
  const forGood = records.filter(failedForGood);
  if (targets.length === 0) {
    if (forGood.length && !compressed) {
      toast(forGood.length === 1
        ? `${forGood[0].name} cannot be compressed as it is: ${forGood[0].message}.`
        : `${plural(forGood.length, 'image')} cannot be compressed as they are (not images, read-only, …).`, 'warn');
      return;
    }
    toast(compressed
      ? 'Compressed images are compressed already: restore them first to compress them again.'
      : 'These images are already waiting or being compressed.', 'warn');
    return;
  }
  const asked = new Map(targets.map((r) => [r, r.ver]));
  try {
    await api.compress(targets.map((r) => r.id));
  } catch (error) {
    toast(`Could not compress again: ${error.message}`, 'error');
    return;
  }
  // An event may have come before the reply (a result taken back from the
  // cache is done at once): what it said is newer than "waiting".
  store.markQueued(targets.filter((r) => r.ver === asked.get(r)));
  let words = `Compressing ${plural(targets.length, 'image')} again.`;
  if (compressed) words += ` ${plural(compressed, 'compressed image was', 'compressed images were')} left as they are; restore them first.`;
  toast(words, 'info');
}

// From the original again, under the setting that holds now.
async function compressFromOriginal(records) {
  const targets = records.filter((r) => r.state === 'compressed' && !r.originalLetGo);
  if (targets.length === 0) return;
  try {
    await api.compressAgain(targets.map((r) => r.id));
  } catch (error) {
    toast(`Could not compress again: ${error.message}`, 'error');
    return;
  }
  toast(`Compressing ${plural(targets.length, 'image')} again from the original.`, 'info');
}

async function restore(records) {
  const targets = records.filter(canRestore);
  if (targets.length === 0) {
    toast('Nothing to restore: only compressed images have an original put aside.', 'warn');
    return;
  }
  let reply;
  restoring = { waiting: new Set(targets.map((r) => String(r.id))), done: 0, total: targets.length };
  showRestoring();
  try {
    reply = await api.restore(targets.map((r) => r.id));
  } catch (error) {
    toast(`Could not restore: ${error.message}`, 'error');
    return;
  } finally {
    restoring = null;
    showRestoring();
  }
  // The reply says why an image stayed as it is (an edit saved over it, say);
  // the list as it is now says where each stands.
  const reasons = new Map((reply?.refused ?? []).map((refusal) => [refusal.id, refusal.reason]));
  await reload();
  const failed = [];
  const restored = [];
  for (const target of targets) {
    const now = store.get(target.id);
    if (!now) continue;
    if (now.state === 'compressed') {
      store.setMark(now, 'restore-failed');
      failed.push(reasons.has(now.id) ? `${now.name} (${reasons.get(now.id)})` : now.name);
    } else {
      store.setMark(now, 'restored');
      restored.push(now);
    }
  }
  // Their results stay in the cache: compressing them again takes those
  // back, without a tool run.
  if (restored.length) {
    offerUndo(`Restored ${plural(restored.length, 'original')}.`, 'ok',
      () => compressAgain(restored.map((r) => store.get(r.id)).filter(Boolean)));
  }
  refreshKept(0);
  if (failed.length) {
    const names = failed.slice(0, 3).join(', ') + (failed.length > 3 ? ` and ${count(failed.length - 3)} more` : '');
    toast(`Not restored: ${names}. The file there now is left as it is.`, 'error');
  }
}

// Asks in the confirmation dialog; gives { ok, forget }. choice: offer to
// keep (the default) or forget the originals.
function confirmWith({ title, text, ok, choice = false }) {
  const dialog = $('confirm');
  setText('confirm-title', title);
  setText('confirm-text', text);
  $('confirm-ok').textContent = ok;
  $('confirm-choice').hidden = !choice;
  dialog.querySelector('input[value="keep"]').checked = true;
  dialog.returnValue = '';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => {
      const forget = choice && dialog.querySelector('input[value="forget"]').checked;
      resolve({ ok: dialog.returnValue === 'ok', forget });
    }, { once: true });
    dialog.showModal();
    $('confirm-ok').focus();
  });
}

async function keepCompressed(records) {
  withdrawUndo();
  const targets = records.filter(canKeep);
  if (targets.length === 0) {
    toast('Only compressed images whose original is kept can be kept compressed.', 'warn');
    return;
  }
  const size = targets.reduce((sum, r) => sum + r.originalSize, 0);
  const which = targets.length === 1 ? `"${targets[0].name}"` : plural(targets.length, 'image');
  const answer = await confirmWith({
    title: 'Keep compressed?',
    text: `${which} will stay compressed as ${targets.length === 1 ? 'it is' : 'they are'}, and ` +
      `${targets.length === 1 ? 'its original' : 'their originals'} (${bytes(size)}) will go from velk's cache. ` +
      'They can no longer be restored.',
    ok: `Keep compressed, let ${bytes(size)} go`,
  });
  if (!answer.ok) return;
  let reply;
  try {
    reply = await api.forget(targets.map((r) => r.id));
  } catch (error) {
    toast(`Could not keep compressed: ${error.message}`, 'error');
    return;
  }
  await reload();
  refreshKept(0);
  const kept = reply?.forgotten?.length ?? 0;
  const refused = reply?.refused ?? [];
  if (kept) toast(`Kept ${plural(kept, 'image')} compressed; ${kept === 1 ? 'its original was' : 'their originals were'} let go.`, 'ok');
  if (refused.length) {
    const names = refused.slice(0, 3).map((r) => `${store.get(r.id)?.name ?? r.id} (${r.reason})`).join(', ');
    toast(`Not kept compressed: ${names}.`, 'error');
  }
}

async function remove(records) {
  if (records.length === 0) return;
  const ids = records.map((r) => r.id);
  // An image with its original in the cache: keep the original (as always)
  // or forget it with the image.
  const withOriginals = records.filter(canKeep);
  let forget = false;
  if (withOriginals.length) {
    const size = withOriginals.reduce((sum, r) => sum + r.originalSize, 0);
    const answer = await confirmWith({
      title: `Remove ${plural(records.length, 'image')} from the list?`,
      text: `The files stay as they are. ${plural(withOriginals.length, 'compressed image has', 'compressed images have')} ` +
        `an original in velk's cache (${bytes(size)}).`,
      ok: 'Remove from list',
      choice: true,
    });
    if (!answer.ok) return;
    forget = answer.forget;
  }
  const gone = new Set(ids);
  // Focus goes to the next row that stays, or else the one before; worked
  // out now, since the service's event may take the rows away before its reply.
  const focused = ui.focus && gone.has(ui.focus.id) ? ui.focus : null;
  let next = null;
  if (focused) {
    const index = indexOfFocus();
    for (let i = index + 1; i < ui.view.length && !next; i++) if (!gone.has(ui.view[i].id)) next = ui.view[i];
    for (let i = index - 1; i >= 0 && !next; i--) if (!gone.has(ui.view[i].id)) next = ui.view[i];
  }
  try {
    await api.remove(ids, forget);
  } catch (error) {
    toast(`Could not remove: ${error.message}`, 'error');
    return;
  }
  if (focused && (ui.focus === focused || ui.focus === null)) {
    ui.focus = next && store.get(next.id) ? next : null;
    ui.anchor = ui.focus;
  }
  store.remove(ids);
  for (const id of ids) ui.selection.delete(id);
  touchSelection();
  grid.focus({ preventScroll: true });
  const words = `Removed ${plural(records.length, 'image')} from the list; the files stay as they are`;
  if (forget) {
    refreshKept(0);
    withdrawUndo();
    toast(`${words}, their originals were let go.`, 'info');
  } else {
    offerUndo(`${words}.`, 'info', () => includeAgain(records));
  }
}

// Removed images come back as they were: the service knows each by its
// bytes, and one it compressed comes back compressed.
async function includeAgain(records) {
  const encoded = records.map((r) => r.encodedPath || encodePath(r.path));
  let files;
  try {
    ({ files } = await including(async () => ({ files: await api.includeEncodedList(encoded) })));
  } catch (error) {
    toast(`Could not bring back the removed images: ${error.message}`, 'error');
    return;
  }
  const back = files.map((file) => store.get(String(file.id))).filter(Boolean);
  if (back.length === 0) return;
  ui.selection.clear();
  for (const record of back) ui.selection.add(record.id);
  ui.focus = back[0];
  ui.anchor = back[0];
  touchSelection();
  toast(`${plural(back.length, 'image')} back in the list.`, 'ok');
}

function openCompare(record) {
  if (!record) return;
  ui.focus = record;
  touchSelection();
  compare.open(record);
}

const compare = new CompareView({
  neighbour: (record, step) => {
    const index = ui.view.indexOf(record);
    if (index < 0) return ui.view[0] ?? null;
    return ui.view[index + step] ?? null;
  },
  // The list's focus follows the view; what the user selected stays selected.
  onMove: (record) => {
    ui.focus = record;
    touchSelection();
    list.scrollToIndex(ui.view.indexOf(record));
  },
  restore: (record) => restore([record]),
  keep: (record) => keepCompressed([record]),
  canRestore,
  canKeep,
});

const orSelection = () => {
  const chosen = selectedRecords();
  return chosen.length ? chosen : ui.focus ? [ui.focus] : [];
};

$('act-compress').addEventListener('click', () => compressAgain(selectedRecords()));
$('act-restore').addEventListener('click', () => restore(selectedRecords()));
$('act-remove').addEventListener('click', () => remove(selectedRecords()));
$('act-keep').addEventListener('click', () => keepCompressed(selectedRecords()));
$('act-compare').addEventListener('click', () => openCompare(ui.focus ?? selectedRecords()[0]));
$('select-all').addEventListener('click', () => {
  for (const r of ui.view) ui.selection.add(r.id);
  touchSelection();
});

// ---- sort, filter, search

function setSort(key, reverse) {
  ui.sort = { key, reverse };
  $('sort-select').value = key;
  $('sort-reverse').setAttribute('aria-pressed', String(reverse));
  const natural = key === 'path' || key === 'name' ? 'ascending' : 'descending';
  const flipped = natural === 'ascending' ? 'descending' : 'ascending';
  for (const header of grid.querySelectorAll('[role=columnheader][data-sort]')) {
    const active = header.dataset.sort === key || (header.dataset.sort === 'name' && key === 'path');
    header.setAttribute('aria-sort', active ? (reverse ? flipped : natural) : 'none');
    for (const button of header.querySelectorAll('button')) {
      button.toggleAttribute('data-active', button.dataset.sort === key);
    }
  }
  ui.queryVersion++;
  schedule();
}

grid.querySelector('.row.head').addEventListener('click', (event) => {
  const button = event.target.closest('button[data-sort]');
  if (!button) return;
  const key = button.dataset.sort;
  setSort(key, ui.sort.key === key ? !ui.sort.reverse : false);
});
$('sort-select').addEventListener('change', (event) => setSort(event.target.value, false));
$('sort-reverse').addEventListener('click', () => setSort(ui.sort.key, !ui.sort.reverse));
$('filter').addEventListener('change', (event) => {
  ui.filter = event.target.value;
  ui.queryVersion++;
  schedule();
});
$('search').addEventListener('input', (event) => {
  ui.search = event.target.value.trim().toLowerCase();
  ui.queryVersion++;
  schedule();
});

// ---- mouse and keys on the list

viewport.addEventListener('click', (event) => {
  const row = event.target.closest('.row.item');
  if (!row || !row.record) return;
  const record = row.record;
  const button = event.target.closest('button[data-act]');
  if (button) {
    // The grid is the list's one control: focus is on the row whose button
    // was used, moves from there, and comes back there from a dialog.
    ui.focus = record;
    touchSelection();
    grid.focus({ preventScroll: true });
    const act = button.dataset.act;
    if (act === 'compare') openCompare(record);
    else if (act === 'again') compressAgain([record]);
    else if (act === 'restore') restore([record]);
    else if (act === 'redo') compressFromOriginal([record]);
    else if (act === 'keep') keepCompressed([record]);
    else if (act === 'remove') remove([record]);
    return;
  }
  if (event.shiftKey && ui.anchor) {
    selectRange(ui.anchor, record, event.ctrlKey || event.metaKey);
  } else if (event.ctrlKey || event.metaKey) {
    if (ui.selection.has(record.id)) ui.selection.delete(record.id);
    else ui.selection.add(record.id);
    ui.anchor = record;
    touchSelection();
  } else {
    selectOnly(record);
  }
  ui.focus = record;
  grid.focus({ preventScroll: true });
});

viewport.addEventListener('dblclick', (event) => {
  const row = event.target.closest('.row.item');
  if (row && row.record && !event.target.closest('button')) openCompare(row.record);
});

grid.addEventListener('focus', () => {
  if (!ui.focus && ui.view.length) {
    const [first] = list.visibleRange();
    ui.focus = ui.view[Math.max(0, first)] ?? ui.view[0];
    touchSelection();
  }
});

function moveFocus(index, extend) {
  if (ui.view.length === 0) return;
  index = Math.max(0, Math.min(ui.view.length - 1, index));
  ui.focus = ui.view[index];
  if (extend) selectRange(ui.anchor ?? ui.focus, ui.focus, false);
  else if (!ui.anchor || !extend) ui.anchor = ui.focus;
  list.scrollToIndex(index);
  touchSelection();
}

grid.addEventListener('keydown', (event) => {
  if (event.target !== grid) return;
  const index = indexOfFocus();
  const page = Math.max(1, Math.floor(viewport.clientHeight / list.rowHeight) - 1);
  const mod = event.ctrlKey || event.metaKey;
  switch (event.key) {
    case 'ArrowDown': moveFocus(index + 1, event.shiftKey); break;
    case 'ArrowUp': moveFocus(index < 0 ? 0 : index - 1, event.shiftKey); break;
    case 'PageDown': moveFocus(index + page, event.shiftKey); break;
    case 'PageUp': moveFocus(index - page, event.shiftKey); break;
    case 'Home': moveFocus(0, event.shiftKey); break;
    case 'End': moveFocus(ui.view.length - 1, event.shiftKey); break;
    case ' ':
      if (!ui.focus) return;
      if (event.shiftKey && ui.anchor) {
        selectRange(ui.anchor, ui.focus, true);
      } else {
        if (ui.selection.has(ui.focus.id)) ui.selection.delete(ui.focus.id);
        else ui.selection.add(ui.focus.id);
        ui.anchor = ui.focus;
        touchSelection();
      }
      break;
    case 'a':
    case 'A':
      if (!mod) return;
      for (const r of ui.view) ui.selection.add(r.id);
      touchSelection();
      break;
    case 'Escape':
      if (ui.selection.size === 0) return;
      ui.selection.clear();
      touchSelection();
      break;
    case 'Enter':
      openCompare(ui.focus);
      break;
    case 'Delete':
      remove(orSelection());
      break;
    default:
      return;
  }
  event.preventDefault();
});

returnFocusFromDialogs(() => grid.focus({ preventScroll: true }));

// ---- start

setSort('path', false);
// The list is read at once, without waiting for the event stream, so that
// rows show soon; it is read again when the stream opens, since whatever
// changed in between came before the stream could tell of it.
reload();
stream.start();
schedule();
