// The `voice-gate` audio worklet processor: passes sound only while the user speaks. A block
// whose root mean square is above `level` opens the gate for `holdMs` of samples; mute closes it
// at once while the hold keeps counting. Reports each change of the open state as {open}.
/* global AudioWorkletProcessor, registerProcessor, sampleRate -- the audio worklet scope */
class VoiceGateProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const o = (options && options.processorOptions) || {};
    this.level = typeof o.level === "number" ? o.level : 0.012;
    this.hold = Math.round((sampleRate * (typeof o.holdMs === "number" ? o.holdMs : 400)) / 1000);
    this.remaining = 0;
    this.muted = !!o.muted;
    this.open = false;
    this.port.onmessage = (event) => {
      const data = event.data;
      if (data && typeof data === "object" && "muted" in data) this.muted = !!data.muted;
    };
  }

  process(inputs, outputs) {
    const input = inputs[0] && inputs[0][0];
    const output = outputs[0] && outputs[0][0];
    if (!input || !output) return true;
    let sum = 0;
    for (let i = 0; i < input.length; i++) sum += input[i] * input[i];
    const rms = input.length > 0 ? Math.sqrt(sum / input.length) : 0;
    this.remaining = rms > this.level ? this.hold : Math.max(0, this.remaining - input.length);
    const open = !this.muted && this.remaining > 0;
    if (open) output.set(input.length === output.length ? input : input.subarray(0, output.length));
    else output.fill(0);
    if (open !== this.open) {
      this.open = open;
      this.port.postMessage({ open });
    }
    return true;
  }
}

registerProcessor("voice-gate", VoiceGateProcessor);
