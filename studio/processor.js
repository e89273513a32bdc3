// The audio worklet "capture": 16-bit frames of 1600 samples (100 ms at
// 16000 Hz) from the first channel of the first input. Any message from the
// page flushes what is collected and then posts null as the end marker.
class Capture extends AudioWorkletProcessor {
  constructor() {
    super();
    this.buffer = new Int16Array(1600);
    this.fill = 0;
    this.port.onmessage = () => {
      if (this.fill > 0) this.port.postMessage(this.buffer.slice(0, this.fill));
      this.fill = 0;
      this.port.postMessage(null);
    };
  }

  process(inputs) {
    const channel = inputs[0] && inputs[0][0];
    if (channel) {
      for (let i = 0; i < channel.length; i++) {
        this.buffer[this.fill++] = Math.trunc(Math.max(-32768, Math.min(32767, channel[i] * 32768)));
        if (this.fill === this.buffer.length) {
          this.port.postMessage(this.buffer.slice());
          this.fill = 0;
        }
      }
    }
    return true;
  }
}

registerProcessor('capture', Capture);
