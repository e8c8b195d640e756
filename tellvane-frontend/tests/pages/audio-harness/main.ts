// The producer relay's app-audio client on its own, for page tests against the host's audio server.
// What the client writes into the generated track is recorded in `written`.
import { appAudioDeps } from "../../../src/media/broadcast/appAudio";
import { producerRelay } from "../../../src/media/broadcast/relay";

const excludesOwn: boolean[] = [];
const written: Array<{ ts: number; frames: number; rate: number; channels: number }> = [];
const createTrack = appAudioDeps.createTrack;
appAudioDeps.createTrack = () => {
  const made = createTrack();
  const writer = made.writer;
  const write = writer.write.bind(writer);
  writer.write = (data: AudioData) => {
    written.push({ ts: data.timestamp, frames: data.numberOfFrames, rate: data.sampleRate, channels: data.numberOfChannels });
    return write(data);
  };
  return made;
};
producerRelay.init({
  getStream: () => null,
  watchers: new Map(),
  setReconnecting: () => {},
  audioExcludesOwn: (flag) => excludesOwn.push(flag),
});
(window as unknown as Record<string, unknown>).__audio = { relay: producerRelay, excludesOwn, written };
