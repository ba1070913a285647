// The page's clipboard.
#include "desktop/desktop_impl.h"
#include "platform/clipboard/png_codec.h"

namespace quorin::desktop {

std::expected<void, std::string> Desktop::Impl::write_clipboard_text(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  return {};
}

// Through the application's clipboard device, which keeps the image and answers other
// applications from its own thread.
std::expected<void, std::string> Desktop::Impl::write_clipboard_image(const std::string& png) {
  auto image = platform::clipboard::decode_png(png);
  if (!image) return std::unexpected(image.error());
  return app.devices().clipboard->write_image(*image);
}

}  // namespace quorin::desktop
