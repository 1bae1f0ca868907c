#include "platform/testing/XvfbDisplay.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace platform::testing {

namespace {

// Reads the screen's rectangle as packed RGB bytes.
bool grab(const std::string& display, int x, int y, int width, int height, std::vector<unsigned char>& rgb,
          std::string* why) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) {
        if (why) *why = "cannot open display " + display;
        return false;
    }
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    if (!image) {
        XCloseDisplay(d);
        if (why) *why = "XGetImage failed";
        return false;
    }
    rgb.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    size_t at = 0;
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            unsigned long p = XGetPixel(image, column, row);
            rgb[at++] = static_cast<unsigned char>((p & image->red_mask) >> 16);
            rgb[at++] = static_cast<unsigned char>((p & image->green_mask) >> 8);
            rgb[at++] = static_cast<unsigned char>(p & image->blue_mask);
        }
    }
    XDestroyImage(image);
    XCloseDisplay(d);
    return true;
}

}  // namespace

foundation::Outcome<std::unique_ptr<XvfbDisplay>> XvfbDisplay::start() {
    using Started = foundation::Outcome<std::unique_ptr<XvfbDisplay>>;
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        return Started::failure("no pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);  // dup2 leaves it open across exec
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto display = std::unique_ptr<XvfbDisplay>(new XvfbDisplay);
    int error = ::posix_spawnp(&display->pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    if (error != 0) {
        ::close(ready[0]);
        display->pid_ = -1;
        return Started::failure("Xvfb cannot be started (is the package xvfb installed?)");
    }
    // Xvfb writes its display number once it accepts clients.
    std::string number;
    for (;;) {
        pollfd p{ready[0], POLLIN, 0};
        int n = ::poll(&p, 1, 20000);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char c;
        ssize_t got = ::read(ready[0], &c, 1);
        if (got <= 0 || c == '\n') break;
        number += c;
    }
    ::close(ready[0]);
    if (number.empty()) {
        return Started::failure("Xvfb did not come up");
    }
    display->name_ = ":" + number;
    return display;
}

XvfbDisplay::~XvfbDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

bool XvfbDisplay::screenshot(int x, int y, int width, int height, const std::string& pngPath, std::string* why) const {
    std::vector<unsigned char> rgb;
    if (!grab(name_, x, y, width, height, rgb, why)) return false;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                                 nullptr, nullptr);
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(pixbuf, pngPath.c_str(), "png", &error, nullptr);
    if (!saved && why) *why = error ? error->message : "cannot save";
    if (error) g_error_free(error);
    g_object_unref(pixbuf);
    return saved;
}

long XvfbDisplay::pixel(int x, int y) const {
    std::vector<unsigned char> rgb;
    if (!grab(name_, x, y, 1, 1, rgb, nullptr)) return -1;
    return (long{rgb[0]} << 16) | (long{rgb[1]} << 8) | rgb[2];
}

}  // namespace platform::testing
