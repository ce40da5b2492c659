// Numbers and sizes as people read them: thousands separators, KB and MB
// with one decimal (1 KB = 1,024 bytes, as file managers count).
const group = new Intl.NumberFormat('en-US');
const oneDecimal = new Intl.NumberFormat('en-US', { minimumFractionDigits: 1, maximumFractionDigits: 1 });

export function count(n) {
  return group.format(n);
}

export function bytes(n) {
  if (!Number.isFinite(n)) return '—';
  const sign = n < 0 ? '−' : '';
  let v = Math.abs(n);
  if (v < 1024) return `${sign}${group.format(v)} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let unit = -1;
  do {
    v /= 1024;
    unit++;
  } while (v >= 1024 * 0.9995 && unit < units.length - 1 && Math.round(v * 10) / 10 >= 1024);
  return `${sign}${oneDecimal.format(v)} ${units[unit]}`;
}

// Share of `part` in `whole` in percent with one decimal; "—" when it means nothing.
export function percent(part, whole) {
  if (!whole) return '—';
  return `${oneDecimal.format((part / whole) * 100)}%`;
}

export function duration(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return '';
  if (seconds < 10) return 'a few seconds';
  if (seconds < 60) return `${Math.round(seconds / 5) * 5} s`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  return `${hours} h ${minutes % 60} min`;
}

export function baseName(path) {
  const cut = path.lastIndexOf('/');
  return cut < 0 ? path : path.slice(cut + 1);
}

export function folderOf(path) {
  const cut = path.lastIndexOf('/');
  if (cut < 0) return '';
  return cut === 0 ? '/' : path.slice(0, cut);
}

const errorWords = {
  COMPRESS_FAILED: 'the tools could not make a valid smaller image',
  COMPRESS_FILE_FAILED: 'the compressed file could not be read',
  COMPRESS_LARGER: 'no smaller result; the original is kept',
};

export function reason(error) {
  if (!error) return '';
  return errorWords[error] ?? `failed (${error})`;
}

// Why an image failed, as the service says it (its message), else as the
// page reads the failure's word.
export function failureText(image) {
  return image.message || reason(image.error);
}

// Reasons that lie in the file as it is: compressing it again would end the
// same way, so the page does not offer it.
const permanentReasons = new Set([
  'not-an-image', 'empty', 'damaged', 'read-only', 'owned-by-another-account', 'owned-by-another-group',
]);

export function failedForGood(image) {
  return image.state === 'failed' && permanentReasons.has(image.reason);
}

// What a row says about an image: [word for the state, reason or ""].
export function stateWords(image) {
  switch (image.view) {
    case 'waiting': return ['Waiting', ''];
    case 'compressing': return ['Compressing…', ''];
    case 'compressed': return ['Compressed', image.originalLetGo ? 'kept compressed, original let go' : ''];
    case 'larger': return ['Not smaller', 'original kept'];
    case 'failed': return ['Failed', failureText(image)];
    case 'restored': return ['Restored', 'original back in place'];
    case 'restore-failed': return ['Restore failed', 'still compressed'];
    default: return ['Not compressed', ''];
  }
}
