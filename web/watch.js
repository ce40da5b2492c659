// Watched folders on the page: the Watch button beside Add (the typed paths,
// or a folder from the folder browser), Watch and Unwatch on the list's
// folders, and the list of watched folders with how each stands. The list is
// read once and then kept by the service's WATCHES events; a watch's change
// of state is told in the page's live region.
import { api } from './api.js';
import { count } from './format.js';
import { encodePath } from './paths.js';
import { toast } from './toast.js';
import { coverOf, folderKeyOf, keyOf, setWatched, watchWords } from './watched.js';

const $ = (id) => document.getElementById(id);
const imagesWord = (n) => (n === 1 ? '1 image' : `${count(n)} images`);

function el(tag, className, text = '') {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text) node.textContent = text;
  return node;
}

// Local time to the minute; the exact instant is in the title.
function sinceText(since) {
  const when = new Date(since);
  if (!since || Number.isNaN(when.getTime())) return '';
  const two = (n) => String(n).padStart(2, '0');
  return `${when.getFullYear()}-${two(when.getMonth() + 1)}-${two(when.getDate())} ` +
    `${two(when.getHours())}:${two(when.getMinutes())}`;
}

const countDelayMs = 1000;
const stateText = { watching: 'Watching', 'scanning…': 'Scanning…', unavailable: 'Unavailable' };

export class WatchControls {
  // including(call): runs an include-like call and shows the files its reply
  // added, as Add does. cleanPath(text): a typed path as the service takes it.
  // folderBrowser: the folder picker. repaint(): the list's rows paint again.
  constructor({ including, cleanPath, folderBrowser, repaint, field, viewport }) {
    this.including = including;
    this.cleanPath = cleanPath;
    this.folderBrowser = folderBrowser;
    this.repaint = repaint;
    this.field = field;
    this.button = $('watch-button');
    this.section = $('watches');
    this.list = $('watch-list');
    this.busy = false;
    this.known = null; // key -> entry, as last shown; null until the first list
    this.heard = 0; // WATCHES events applied, so that an older reply does not undo a newer event
    this.asked = new Set(); // keys this page is watching or unwatching, told of by its own words
    this.countTimer = 0;
    this.button.addEventListener('click', () => this.onWatchButton());
    this.list.addEventListener('click', (event) => {
      const button = event.target.closest('button[data-key]');
      const entry = button && this.known?.get(button.dataset.key);
      if (entry) this.unwatch(entry);
    });
    // Before the list's own handler, which would take the click as a selection.
    viewport.addEventListener('click', (event) => {
      const button = event.target.closest('button[data-watch]');
      const record = button?.closest('.row.item')?.record;
      if (!record) return;
      event.stopPropagation();
      button.closest('[role=grid]')?.focus({ preventScroll: true });
      if (button.dataset.watch === 'watch') {
        const encoded = record.encodedPath || encodePath(record.path);
        this.watchFolders([{ path: record.folder, encoded: encoded.slice(0, encoded.lastIndexOf('/')) || '/' }]);
      } else {
        const cover = coverOf(folderKeyOf(record));
        if (cover) this.unwatch(cover.entry);
      }
    }, { capture: true });
  }

  // Reads the list anew: at start, and when the event stream opens again
  // (WATCHES events may have been missed in between).
  async reload() {
    const heard = this.heard;
    let entries;
    try {
      entries = await api.watches();
    } catch (error) {
      // A service without watching: the page offers none.
      if (error.status === 404) {
        this.button.hidden = true;
        return;
      }
      if (error.status !== 0) toast(`Could not read the watched folders: ${error.message}`, 'error');
      return;
    }
    this.button.hidden = false;
    if (heard === this.heard) this.show(entries, { announce: this.known !== null });
  }

  // Gives true for an event this takes. Images come and go without a
  // WATCHES event: the counts are read again a moment after.
  applyEvent(event) {
    if ((event.event === 'IMAGE_ADDED' || event.event === 'IMAGE_REMOVED') && this.known?.size) {
      clearTimeout(this.countTimer);
      this.countTimer = setTimeout(() => this.reload(), countDelayMs);
    }
    if (event.event !== 'WATCHES') return false;
    this.heard++;
    this.show(Array.isArray(event.watches) ? event.watches : [], { announce: this.known !== null });
    return true;
  }

  onWatchButton() {
    const typed = this.field.value.split(/\r?\n/).map((line) => line.trim()).filter(Boolean);
    if (typed.length) {
      this.watchTyped(typed);
      return;
    }
    this.folderBrowser.show({
      title: 'Watch a folder',
      action: 'Watch this folder',
      onPick: (path, encoded) => this.watchFolders([{ path, encoded }]),
    });
  }

  async watchTyped(lines) {
    const left = [];
    const folders = [];
    for (const line of lines) {
      let path;
      try {
        path = await this.cleanPath(line);
      } catch (error) {
        toast(error.message, 'error');
        left.push(line);
        continue;
      }
      if (!path.startsWith('/')) {
        toast(`"${line}" is not a full path: start it with / (or ~ for your home folder).`, 'error');
        left.push(line);
        continue;
      }
      folders.push({ path, encoded: encodePath(path), line });
    }
    const failed = await this.watchFolders(folders);
    this.field.value = [...left, ...failed.map((folder) => folder.line)].join('\n');
    this.field.dispatchEvent(new Event('input'));
  }

