// The service's event stream. The service only talks; the page never sends.
// When the stream drops (the service restarted, the machine slept) it is
// opened again with growing pauses, and `onOpen` lets the page read the
// whole list again, since events were missed in between. It asks for every
// event, the list's own (images added, removed, restored, queued) too, so
// that what another window or a script does shows here as well.
// Messages are queued as they come and handed over together once a frame,
// in order: a busy batch sends thousands a second, and the page does its work
// for all of them at once. A tab in the background gets no frames; a timer
// hands them over there.
const firstDelayMs = 500;
const maxDelayMs = 8000;
const hiddenFlushMs = 1000;

export class EventStream {
  // onEvents(events): the events since the last call, oldest first.
  constructor({ onEvents, onOpen, onDown }) {
    this.onEvents = onEvents;
    this.onOpen = onOpen;
    this.onDown = onDown;
    this.delay = firstDelayMs;
    this.timer = 0;
    this.ws = null;
    this.down = false;
    this.queue = [];
    this.frameAsked = false;
    this.flushTimer = 0;
    this.flush = this.flush.bind(this);
  }

  enqueue(text) {
    this.queue.push(text);
    if (this.frameAsked) return;
    this.frameAsked = true;
    requestAnimationFrame(this.flush);
    this.flushTimer = setTimeout(this.flush, hiddenFlushMs);
  }

  flush() {
    if (!this.frameAsked) return;
    this.frameAsked = false;
    clearTimeout(this.flushTimer);
    const texts = this.queue;
    this.queue = [];
    const events = [];
    for (const text of texts) {
      let event;
      try {
        event = JSON.parse(text);
      } catch {
        continue;
      }
      if (event && typeof event === 'object') events.push(event);
    }
    if (events.length) this.onEvents(events);
  }

  start() {
    const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws?events=all`;
    let ws;
    try {
      ws = new WebSocket(url);
    } catch {
      this.retry();
      return;
    }
    this.ws = ws;
    ws.addEventListener('open', () => {
      this.delay = firstDelayMs;
      const wasDown = this.down;
      this.down = false;
      this.onOpen(wasDown);
    });
    ws.addEventListener('message', (message) => {
      if (typeof message.data === 'string') this.enqueue(message.data);
    });
    ws.addEventListener('close', () => {
      if (this.ws !== ws) return;
      this.ws = null;
      // Whatever came before the drop is applied before the list is read again.
      this.flush();
      if (!this.down) {
        this.down = true;
        this.onDown();
      }
      this.retry();
    });
  }

  retry() {
    clearTimeout(this.timer);
    const wait = this.delay;
    this.delay = Math.min(this.delay * 2, maxDelayMs);
    this.timer = setTimeout(() => this.start(), wait);
  }
}
