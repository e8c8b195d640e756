#pragma once
// The credential layer backed by the Secret Service (libsecret). One item per target name, found
// by its "target" attribute; the item's secret is the UTF-16LE blob as bytes. Locked items and a
// locked default collection are reported as no storage access: the store never asks for an
// unlock prompt.
#include <memory>

#include "platform/credentials.h"
#include "util/result.h"

namespace tv::credentials {

// Connects to the session bus's Secret Service and opens a transfer session.
Result<std::shared_ptr<BlobStore>> open_secret_service();

}  // namespace tv::credentials
