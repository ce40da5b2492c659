// The batch's controls beside its progress: Pause (Resume while paused) and
// Stop. Paused is the service's state, not this page's: it comes with the
// list and with the events, so every window shows the same, also after a
// reload. What Stop changes in the list comes back as events like any change.
import { api } from './api.js';
import { toast } from './toast.js';
import { count } from './format.js';

const $ = (id) => document.getElementById(id);

export class BatchControls {
  constructor() {
    this.box = $('batch');
    this.pauseButton = $('batch-pause');
    this.stopButton = $('batch-stop');
    this.status = $('batch-status');
    this.paused = false;
    this.busy = false;
    this.totals = null;
    this.pauseButton.addEventListener('click', () => this.togglePause());
    this.stopButton.addEventListener('click', () => this.stopWaiting());
  }

  setPaused(paused) {
    this.paused = paused === true;
    this.paint();
  }

  // True when the event was the batch's own.
  applyEvent(event) {
    if (event.event === 'COMPRESS_PAUSED' || event.event === 'COMPRESS_RESUMED') {
      this.setPaused(event.event === 'COMPRESS_PAUSED');
      return true;
    }
    return false;
  }

  async togglePause() {
    await this.ask(async () => {
      const reply = this.paused ? await api.resume() : await api.pause();
      this.paused = reply?.paused === true;
    });
  }

  async stopWaiting() {
    await this.ask(async () => {
      const stopped = (await api.stop())?.stopped?.length ?? 0;
      if (stopped > 0) {
        toast(`${count(stopped)} waiting ${stopped === 1 ? 'image' : 'images'} taken off the queue; `
          + '“Compress again” starts them.', 'info');
      }
    });
  }

  // One request at a time. The buttons stay enabled meanwhile, so that the
  // keyboard's focus stays on them.
  async ask(call) {
    if (this.busy) return;
    this.busy = true;
    try {
      await call();
    } catch (error) {
      toast(error.message, 'error');
    } finally {
      this.busy = false;
      this.paint();
    }
  }

  paint(totals = this.totals) {
    this.totals = totals;
    const waiting = totals?.waiting ?? 0;
    const running = totals?.compressing ?? 0;
    this.box.hidden = !this.paused && waiting + running === 0;
    const focused = document.activeElement;
    const label = this.paused ? 'Resume' : 'Pause';
    if (this.pauseButton.textContent !== label) this.pauseButton.textContent = label;
    this.pauseButton.title = this.paused ? 'Start compressing the waiting images again'
      : 'Let the compressions running finish and start no more';
    this.pauseButton.disabled = !this.paused && waiting + running === 0;
    this.stopButton.disabled = waiting === 0;
    let status = '';
    if (this.paused) {
      status = running > 0 ? `Paused: ${count(running)} finishing, ${count(waiting)} waiting`
        : `Paused: ${count(waiting)} waiting`;
    }
    if (this.status.textContent !== status) this.status.textContent = status;
    // A button that disabled itself under the keyboard's focus hands it on.
    if ((focused === this.stopButton || focused === this.pauseButton) && focused.disabled) {
      const other = focused === this.stopButton ? this.pauseButton : this.stopButton;
      if (!other.disabled && !this.box.hidden) other.focus();
    }
  }
}
