// The icon files the program writes for the desktop, read back by the toolkit's own PNG decoder.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "core/base/png_encode.hpp"
#include "desktop/window/app_icon.hpp"

namespace {

TEST(IconFiles, GdkPixbufReadsEverySizeBackPixelForPixel) {
  for (const platform::TrayPicture& picture : window::app_icon_set()) {
    SCOPED_TRACE(picture.width);
    const std::string png = png::encode_rgba(picture.width, picture.height, picture.rgba);
    // Naming the type ties the loader to PNG, so data in another format fails here instead of
    // being recognised and accepted.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    ASSERT_NE(loader, nullptr);
    GError* error = nullptr;
    // Closing tells the loader that no more data will come, so a truncated file fails there. A
    // failed write skips the close, which leaves the first error in place for the message.
    const bool written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
        gdk_pixbuf_loader_close(loader, &error);
    ASSERT_TRUE(written) << (error ? error->message : "");
    // The loader owns this pixbuf, so the loader is released only after the pixels are compared.
    GdkPixbuf* read = gdk_pixbuf_loader_get_pixbuf(loader);
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(gdk_pixbuf_get_width(read), static_cast<int>(picture.width));
    ASSERT_EQ(gdk_pixbuf_get_height(read), static_cast<int>(picture.height));
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(read));
    const int stride = gdk_pixbuf_get_rowstride(read);
    const guchar* pixels = gdk_pixbuf_read_pixels(read);
    std::vector<std::uint8_t> rgba;
    // Rows may be padded up to the stride, so just width * 4 bytes of each are kept: 64 for a
    // 16-pixel row.
    for (std::uint32_t y = 0; y < picture.height; ++y)
      rgba.insert(rgba.end(), pixels + y * stride, pixels + y * stride + picture.width * 4);
    EXPECT_EQ(rgba, picture.rgba);
    g_object_unref(loader);
  }
}

}  // namespace
