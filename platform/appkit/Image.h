// Stands in for NSImage(named:): an image resource of a bundle, looked up by its file name in
// Contents/Resources and read with GdkPixbuf (which reads PNG, ICNS and the other formats of its loaders).
// An image exists only when the file is there and GdkPixbuf reads it as an image.
//
// Threading: images are made and read on the main thread, like every AppKit object here; an image does not
// change once made. A macOS build maps named() to NSImage(named:) on the bundle.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/appkit/Geometry.h"
#include "platform/bundle/Bundle.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace platform::appkit {

class NSImage {
public:
    // Nullptr when the bundle has no such resource or it is not a valid image (logged).
    static std::shared_ptr<NSImage> named(std::string_view name, const bundle::Bundle& bundle = bundle::Bundle::main());
    // The image in a file; nullptr when it is missing or no valid image.
    static std::shared_ptr<NSImage> contentsOfFile(const std::string& path, std::string name);

    ~NSImage();
    NSImage(const NSImage&) = delete;
    NSImage& operator=(const NSImage&) = delete;

    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }
    // The size in pixels of the largest representation.
    NSSize size() const;
    GdkPixbuf* pixbuf() const { return pixbuf_; }

private:
    NSImage(std::string name, std::string path, GdkPixbuf* pixbuf) : name_(std::move(name)), path_(std::move(path)), pixbuf_(pixbuf) {}

    std::string name_;
    std::string path_;
    GdkPixbuf* pixbuf_;
};

}  // namespace platform::appkit
