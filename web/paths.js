// Paths as the service takes them byte for byte: percent-encoded bytes (its
// "encodedPaths"), and the path shown for them. A file:// address from a drop
// keeps its escapes as they are, so a name that is not UTF-8 reaches the
// service as the same bytes.

const hex = (byte) => `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
const utf8 = new TextEncoder();
const shown = new TextDecoder('utf-8'); // bytes that are not UTF-8 show as U+FFFD

function encodeBytes(bytes) {
  let out = '';
  for (const byte of bytes) out += byte > 0x20 && byte < 0x7f && byte !== 0x25 ? String.fromCharCode(byte) : hex(byte);
  return out;
}

// A path the page holds as text: its UTF-8 bytes.
export const encodePath = (text) => encodeBytes(utf8.encode(text));

// The bytes of an encoded path, with its well-formed escapes decoded and
// anything else taken as the UTF-8 of its text.
function bytesOf(encoded) {
  const bytes = [];
  for (let i = 0; i < encoded.length; i++) {
    if (encoded[i] === '%' && /^[0-9a-fA-F]{2}$/.test(encoded.slice(i + 1, i + 3))) {
      bytes.push(parseInt(encoded.slice(i + 1, i + 3), 16));
      i += 2;
      continue;
    }
    const point = encoded.codePointAt(i);
    if (point > 0xffff) i++;
    bytes.push(...utf8.encode(String.fromCodePoint(point)));
  }
  return Uint8Array.from(bytes);
}

// One spelling for the same bytes, whichever characters the encoder escaped:
// two encoded paths name the same file exactly when these are equal.
export const sameSpelling = (encoded) => encodeBytes(bytesOf(encoded));

// A file:// address on this machine as { path, encoded }; null for anything
// else (another scheme, another host, a relative address).
export function fromFileUri(uri) {
  const match = /^file:\/\/([^/]*)(\/[^?#]*)/i.exec(uri.trim());
  if (!match) return null;
  const host = match[1].toLowerCase();
  if (host !== '' && host !== 'localhost') return null;
  let bytes = bytesOf(match[2]);
  // A folder's address may end in a slash; the service names it without.
  let end = bytes.length;
  while (end > 1 && bytes[end - 1] === 0x2f) end--;
  bytes = bytes.subarray(0, end);
  return { path: shown.decode(bytes), encoded: encodeBytes(bytes) };
}

// The addresses of a text/uri-list: one a line, # starts a comment.
export function fileUris(list) {
  return list.split(/\r?\n/).map((line) => line.trim()).filter((line) => line && !line.startsWith('#'))
    .map(fromFileUri).filter(Boolean);
}
