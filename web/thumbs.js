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
    const reply = await fetch(imageUrl(id, 'thumbnail'), { signal: controller.signal });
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
