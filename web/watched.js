// The folders the service watches, as the page last heard of them, and which
// of them covers an image's folder. Folders are compared by their bytes (the
// service's encoding, in one spelling), so a name that is not UTF-8 matches
// only itself.
import { encodePath, sameSpelling } from './paths.js';
import { folderOf } from './format.js';

// Each entry as the service gave it, with its key: [{ entry, key }], in path order.
let watched = [];
let offered = false; // the service watches folders at all
const covers = new Map(); // a folder's key -> its cover, or null; emptied with every new list

export const keyOf = (entry) => sameSpelling(entry.encodedPath || encodePath(entry.path));

// The key of the folder an image is in.
export const folderKeyOf = (record) => folderOf(sameSpelling(record.encodedPath || encodePath(record.path)));

export const watchingOffered = () => offered;

export function setWatched(entries) {
  offered = true;
  watched = entries.map((entry) => ({ entry, key: keyOf(entry) }));
  covers.clear();
}

// The watched folder that holds `folderKey` (itself, or the nearest one
// above it): { entry, own } with own true when it is that folder; null when
// none does.
export function coverOf(folderKey) {
  if (covers.has(folderKey)) return covers.get(folderKey);
  let best = null;
  for (const { entry, key } of watched) {
    const inside = folderKey === key || folderKey.startsWith(key === '/' ? '/' : `${key}/`);
    if (inside && (!best || key.length > best.key.length)) best = { entry, key };
  }
  const cover = best ? { entry: best.entry, own: best.key === folderKey } : null;
  covers.set(folderKey, cover);
  return cover;
}

// The words of a watch's state, as a badge and the list show them.
export function watchWords(entry) {
  if (entry.state === 'unavailable') return 'unavailable';
  if (entry.state === 'scanning') return 'scanning…';
  return 'watching';
}
