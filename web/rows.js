// One row of the image list: made once, painted many times.
import { bytes, failedForGood, percent, stateWords } from './format.js';
import { dropThumb } from './thumbs.js';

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
  const narrow = el('span', 'sizes-narrow');
  nameCell.append(name, folder, narrow);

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
  actCell.append(compare, again, redo, keep, remove);

  row.append(thumbCell, nameCell, original, compressed, saving, stateCell, actCell);
  row.parts = { thumb, name, folderText, narrow, original, compressed, saving, state, reason, compare, again, redo, keep, remove };
  row.thumbId = '';
  row.thumbJob = null;
  row.thumbUrl = '';
  return row;
}

export function paintRow(row, record, index, looks, fresh) {
  const p = row.parts;
  row.dataset.id = record.id;
  row.setAttribute('aria-rowindex', String(index + 2)); // the header is row 1
  row.setAttribute('aria-selected', looks.selected ? 'true' : 'false');
  row.classList.toggle('focused', looks.focused);
  if (fresh) {
    p.name.textContent = record.name;
    p.name.title = record.path;
    p.folderText.textContent = record.folder;
    p.compare.setAttribute('aria-label', `Compare ${record.name}`);
    p.remove.setAttribute('aria-label', `Remove ${record.name} from the list`);
    p.remove.title = 'Remove from the list (the file stays)';
    if (row.thumbId !== record.id) dropThumb(row);
  }
  const isCompressed = record.state === 'compressed' && record.compressedSize !== null;
  const before = bytes(record.originalSize);
  p.original.textContent = before;
  p.compressed.textContent = isCompressed ? bytes(record.compressedSize) : '—';
  const saved = isCompressed ? record.originalSize - record.compressedSize : 0;
  p.saving.textContent = isCompressed ? percent(saved, record.originalSize) : '—';
  p.saving.classList.toggle('good', isCompressed && saved > 0);
  p.narrow.textContent = isCompressed
    ? `${before} → ${bytes(record.compressedSize)} (−${percent(saved, record.originalSize)})`
    : before;
  const [word, why] = stateWords(record);
  p.state.textContent = word;
  p.state.dataset.state = record.view;
  // A compressed image tells the setting it was made with and what was done.
  const made = isCompressed && record.profile
    ? `${record.profile}${record.done ? `, ${record.done}` : ''}` : '';
  p.reason.textContent = why || made;
  p.reason.title = why || made;
  // What "again" means follows the state: a compressed image goes back to its
  // original; anything else is queued once more.
  const keepable = isCompressed && !record.originalLetGo;
  p.keep.hidden = !keepable;
  if (keepable) {
    p.keep.setAttribute('aria-label', `Keep ${record.name} compressed and let its original go`);
    p.keep.title = 'Keep compressed: let its original go from the cache';
  }
  if (isCompressed) {
    p.again.textContent = 'Restore';
    p.again.dataset.act = 'restore';
    p.again.setAttribute('aria-label', record.originalLetGo
      ? `${record.name} was kept compressed: its original was let go`
      : `Restore the original of ${record.name}`);
    p.again.disabled = record.originalLetGo;
  } else {
    const busy = record.state === 'waiting' || record.state === 'compressing';
    p.again.textContent = 'Compress';
    p.again.dataset.act = 'again';
    p.again.setAttribute('aria-label', `Compress ${record.name} again`);
    p.again.disabled = busy;
  }
  // Compress again: from the original, under the setting that holds now.
  p.redo.hidden = !keepable;
  if (keepable) {
    p.redo.setAttribute('aria-label', `Compress ${record.name} again from its original with the current setting`);
    p.redo.title = 'Compress again from the original with the current setting';
  }
  // A file that cannot be compressed as it is (not an image, read-only, ...)
  // is not offered a try that would end the same way.
  p.again.hidden = !isCompressed && failedForGood(record);
}
