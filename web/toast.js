// Messages in words, in one polite live region; errors stay until closed or
// replaced by newer ones, the rest fade after a while.
const region = () => document.getElementById('status');
const keepMs = { ok: 5000, info: 6000, warn: 10000, error: 0 };
const maxShown = 4;

export function toast(text, kind = 'info') {
  const box = region();
  const item = document.createElement('div');
  item.className = `toast ${kind}`;
  const words = document.createElement('p');
  words.textContent = text;
  const close = document.createElement('button');
  close.type = 'button';
  close.textContent = '✕';
  close.setAttribute('aria-label', 'Dismiss message');
  close.addEventListener('click', () => item.remove());
  item.append(words, close);
  box.append(item);
  while (box.children.length > maxShown) box.firstElementChild.remove();
  const ms = keepMs[kind];
  if (ms) setTimeout(() => item.remove(), ms);
  return item;
}
