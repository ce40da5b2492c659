// Thumbnails for the rows, fetched a few at a time. A thumbnail waits on the
// service for its image's compression to end, and a browser opens only a few
// connections to one host: loaded as image elements, a batch of compressions
// would hold every one of them and the page's own requests (even a reload)
// would wait behind. Fetched, a thumbnail holds at most one of few slots, and
// is given up (its connection closed) when its image starts compressing.
import { imageUrl } from './api.js';

const inFlightLimit = 2;
let inFlight = 0;
const queue = [];

// The sides a thumbnail is asked for in, in device pixels: few, so that the
// service's cache holds few files of each image. The last is its default.
const sizeSteps = [48, 96, 192, 400];
// The cell's CSS side, measured once for every row: all cells are alike,
// and a measure in each load would make the browser lay the page out again.
let cellSide = 0;

// The step that fills a thumbnail cell of the row at the screen's density.
function thumbSize(row) {
  if (!cellSide) {
    const box = row.parts.thumb.parentElement.getBoundingClientRect();
    cellSide = Math.max(box.width, box.height);
  }
  const wanted = Math.ceil(cellSide * (window.devicePixelRatio || 1));
  return sizeSteps.find((step) => step >= wanted) ?? sizeSteps[sizeSteps.length - 1];
}

function pump() {
  while (inFlight < inFlightLimit && queue.length) {
    const job = queue.shift();
    if (job.controller.signal.aborted) continue;
    inFlight++;
    load(job).finally(() => {
      inFlight--;
      pump();
    });
  }
}

async function load({ row, id, controller }) {
  try {
    const url = `${imageUrl(id, 'thumbnail')}?size=${thumbSize(row)}`;
    const reply = await fetch(url, { signal: controller.signal });
    if (!reply.ok) throw new Error(String(reply.status));
    const blob = await reply.blob();
    if (controller.signal.aborted || row.thumbJob?.controller !== controller) return;
    row.thumbUrl = URL.createObjectURL(blob);
    row.parts.thumb.src = row.thumbUrl;
  } catch {
    if (row.thumbJob?.controller === controller && !controller.signal.aborted) row.parts.thumb.hidden = true;
  }
}

// Forgets the row's thumbnail: the request in flight or queued is given up.
export function dropThumb(row) {
  row.thumbJob?.controller.abort();
  row.thumbJob = null;
  row.thumbId = '';
  if (row.thumbUrl) URL.revokeObjectURL(row.thumbUrl);
  row.thumbUrl = '';
  row.parts.thumb.removeAttribute('src');
  row.parts.thumb.hidden = true;
}

// Shows the thumbnail of the row's image, once; never while it compresses.
export function showThumb(row, record) {
  if (record.state === 'compressing') {
    // Still coming: it would wait for the whole compression.
    if (row.thumbId === record.id && !row.thumbUrl) dropThumb(row);
    return;
  }
  if (row.thumbId === record.id) return;
  dropThumb(row);
  row.thumbId = record.id;
  row.thumbJob = { row, id: record.id, controller: new AbortController() };
  queue.push(row.thumbJob);
  pump();
}
