// The settings dialog: how hard velk goes at the pictures (a profile) and
// whether their metadata stays, for everything or for one folder. What it
// saves holds for the next compressions; images compressed already keep their
// result until Again compresses them anew from their originals.
import { api } from './api.js';
import { toast } from './toast.js';

const profiles = [
  { value: 'lossless', label: 'Lossless',
    words: 'The same pixels: PNG data recompressed, JPEG coding optimised; no palette, no re-encoding.' },
  { value: 'balanced', label: 'Balanced',
    words: 'PNGs to a palette of at most 256 colours, JPEGs re-encoded at quality 67 (the default).' },
  { value: 'smaller', label: 'Smaller',
    words: 'A wider palette search and JPEG quality 55; a result that looks different is still refused.' },
];

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  Object.assign(node, props);
  node.append(...children);
  return node;
}

export class SettingsDialog {
  // folders: gives the folders of the images in the list, to choose from.
  constructor({ folders }) {
    this.folders = folders;
    this.saved = { global: { profile: 'balanced', keepMetadata: true }, folders: [] };
    this.build();
  }

  build() {
    const dialog = el('dialog', { id: 'settings', className: 'settings' });
    dialog.setAttribute('aria-labelledby', 'settings-title');
    const form = el('form', { method: 'dialog' });

    const head = el('div', { className: 'dialog-head' }, el('h2', { id: 'settings-title', textContent: 'Compression settings' }));

    const scope = el('select', { id: 'settings-scope' });
    const scopeLabel = el('label', { htmlFor: 'settings-scope', textContent: 'For ' });
    const scopeRow = el('p', { className: 'settings-scope' }, scopeLabel, scope);

    const group = el('fieldset', { className: 'settings-profiles' }, el('legend', { textContent: 'Profile' }));
    for (const profile of profiles) {
      const input = el('input', { type: 'radio', name: 'profile', value: profile.value, id: `settings-${profile.value}` });
      const words = el('span', { className: 'hint', textContent: profile.words, id: `settings-${profile.value}-words` });
      input.setAttribute('aria-describedby', words.id);
      group.append(el('label', { className: 'settings-choice' }, input, ` ${profile.label}`, words));
    }

    const keep = el('input', { type: 'checkbox', id: 'settings-keep' });
    const keepRow = el('p', { className: 'settings-keep' },
      el('label', {}, keep, ' Keep metadata'),
      el('span', { className: 'hint', textContent: 'Off: Exif, XMP, captions and times go; the colour profile and a JPEG\'s orientation stay.' }));

    const note = el('p', { className: 'hint settings-note', id: 'settings-note',
      textContent: 'Images compressed already keep their result: Again on a row compresses one anew from its original.' });

    const clear = el('button', { type: 'button', id: 'settings-clear', textContent: 'Use the setting for everything' });
    const cancel = el('button', { type: 'submit', value: 'cancel', textContent: 'Cancel' });
    const save = el('button', { type: 'submit', value: 'ok', id: 'settings-save', className: 'primary', textContent: 'Save' });
    const foot = el('div', { className: 'dialog-foot' }, clear, cancel, save);

    form.append(head, scopeRow, group, keepRow, note, foot);
    dialog.append(form);
    document.body.append(dialog);

    const open = el('button', { type: 'button', id: 'settings-button', textContent: 'Settings…' });
    open.setAttribute('aria-haspopup', 'dialog');
    document.querySelector('header.top')?.append(open);

    this.dialog = dialog;
    this.scope = scope;
    this.keep = keep;
    this.clear = clear;
    open.addEventListener('click', () => this.open());
    scope.addEventListener('change', () => this.show());
    clear.addEventListener('click', () => this.clearFolder());
    dialog.addEventListener('close', () => {
      if (dialog.returnValue === 'ok') this.save();
    });
  }

  // The folder's own setting, or none.
  own(path) {
    return this.saved.folders.find((folder) => folder.path === path) ?? null;
  }

  async open() {
    try {
      this.saved = await api.settings();
    } catch (error) {
      toast(`Could not read the settings: ${error.message}`, 'error');
      return;
    }
    const paths = new Set([...this.folders(), ...this.saved.folders.map((folder) => folder.path)]);
    this.scope.replaceChildren(el('option', { value: '', textContent: 'everything' }));
    for (const path of [...paths].sort()) {
      const own = this.own(path);
      this.scope.append(el('option', { value: path, textContent: own ? `${path} (its own)` : path }));
    }
    this.scope.value = '';
    this.show();
    this.dialog.returnValue = '';
    this.dialog.showModal();
  }

  // What the chosen scope has now: a folder without its own shows the setting for everything.
  show() {
    const path = this.scope.value;
    const own = path ? this.own(path) : null;
    const settings = own ?? this.saved.global;
    for (const input of this.dialog.querySelectorAll('input[name="profile"]')) {
      input.checked = input.value === settings.profile;
    }
    this.keep.checked = settings.keepMetadata;
    this.clear.hidden = !own;
  }

  chosen() {
    const picked = this.dialog.querySelector('input[name="profile"]:checked');
    return { profile: picked ? picked.value : 'balanced', keepMetadata: this.keep.checked };
  }

  async put(body, words) {
    try {
      this.saved = await api.putSettings(body);
    } catch (error) {
      toast(`Could not save the settings: ${error.message}`, 'error');
      return;
    }
    toast(words, 'ok');
  }

  async save() {
    const path = this.scope.value;
    const settings = this.chosen();
    if (!path) {
      await this.put({ global: settings }, 'Saved: the setting for everything holds for the next compressions.');
      return;
    }
    const folders = this.saved.folders.filter((folder) => folder.path !== path)
      .map(({ encodedPath, profile, keepMetadata }) => ({ encodedPath, profile, keepMetadata }));
    folders.push({ path, ...settings });
    await this.put({ folders }, `Saved: the setting for ${path} holds for the next compressions there.`);
  }

  async clearFolder() {
    const path = this.scope.value;
    const folders = this.saved.folders.filter((folder) => folder.path !== path)
      .map(({ encodedPath, profile, keepMetadata }) => ({ encodedPath, profile, keepMetadata }));
    this.dialog.close();
    await this.put({ folders }, `${path} follows the setting for everything again.`);
  }
}
