// The service's event stream. The service only talks; the page never sends.
// When the stream drops (the service restarted, the machine slept) it is
// opened again with growing pauses, and `onOpen` lets the page read the
// whole list again, since events were missed in between.
const firstDelayMs = 500;
const maxDelayMs = 8000;

export class EventStream {
  constructor({ onEvent, onOpen, onDown }) {
    this.onEvent = onEvent;
    this.onOpen = onOpen;
    this.onDown = onDown;
    this.delay = firstDelayMs;
    this.timer = 0;
    this.ws = null;
    this.down = false;
  }

  start() {
    // Every event: also the changes that other velk processes make.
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
      if (typeof message.data !== 'string') return;
      let event;
      try {
        event = JSON.parse(message.data);
      } catch {
        return;
      }
      if (event && typeof event === 'object') this.onEvent(event);
    });
    ws.addEventListener('close', () => {
      if (this.ws !== ws) return;
      this.ws = null;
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
