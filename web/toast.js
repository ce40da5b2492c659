// Messages in words, in one polite live region; errors stay until closed or
// replaced by newer ones, the rest fade after a while. A message may carry
// one action (Undo, say): it is offered only while the message shows.
const region = () => document.getElementById('status');
const keepMs = { ok: 5000, info: 6000, warn: 10000, error: 0 };
const maxShown = 4;

// action: { label, run, keepMs } — run is called once, and the message goes.
export function toast(text, kind = 'info', action = null) {
  const box = region();
  const item = document.createElement('div');
  item.className = `toast ${kind}`;
  const words = document.createElement('p');
  words.textContent = text;
  item.append(words);
  if (action) {
    const act = document.createElement('button');
    act.type = 'button';
    act.className = 'toast-action';
    act.textContent = action.label;
    act.addEventListener('click', () => {
      action.run();
      item.remove();
    });
    item.append(act);
  }
  const close = document.createElement('button');
  close.type = 'button';
  close.textContent = '✕';
  close.setAttribute('aria-label', 'Dismiss message');
  close.addEventListener('click', () => item.remove());
  item.append(close);
  box.append(item);
  while (box.children.length > maxShown) box.firstElementChild.remove();
  const ms = action?.keepMs ?? keepMs[kind];
  if (ms) setTimeout(() => item.remove(), ms);
  return item;
}
