// The folder browser: walks the user's folders through the service (the page
// itself cannot see the disk) and hands back the folder to add, or to do
// whatever else the one who opened it asked for (watch it, say).
import { api } from './api.js';
import { count } from './format.js';

const imagesWord = (n) => (n === 1 ? '1 image' : `${count(n)} images`);

// What adding the folder would add: every image under it, as the service
// counted them; where its budget ran out, what it found so far with a "+",
// or nothing at all when it never came to the folder.
function imagesText(folder) {
  const n = folder.imagesUnder ?? folder.images ?? 0;
  if (!folder.imagesUnderMore) return imagesWord(n);
  return n > 0 ? `${count(n)}+ images` : 'not counted';
}

function imagesTitle(folder) {
  const direct = `${imagesWord(folder.images ?? 0)} directly inside`;
  if (folder.imagesUnder === undefined) return `${direct} ${folder.name}`;
  const under = folder.imagesUnderMore
    ? 'too many files to count them all quickly'
    : `${imagesWord(folder.imagesUnder)} in it and its folders`;
  return `${folder.name}${folder.hidden ? ' (hidden)' : ''}: ${under}, ${direct}`;
}

export class FolderBrowser {
  constructor({ onAdd }) {
    this.onAdd = onAdd;
    this.onPick = onAdd;
    this.dialog = document.getElementById('browser');
    this.title = document.getElementById('browser-title');
    this.list = document.getElementById('browser-list');
    this.pathText = document.getElementById('browser-path');
    this.error = document.getElementById('browser-error');
    this.up = document.getElementById('browser-up');
    this.addButton = document.getElementById('browser-add');
    this.showHidden = document.getElementById('browser-hidden');
    // What is shown, and the same as the service's byte-exact encoding,
    // which is what goes back to it.
    this.path = '';
    this.encoded = '';
    this.parent = null;
    this.loading = 0;
    this.up.addEventListener('click', () => this.goUp());
    this.addButton.addEventListener('click', () => {
      if (!this.path) return;
      const { path, encoded } = this;
      this.dialog.close();
      this.onPick(path, encoded);
    });
    this.showHidden.addEventListener('change', () => this.open(this.encoded));
    document.getElementById('browser-cancel').addEventListener('click', () => this.dialog.close());
    this.list.addEventListener('click', (event) => {
      const button = event.target.closest('button[data-path]');
      if (button) this.open(button.dataset.path);
    });
    this.dialog.addEventListener('keydown', (event) => {
      if (event.key === 'Backspace' && !(event.target instanceof HTMLInputElement)) {
        event.preventDefault();
        this.goUp();
      }
    });
  }

  // pick: { title, action, onPick(path, encoded) } for a use other than adding.
  show(pick = null) {
    this.onPick = pick?.onPick ?? this.onAdd;
    this.title.textContent = pick?.title ?? 'Add a folder';
    this.addButton.textContent = pick?.action ?? 'Add this folder';
    if (!this.dialog.open) this.dialog.showModal();
    this.open(this.encoded || '');
  }

  goUp() {
    if (this.parent) this.open(this.parent, this.encoded);
  }

  // Opens a folder, named in the service's encoding (empty: the home
  // folder); `from` is the child we came up from, to keep focus on it.
  async open(path, from = '') {
    const ticket = ++this.loading;
    this.addButton.disabled = true;
    this.error.hidden = true;
    let reply;
    try {
      reply = await api.browseEncoded(path, this.showHidden.checked);
    } catch (error) {
      if (ticket !== this.loading) return;
      this.error.textContent = error.status === 404 && !error.detail
        ? 'This version of the service cannot list folders; type the path in the field instead.'
        : `${path || 'Home folder'}: ${error.message}`;
      this.error.hidden = false;
      this.addButton.disabled = !this.path;
      return;
    }
    if (ticket !== this.loading) return;
    this.path = reply.path;
    this.encoded = reply.encodedPath ?? encodeURIComponent(reply.path).replaceAll('%2F', '/');
    this.parent = reply.encodedParent ?? null;
    this.pathText.textContent = reply.path;
    this.up.disabled = !this.parent;
    this.addButton.disabled = false;
    this.list.replaceChildren();
    const folders = Array.isArray(reply.folders) ? reply.folders : [];
    if (folders.length === 0) {
      const none = document.createElement('li');
      none.className = 'none';
      none.textContent = 'No subfolders here.';
      this.list.append(none);
    }
    if (reply.more) {
      const more = document.createElement('li');
      more.className = 'none';
      more.textContent = `Only the first ${count(folders.length)} folders are shown: type the path of another in the field instead.`;
      this.list.append(more);
    }
    let focus = null;
    for (const folder of folders) {
      const item = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      const child = folder.encodedPath;
      button.dataset.path = child;
      const name = document.createElement('span');
      name.className = 'folder-name';
      name.textContent = folder.name;
      const images = document.createElement('span');
      images.className = 'count';
      images.textContent = imagesText(folder);
      button.title = imagesTitle(folder);
      if (folder.hidden) item.className = 'hidden-folder';
      button.append(name, images);
      item.append(button);
      this.list.append(item);
      if (child === from) focus = button;
    }
    this.list.scrollTop = 0;
    (focus ?? this.list.querySelector('button') ?? this.addButton).focus();
    if (focus) focus.scrollIntoView({ block: 'nearest' });
  }
}
