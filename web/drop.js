// Folders and files dragged onto the page from a file manager. Where the
// browser hands over their file:// addresses (text/uri-list), those are
// added; where it gives only the files' names and contents, the page cannot
// tell where they are, and says so. Text dropped into a field stays text.
import { fileUris } from './paths.js';

const carriesFiles = (transfer) => {
  const types = [...(transfer?.types ?? [])];
  return types.includes('Files') || types.includes('text/uri-list');
};

// onPaths([{ path, encoded }]); onNamesOnly(): only file names came through.
export function acceptDrops({ onPaths, onNamesOnly }) {
  let depth = 0;
  const cue = (on) => document.body.classList.toggle('dropping', on);
  document.addEventListener('dragenter', (event) => {
    if (!carriesFiles(event.dataTransfer)) return;
    depth++;
    cue(true);
  });
  document.addEventListener('dragleave', (event) => {
    if (!carriesFiles(event.dataTransfer)) return;
    depth = Math.max(0, depth - 1);
    if (depth === 0) cue(false);
  });
  document.addEventListener('dragover', (event) => {
    if (!carriesFiles(event.dataTransfer)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
  });
  document.addEventListener('drop', (event) => {
    depth = 0;
    cue(false);
    const transfer = event.dataTransfer;
    if (!carriesFiles(transfer)) return;
    event.preventDefault();
    const paths = fileUris(transfer.getData('text/uri-list'));
    if (paths.length) onPaths(paths);
    else onNamesOnly();
  });
}
