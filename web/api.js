// The service's HTTP API. Every call gives the parsed reply or throws an
// ApiError whose message a person can read.
import { encodePath } from './paths.js';

export class ApiError extends Error {
  constructor(message, status = 0, detail = '') {
    super(message);
    this.status = status; // 0: the service could not be reached
    this.detail = detail; // the service's own words, when it gave some
  }
}

export const unreachable = 'The velk service cannot be reached. Is it still running?';

async function call(method, url, body) {
  let response;
  try {
    response = await fetch(url, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
    });
  } catch {
    throw new ApiError(unreachable);
  }
  let reply = null;
  const text = await response.text().catch(() => '');
  try {
    reply = text ? JSON.parse(text) : null;
  } catch {
    reply = null;
  }
  if (!response.ok) {
    const detail = reply && typeof reply.error === 'string' ? reply.error : '';
    throw new ApiError(detail || `The service answered ${response.status} ${response.statusText}`.trim(),
      response.status, detail);
  }
  return reply;
}

// include: the number the include's progress events went by.
function included(reply) {
  return { files: reply?.files ?? [], skipped: Array.isArray(reply?.skipped) ? reply.skipped : [],
    include: reply?.include ?? '' };
}

const watchList = (watches) => (Array.isArray(watches) ? watches : []);

export const api = {
  images: async () => (await call('GET', '/images'))?.files ?? [],
  // The list, whether the service's compressions are paused, and how far
  // its batch got ({done, total}; null from a service that does not say).
  list: async () => {
    const reply = await call('GET', '/images');
    const batch = typeof reply?.batch?.total === 'number' ? reply.batch : null;
    return { files: reply?.files ?? [], paused: reply?.paused === true, batch };
  },
  pause: () => call('POST', '/pause', {}),
  resume: () => call('POST', '/resume', {}),
  // The waiting images leave the queue, not the list.
  stop: () => call('POST', '/stop', {}),
  // The images added, and the folders or files the search had to pass by.
  include: async (paths) => included(await call('POST', '/include', { paths })),
  // A path as the folder browser hands it out: its bytes, percent-encoded,
  // so that a name that is not UTF-8 comes back exactly.
  includeEncoded: async (encoded) => included(await call('POST', '/include', { encodedPaths: [encoded] })),
  // Many paths at once, each in the byte-exact form.
  includeEncodedList: async (encoded) => (await call('POST', '/include', { encodedPaths: encoded }))?.files ?? [],
  // The image paths the list held when the service last ran.
  added: async () => (await call('GET', '/added'))?.encodedPaths ?? [],
  // forget: compressed images leave the list kept compressed, their originals let go.
  remove: (ids, forget = false) => call('POST', '/remove', forget ? { ids, forget: true } : { ids }),
  forget: (ids) => call('POST', '/forget', { ids }),
  cache: () => call('GET', '/cache'),
  restore: (ids) => call('POST', '/restore', { ids }),
  compress: (ids) => call('POST', '/compress', { ids }),
  // Results of ours go back to their originals and are compressed under today's settings.
  compressAgain: (ids) => call('POST', '/compress', { ids, again: true }),
  // Watched folders: each is included as it is watched, and what arrives in
  // it later is compressed too. Paths in the byte-exact form.
  watch: async (encoded) => {
    const reply = await call('POST', '/watch', { encodedPaths: encoded });
    return { ...included(reply), watches: watchList(reply?.watches) };
  },
  watchTyped: async (paths) => {
    const reply = await call('POST', '/watch', { paths });
    return { ...included(reply), watches: watchList(reply?.watches) };
  },
  // entries: as GET /watches lists them; each goes back by its bytes.
  unwatch: async (entries) => {
    const body = entries.every((entry) => !entry.encodedPath)
      ? { paths: entries.map((entry) => entry.path) }
      : { encodedPaths: entries.map((entry) => entry.encodedPath || encodePath(entry.path)) };
    return watchList((await call('POST', '/unwatch', body))?.watches);
  },
  watches: async () => watchList(await call('GET', '/watches')),
  settings: () => call('GET', '/settings'),
  putSettings: (settings) => call('PUT', '/settings', settings),
  browse: (path) => call('GET', path ? `/browse?path=${encodeURIComponent(path)}` : '/browse'),
  browseEncoded: (encoded, hidden = false) => {
    const query = [encoded ? `path=${encoded}` : '', hidden ? 'hidden=1' : ''].filter(Boolean).join('&');
    return call('GET', query ? `/browse?${query}` : '/browse');
  },
};

export const imageUrl = (id, kind) => `/image/${encodeURIComponent(id)}/${kind}`;
