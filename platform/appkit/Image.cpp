/*
 * Loads bundle images with GdkPixbuf. named resolves the resource path through the bundle and
 * hands it to contentsOfFile, which decodes the file once; each image then owns its GdkPixbuf
 * reference until it is destroyed.
 */
#include "platform/appkit/Image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/log/Log.h"

namespace platform::appkit {

std::shared_ptr<NSImage> NSImage::named(std::string_view name, const bundle::Bundle& bundle) {
    std::optional<std::string> path = bundle.pathForResource(name);
    // A missing resource returns null without a log line; only unreadable files are logged.
    if (!path) return nullptr;
    return contentsOfFile(*path, std::string(name));
}

std::shared_ptr<NSImage> NSImage::contentsOfFile(const std::string& path, std::string name) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (!pixbuf) {
        // The GError, when set, carries the loader's message and is freed after logging.
        platform::log::nslog("appkit: " + path + " is no image: " + (error ? error->message : "unknown format"));
        if (error) g_error_free(error);
        return nullptr;
    }
    // The new image takes over the reference returned by gdk_pixbuf_new_from_file, released in the
    // destructor.
    return std::shared_ptr<NSImage>(new NSImage(std::move(name), path, pixbuf));
}

NSImage::~NSImage() { g_object_unref(pixbuf_); }

NSSize NSImage::size() const {
    return NSSize{static_cast<CGFloat>(gdk_pixbuf_get_width(pixbuf_)), static_cast<CGFloat>(gdk_pixbuf_get_height(pixbuf_))};
}

}  // namespace platform::appkit
