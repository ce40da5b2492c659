// One row of the image list: made once, painted many times. A paint writes
// only what differs from the row's last paint: a batch repaints a row for
// each of its image's events, and a write that changes nothing still costs
// the browser a style and layout pass.
import { bytes, failedForGood, percent, stateWords } from './format.js';
import { dropThumb } from './thumbs.js';
import { coverOf, folderKeyOf, watchingOffered, watchWords } from './watched.js';

let made = 0;

function el(tag, className, role) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (role) node.setAttribute('role', role);
  return node;
}

function actionButton(act, text) {
  const button = el('button');
  button.type = 'button';
  button.tabIndex = -1; // the grid is one tab stop; its keys reach every action
  button.dataset.act = act;
  button.textContent = text;
  return button;
}

export function createRow() {
  const row = el('div', 'row item', 'row');
  row.id = `row-${++made}`;
  row.hidden = true;

  const thumbCell = el('span', 'cell c-thumb', 'gridcell');
  const thumb = el('img');
  thumb.alt = '';
  thumb.decoding = 'async';
  thumb.draggable = false;
  thumb.addEventListener('error', () => { thumb.hidden = true; });
  thumb.addEventListener('load', () => { thumb.hidden = false; });
  thumbCell.append(thumb);

  const nameCell = el('span', 'cell c-name', 'gridcell');
  const name = el('span', 'name');
  const folder = el('span', 'folder');
  const folderText = el('bdi');
  folder.append(folderText);
  // Whether the folder is watched, on every row of it.
  const folderLine = el('span', 'folder-line');
  const watchBadge = el('span', 'watch-badge');
  watchBadge.hidden = true;
  folderLine.append(folder, watchBadge);
  const narrow = el('span', 'sizes-narrow');
  nameCell.append(name, folderLine, narrow);

  const original = el('span', 'cell c-orig num', 'gridcell');
  const compressed = el('span', 'cell c-comp num', 'gridcell');
  const saving = el('span', 'cell c-save num', 'gridcell');

  const stateCell = el('span', 'cell c-state', 'gridcell');
  const state = el('span', 'state');
  const reason = el('span', 'reason');
  stateCell.append(state, reason);

  const actCell = el('span', 'cell c-act', 'gridcell');
  const compare = actionButton('compare', 'Compare');
  const again = actionButton('again', 'Retry');
  const redo = actionButton('redo', 'Again');
  const keep = actionButton('keep', 'Keep');
  const remove = actionButton('remove', '✕');
  // The folder's Watch or Unwatch, on the first row of each run of its rows.
  const watchButton = el('button', 'watch-act');
  watchButton.type = 'button';
  watchButton.tabIndex = -1;
  watchButton.hidden = true;
  actCell.append(watchButton, compare, again, redo, keep, remove);

  row.append(thumbCell, nameCell, original, compressed, saving, stateCell, actCell);
  row.parts = { thumb, name, folderText, watchBadge, watchButton, narrow, original, compressed, saving, state, reason, compare, again, redo, keep, remove };
  row.thumbId = '';
  row.thumbJob = null;
  row.thumbUrl = '';
  row.painted = new Map(); // what each part of the row shows: key -> value
  return row;
}

// Sets node[name] (or node's attribute, for a name with a dash) unless the row shows it already.
function put(row, key, node, name, value) {
  if (row.painted.get(key) === value) return;
  row.painted.set(key, value);
  if (name.includes('-')) node.setAttribute(name, value);
  else node[name] = value;
}

