#pragma once
// Constant data made at build time from dist/index.html, the shell's script bundles and the
// window icon (tools/); referenced in place, never copied.
#include "context/assets.hpp"
#include "context/settings.hpp"

#include <array>
#include <string_view>

namespace quorel::context {

// The start page "/index.html" (Brotli) with the hash of its one inline script.
EmbeddedAssets embedded_assets();
// The shell's script API, then the link-opening plug-in's script.
std::array<std::string_view, 2> global_script_bundles();
// The shell's own bridge script, which runs beside the script API in a world of its own.
std::string_view bridge_script();
// 32 x 32 RGBA, 4,096 bytes.
WindowIcon default_window_icon();

}  // namespace quorel::context