  // folders: [{ path, encoded }], one request each so that each is answered
  // on its own; gives those that could not be watched.
  async watchFolders(folders) {
    const failed = [];
    if (this.busy) return folders;
    this.busy = true;
    this.button.disabled = true;
    try {
      for (const folder of folders) {
        const key = keyOf({ path: folder.path, encodedPath: folder.encoded });
        this.asked.add(key);
        const heard = this.heard;
        try {
          const reply = await this.including(() => api.watch([folder.encoded]));
          if (heard === this.heard) this.show(reply.watches, { announce: true });
          const added = reply.files.length;
          toast(`Watching ${folder.path}: ${added ? `added ${imagesWord(added)}; compressing. ` : ''}` +
            'Images that arrive in it are compressed too.', 'ok');
          this.tellSkipped(reply.skipped);
        } catch (error) {
          failed.push(folder);
          toast(`Could not watch ${folder.path}: ${error.message}`, 'error');
          if (error.status === 0) break;
        } finally {
          this.asked.delete(key);
        }
      }
    } finally {
      this.busy = false;
      this.button.disabled = false;
    }
    return failed;
  }

  // Folders (or files) the walk had to pass by, each with why.
  tellSkipped(skipped) {
    if (!skipped.length) return;
    const shown = skipped.slice(0, 3).map((s) => `${s.path} (${s.reason})`).join(', ');
    const more = skipped.length > 3 ? ` and ${count(skipped.length - 3)} more` : '';
    toast(`Skipped what velk could not read: ${shown}${more}.`, 'warn');
  }

  async unwatch(entry) {
    const key = keyOf(entry);
    this.asked.add(key);
    const heard = this.heard;
    try {
      const entries = await api.unwatch([entry]);
      if (heard === this.heard) this.show(entries, { announce: true });
      toast(`Stopped watching ${entry.path}; its images stay in the list.`, 'ok');
    } catch (error) {
      toast(`Could not stop watching ${entry.path}: ${error.message}`, 'error');
    } finally {
      this.asked.delete(key);
    }
  }

  // announce: tell in the live region what changed that this page did not ask for.
  show(entries, { announce }) {
    const before = this.known ?? new Map();
    const now = new Map(entries.map((entry) => [keyOf(entry), entry]));
    if (announce) this.announce(before, now);
    this.known = now;
    setWatched(entries);
    this.paintList(entries);
    this.repaint();
  }

  announce(before, now) {
    for (const [key, entry] of now) {
      const was = before.get(key);
      if (!was) {
        if (!this.asked.has(key)) toast(`Now watching ${entry.path}.`, 'info');
        continue;
      }
      if (entry.state === 'unavailable' && was.state !== 'unavailable') {
        toast(`${entry.path} is unavailable${entry.reason ? `: ${entry.reason}` : ''}. ` +
          'velk watches it again when it comes back.', 'warn');
      } else if (entry.state !== 'unavailable' && was.state === 'unavailable') {
        toast(`${entry.path} is back: velk watches it again.`, 'ok');
      } else if (entry.reason && entry.reason !== was.reason && entry.state !== 'unavailable') {
        toast(`${entry.path}: ${entry.reason}.`, 'warn');
      }
    }
    for (const [key, entry] of before) {
      if (!now.has(key) && !this.asked.has(key)) {
        toast(`No longer watching ${entry.path}; its images stay in the list.`, 'info');
      }
    }
  }

  paintList(entries) {
    // Focus on an Unwatch stays on that folder's, or goes to the next one's
    // when that folder left the list.
    const focused = this.list.contains(document.activeElement) ? document.activeElement.dataset.key : null;
    const order = [...this.list.querySelectorAll('button[data-key]')].map((button) => button.dataset.key);
    this.section.hidden = entries.length === 0;
    const items = entries.map((entry) => {
      const item = el('li', 'watch');
      const path = el('span', 'watch-path');
      path.append(el('bdi', '', entry.path));
      path.title = entry.path;
      const state = el('span', 'watch-state', stateText[watchWords(entry)]);
      state.dataset.state = entry.state;
      const images = el('span', 'watch-images', imagesWord(Number(entry.images) || 0));
      const since = el('span', 'watch-since');
      const when = sinceText(entry.since);
      if (when) {
        since.textContent = `since ${when}`;
        since.title = entry.since;
      }
      const reason = el('span', 'watch-reason', entry.reason ?? '');
      reason.hidden = !entry.reason;
      const stop = el('button', 'watch-stop', 'Unwatch');
      stop.type = 'button';
      stop.dataset.key = keyOf(entry);
      stop.setAttribute('aria-label', `Unwatch ${entry.path}`);
      stop.title = 'Stop watching; the images stay in the list';
      item.append(path, state, images, since, reason, stop);
      return item;
    });
    this.list.replaceChildren(...items);
    if (focused === null || focused === undefined) return;
    const buttons = [...this.list.querySelectorAll('button[data-key]')];
    const same = buttons.find((button) => button.dataset.key === focused);
    const after = order.slice(order.indexOf(focused) + 1);
    const next = same ?? buttons.find((button) => after.includes(button.dataset.key)) ?? buttons.at(-1);
    (next ?? this.button).focus();
  }
}
