// Numbers and sizes as people read them: thousands separators, and sizes in
// powers of 1000 as desktop file managers and browsers count them. Below 1000
// bytes the count itself ("999 B"); from there one decimal of the largest unit
// that keeps the number under 1000 (kB, MB, GB, TB, PB, EB), rounded half up
// on the exact count, and where that would print "1000.0" the next unit shows
// it (999,950 bytes are "1.0 MB"). The command (app/cli/human_size) prints the
// same text for the same count.
const group = new Intl.NumberFormat('en-US');
const oneDecimal = new Intl.NumberFormat('en-US', { minimumFractionDigits: 1, maximumFractionDigits: 1 });

export function count(n) {
  return group.format(n);
}

const sizeUnits = ['kB', 'MB', 'GB', 'TB', 'PB', 'EB'];

// Whole numbers, so that rounding works on the count and not on a binary
// fraction of it (1,150 bytes are 1.2 kB, where 1.15 in a double rounds down).
function tenths(magnitude, unit) {
  return (magnitude * 10n + unit / 2n) / unit;
}

export function bytes(n) {
  if (!Number.isFinite(n)) return '—';
  const sign = n < 0 ? '-' : '';
  const magnitude = BigInt(Math.round(Math.abs(n)));
  if (magnitude < 1000n) return `${sign}${magnitude} B`;
  let unit = 1000n;
  let index = 0;
  let shown = tenths(magnitude, unit);
  while (shown >= 10000n && index < sizeUnits.length - 1) {
    unit *= 1000n;
    index++;
    shown = tenths(magnitude, unit);
  }
  return `${sign}${shown / 10n}.${shown % 10n} ${sizeUnits[index]}`;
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
