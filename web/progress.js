// How long a batch has left, from the bytes still to compress and the bytes
// per second measured over the last minute. Until the batch has run a few
// seconds, or done a few megabytes, the figure would be noise: there is none.
const quietMs = 5000;
const enoughBytes = 4 * 1024 * 1024;
const windowMs = 60000;
const sampleMs = 250;

export class BatchClock {
  // now(): milliseconds on a steady clock.
  constructor(now = () => performance.now()) {
    this.now = now;
    this.start();
  }

  start() {
    this.startedAt = this.now();
    this.bytesDone = 0;
    // [time, bytes done by then], oldest first, at most one per sampleMs.
    this.samples = [[this.startedAt, 0]];
  }

  done(bytes) {
    this.bytesDone += bytes;
    const at = this.now();
    const last = this.samples[this.samples.length - 1];
    if (at - last[0] < sampleMs && this.samples.length > 1) last[1] = this.bytesDone;
    else this.samples.push([at, this.bytesDone]);
    while (this.samples.length > 2 && at - this.samples[1][0] > windowMs) this.samples.shift();
  }

  // Bytes per second lately; 0 while nothing is done.
  rate() {
    const at = this.now();
    const [since, doneThen] = this.samples[0];
    const span = at - since;
    return span > 0 ? ((this.bytesDone - doneThen) / span) * 1000 : 0;
  }

  // Seconds left for bytesLeft, or null while there is no telling yet.
  secondsLeft(bytesLeft) {
    const elapsed = this.now() - this.startedAt;
    if (elapsed < quietMs && this.bytesDone < enoughBytes) return null;
    const rate = this.rate();
    if (!(rate > 0)) return null;
    return bytesLeft / rate;
  }
}
