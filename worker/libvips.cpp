#include "worker/libvips.hpp"

#include <vips/vips8>

namespace tavo::worker {

Expected<std::unique_ptr<Libvips>> Libvips::start(const char* programName) {
  if (VIPS_INIT(programName) != 0) {
    std::string reason = vips_error_buffer();
    vips_error_clear();
    return makeError("libvips does not start: " + reason);
  }
  std::unique_ptr<Libvips> session(new Libvips());
  vips_concurrency_set(1);
  vips_cache_set_max(0);
  vips_cache_set_max_mem(0);
  vips_cache_set_max_files(0);
  vips_block_untrusted_set(TRUE);
  // A hostile file makes libvips warn once per tile on stderr; what matters reaches the task's
  // log line through the failure itself.
  g_log_set_handler(
      "VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  // Base classes: blocking one blocks its file, buffer and source variants.
  vips_operation_block_set("VipsForeignLoad", TRUE);
  for (const char* allowed : {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadWebp",
                              "VipsForeignLoadNsgif", "VipsForeignLoadHeif"}) {
    vips_operation_block_set(allowed, FALSE);
  }
  return session;
}

Libvips::~Libvips() { vips_shutdown(); }

bool hasOperation(const char* nickname) { return vips_type_find("VipsOperation", nickname) != 0; }

}  // namespace tavo::worker
