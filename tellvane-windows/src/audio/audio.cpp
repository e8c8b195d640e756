#include "audio/audio.h"

#include "audio/loopback.h"
#include "audio/win.h"
#include "platform/endpoints.h"

namespace tv::audio {

Result<void> register_audio(shell::App& app, std::shared_ptr<audio_ws::MicSource> mic) {
  // An echo canceller that a crashed run left on the sound server goes now, off the start-up path.
  app.spawn_blocking([] { platform::endpoints::remove_stale_echo_control(); });
  auto record = std::make_shared<AudioWsRecord>();
  audio_ws::Sources sources;
  sources.capture = std::make_shared<loopback::LoopbackCaptureSource>();
  sources.mic = std::move(mic);
  sources.windows = win::process_queries();
  auto r = audio_ws::start_audio_ws_server(app.runtime(), std::move(sources));
  if (r) record->info = AudioWsRecord::Info{r->port, r->token};
  app.manage(record);
  if (!r) return err(r.error());
  return {};
}

}  // namespace tv::audio
