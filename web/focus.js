// Where focus goes when a dialog closes: back to the control that opened it,
// or, when that control is gone, hidden or disabled, to the fallback.
const usable = (node) => node instanceof HTMLElement && node !== document.body && node.isConnected &&
  !node.disabled && node.getClientRects().length > 0;

const inDialog = (node) => node instanceof Node && [...document.querySelectorAll('dialog')].some((d) => d.contains(node));

export function returnFocusFromDialogs(fallback) {
  // What had focus last outside every dialog: as a dialog opens, its opener.
  let lastOutside = document.activeElement;
  document.addEventListener('focusin', (event) => {
    if (!inDialog(event.target)) lastOutside = event.target;
  });
  for (const dialog of document.querySelectorAll('dialog')) {
    let opener = null;
    new MutationObserver(() => {
      if (dialog.open) {
        opener ??= lastOutside;
        return;
      }
      const back = opener;
      opener = null;
      if (document.querySelector('dialog[open]')) return;
      // Something the closing did moved focus on purpose: it stays there.
      const active = document.activeElement;
      if (active && active !== document.body && !inDialog(active) && active !== back) return;
      if (usable(back)) back.focus({ preventScroll: true });
      else fallback();
    }).observe(dialog, { attributes: true, attributeFilter: ['open'] });
  }
}
