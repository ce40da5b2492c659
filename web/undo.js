// The one action the page can take back: the last one, for as long as its
// message shows (the message's Undo button, or Ctrl+Z outside text fields).
// A newer action, or the message going, ends the offer.
import { toast } from './toast.js';

const offerMs = 12000;
let offered = null; // { item, takeBack }

export function offerUndo(text, kind, takeBack) {
  withdrawUndo();
  const offer = { item: null, takeBack };
  offer.item = toast(text, kind, { label: 'Undo', keepMs: offerMs, run: () => takeUp(offer) });
  offered = offer;
}

export function withdrawUndo() {
  if (offered?.item.isConnected) offered.item.querySelector('.toast-action')?.remove();
  offered = null;
}

function takeUp(offer) {
  if (offered !== offer || !offer.item.isConnected) return false;
  offered = null;
  offer.item.remove();
  offer.takeBack();
  return true;
}

export function undoLast() {
  return offered ? takeUp(offered) : false;
}

// Keys typed into a field undo the typing, as they always do.
function typing(target) {
  return target instanceof HTMLElement &&
    (target.isContentEditable || target.closest('input, textarea, select') !== null);
}

document.addEventListener('keydown', (event) => {
  if (event.key !== 'z' && event.key !== 'Z') return;
  if (!(event.ctrlKey || event.metaKey) || event.shiftKey || event.altKey) return;
  if (typing(event.target) || document.querySelector('dialog[open]')) return;
  if (undoLast()) event.preventDefault();
});