export function paintRow(row, record, index, looks, fresh) {
  const p = row.parts;
  put(row, 'id', row.dataset, 'id', record.id);
  put(row, 'rowindex', row, 'aria-rowindex', String(index + 2)); // the header is row 1
  put(row, 'selected', row, 'aria-selected', looks.selected ? 'true' : 'false');
  if (row.painted.get('focused') !== looks.focused) {
    row.painted.set('focused', looks.focused);
    row.classList.toggle('focused', looks.focused);
  }
  if (fresh) {
    put(row, 'name', p.name, 'textContent', record.name);
    put(row, 'path', p.name, 'title', record.path);
    put(row, 'folder', p.folderText, 'textContent', record.folder);
    put(row, 'compare-label', p.compare, 'aria-label', `Compare ${record.name}`);
    put(row, 'remove-label', p.remove, 'aria-label', `Remove ${record.name} from the list`);
    put(row, 'remove-title', p.remove, 'title', 'Remove from the list (the file stays)');
    if (row.thumbId !== record.id) dropThumb(row);
  }
  const cover = paintWatch(row, record, looks.groupHead === true);
  const isCompressed = record.state === 'compressed' && record.compressedSize !== null;
  const before = bytes(record.originalSize);
  put(row, 'original', p.original, 'textContent', before);
  put(row, 'compressed', p.compressed, 'textContent', isCompressed ? bytes(record.compressedSize) : '—');
  const saved = isCompressed ? record.originalSize - record.compressedSize : 0;
  put(row, 'saving', p.saving, 'textContent', isCompressed ? percent(saved, record.originalSize) : '—');
  const good = isCompressed && saved > 0;
  if (row.painted.get('good') !== good) {
    row.painted.set('good', good);
    p.saving.classList.toggle('good', good);
  }
  put(row, 'narrow', p.narrow, 'textContent', isCompressed
    ? `${before} → ${bytes(record.compressedSize)} (−${percent(saved, record.originalSize)})`
    : before);
  const [word, why] = stateWords(record);
  // Read out when the row gets focus: its name and state, not every cell.
  const watched = !cover ? '' : cover.own ? ', watched folder' : ', in a watched folder';
  put(row, 'label', row, 'aria-label', `${record.name}, ${word}${watched}`);
  put(row, 'state', p.state, 'textContent', word);
  put(row, 'view', p.state.dataset, 'state', record.view);
  // A compressed image tells the setting it was made with and what was done.
  const made = isCompressed && record.profile
    ? `${record.profile}${record.done ? `, ${record.done}` : ''}` : '';
  put(row, 'reason', p.reason, 'textContent', why || made);
  put(row, 'reason-title', p.reason, 'title', why || made);
  // What "again" means follows the state: a compressed image goes back to its
  // original; anything else is queued once more.
  const keepable = isCompressed && !record.originalLetGo;
  put(row, 'keep-hidden', p.keep, 'hidden', !keepable);
  if (keepable) {
    put(row, 'keep-label', p.keep, 'aria-label', `Keep ${record.name} compressed and let its original go`);
    put(row, 'keep-title', p.keep, 'title', 'Keep compressed: let its original go from the cache');
  }
  if (isCompressed) {
    put(row, 'again', p.again, 'textContent', 'Restore');
    put(row, 'act', p.again.dataset, 'act', 'restore');
    put(row, 'again-label', p.again, 'aria-label', record.originalLetGo
      ? `${record.name} was kept compressed: its original was let go`
      : `Restore the original of ${record.name}`);
    put(row, 'again-disabled', p.again, 'disabled', record.originalLetGo);
  } else {
    const busy = record.state === 'waiting' || record.state === 'compressing';
    put(row, 'again', p.again, 'textContent', 'Compress');
    put(row, 'act', p.again.dataset, 'act', 'again');
    put(row, 'again-label', p.again, 'aria-label', `Compress ${record.name} again`);
    put(row, 'again-disabled', p.again, 'disabled', busy);
  }
  // Compress again: from the original, under the setting that holds now.
  p.redo.hidden = !keepable;
  if (keepable) {
    p.redo.setAttribute('aria-label', `Compress ${record.name} again from its original with the current setting`);
    p.redo.title = 'Compress again from the original with the current setting';
  }
  // A file that cannot be compressed as it is (not an image, read-only, ...)
  // is not offered a try that would end the same way.
  put(row, 'again-hidden', p.again, 'hidden', !isCompressed && failedForGood(record));
}

// The badge says which watched folder holds the image's folder and how that
// watch stands; the button watches the folder, or stops the watch that holds
// it. Gives that folder's cover (null when none watches it).
function paintWatch(row, record, groupHead) {
  const p = row.parts;
  const cover = coverOf(folderKeyOf(record));
  put(row, 'watch-hidden', p.watchBadge, 'hidden', !cover);
  if (cover) {
    const { entry, own } = cover;
    const state = watchWords(entry);
    let words = own ? 'Watching' : 'Watched';
    if (state === 'unavailable') words = `Watch unavailable${entry.reason ? `: ${entry.reason}` : ''}`;
    else if (state === 'scanning…') words += ' · scanning…';
    else if (entry.reason) words += ' · in part';
    const where = own ? 'This folder is watched' : `Watched as part of ${entry.path}`;
    put(row, 'watch-words', p.watchBadge, 'textContent', words);
    put(row, 'watch-state', p.watchBadge.dataset, 'state', entry.state);
    put(row, 'watch-title', p.watchBadge, 'title', entry.reason ? `${where}: ${entry.reason}` : where);
  }
  const offered = groupHead && watchingOffered();
  put(row, 'watch-act-hidden', p.watchButton, 'hidden', !offered);
  if (!offered) return cover;
  put(row, 'watch-act', p.watchButton.dataset, 'watch', cover ? 'unwatch' : 'watch');
  put(row, 'watch-act-text', p.watchButton, 'textContent', cover ? 'Unwatch' : 'Watch');
  put(row, 'watch-act-label', p.watchButton, 'aria-label', cover
    ? `Unwatch ${cover.entry.path}` : `Watch the folder ${record.folder}`);
  put(row, 'watch-act-title', p.watchButton, 'title', cover
    ? `Stop watching ${cover.entry.path}; its images stay in the list`
    : 'Watch this folder: images that arrive in it are compressed too');
  return cover;
}
