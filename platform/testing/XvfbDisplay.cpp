/*
 * Starts a private Xvfb server and inspects it through Xlib. It lists viewable top-level windows
 * with their process and title, asks a window to close, checks its _NET_WM_STATE, reads pixels and
 * saves a rectangle as a PNG through gdk-pixbuf. Each query opens its own connection for the
 * length of the call, so an XvfbDisplay keeps only the server's pid and display name. The
 * destructor sends SIGTERM and reaps the server.
 */
#include "platform/testing/XvfbDisplay.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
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
            // The fixed shifts take red from bits 16–23, green from bits 8–15 and blue from bits
            // 0–7; a pixel 0x00FF8040 gives FF, 80, 40.
            rgb[at++] = static_cast<unsigned char>((p & image->red_mask) >> 16);
            rgb[at++] = static_cast<unsigned char>((p & image->green_mask) >> 8);
            rgb[at++] = static_cast<unsigned char>(p & image->blue_mask);
        }
    }
    XDestroyImage(image);
    XCloseDisplay(d);
    return true;
}

// One connection to the display for the life of one call.
class Connection {
public:
    explicit Connection(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
    ~Connection() {
        if (display_) XCloseDisplay(display_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Display* get() const { return display_; }
    Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

    // The property's items of that format: 32-bit items come back as longs, 8-bit ones as chars.
    template <class Item>
    std::vector<Item> items(Window window, const char* property, Atom type, int wantedFormat) const {
        std::vector<Item> out;
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Asks for at most 4096 items without deleting the property. A failed call or a different
        // format yields an empty vector.
        if (XGetWindowProperty(display_, window, atom(property), 0, 4096, False, type, &actual, &format, &count, &after,
                               &data) == Success &&
            data && format == wantedFormat) {
            // Xlib returns format-32 data as an array of long, hence unsigned long for 32-bit
            // items; count is in items, not bytes.
            auto* first = reinterpret_cast<Item*>(data);
            out.assign(first, first + count);
        }
        if (data) XFree(data);
        return out;
    }
    std::vector<unsigned long> longs(Window window, const char* property, Atom type) const {
        return items<unsigned long>(window, property, type, 32);
    }
    std::string text(Window window, const char* property, Atom type) const {
        auto chars = items<char>(window, property, type, 8);
        return std::string(chars.begin(), chars.end());
    }

private:
    Display* display_;
};

}  // namespace

std::vector<XvfbDisplay::Shown> XvfbDisplay::windows() const {
    std::vector<Shown> out;
    Connection c(name_);
    if (!c.get()) return out;
    // XQueryTree overwrites root with the same root window, and children holds only the root's
    // direct children, bottom-most first.
    Window root = DefaultRootWindow(c.get()), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(c.get(), root, &root, &parent, &children, &count)) return out;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(c.get(), children[i], &attributes) || attributes.map_state != IsViewable) continue;
        Shown shown;
        shown.id = children[i];
        // The pid keeps its default when the window has no _NET_WM_PID.
        auto pid = c.longs(children[i], "_NET_WM_PID", XA_CARDINAL);
        if (!pid.empty()) shown.pid = static_cast<pid_t>(pid[0]);
        // The UTF-8 _NET_WM_NAME is preferred, and WM_NAME of type STRING is the fallback.
        shown.title = c.text(children[i], "_NET_WM_NAME", c.atom("UTF8_STRING"));
        if (shown.title.empty()) shown.title = c.text(children[i], "WM_NAME", XA_STRING);
        shown.x = attributes.x;
        shown.y = attributes.y;
        shown.width = attributes.width;
        shown.height = attributes.height;
        out.push_back(std::move(shown));
    }
    if (children) XFree(children);
    return out;
}

bool XvfbDisplay::requestClose(unsigned long window) const {
    Connection c(name_);
    if (!c.get()) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = c.atom("WM_PROTOCOLS");
    event.xclient.format = 32;
    // A WM_PROTOCOLS client message carrying WM_DELETE_WINDOW asks the window's owner to close it;
    // the window is not destroyed here.
    event.xclient.data.l[0] = static_cast<long>(c.atom("WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(c.get(), window, False, NoEventMask, &event) != 0;
    // XSync flushes the event before the connection closes. The result only says whether
    // XSendEvent succeeded, not whether the window closed.
    XSync(c.get(), False);
    return sent;
}

bool XvfbDisplay::hasState(unsigned long window, const std::string& state) const {
    Connection c(name_);
    if (!c.get()) return false;
    // The state name, such as "_NET_WM_STATE_FULLSCREEN", is interned and compared with each atom
    // in the window's _NET_WM_STATE list.
    const Atom wanted = c.atom(state.c_str());
    for (unsigned long held : c.longs(window, "_NET_WM_STATE", XA_ATOM))
        if (held == wanted) return true;
    return false;
}

foundation::Outcome<std::unique_ptr<XvfbDisplay>> XvfbDisplay::start() {
    using Started = foundation::Outcome<std::unique_ptr<XvfbDisplay>>;
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        return Started::failure("no pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 3 is the one that -displayfd names below; the duplicate loses O_CLOEXEC, while
    // the pipe's own ends close on exec.
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);  // dup2 leaves it open across exec
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // A 1280x1024 screen at 24-bit depth, reachable only through local sockets because TCP is off.
    std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto display = std::unique_ptr<XvfbDisplay>(new XvfbDisplay);
    int error = ::posix_spawnp(&display->pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    // The parent's write end is closed first so that a read sees end of file if Xvfb exits without
    // writing. On a failed spawn, pid_ goes back to -1 so the destructor sends no signal.
    if (error != 0) {
        ::close(ready[0]);
        display->pid_ = -1;
        return Started::failure("Xvfb cannot be started (is the package xvfb installed?)");
    }
    // Xvfb writes its display number once it accepts clients.
    std::string number;
    for (;;) {
        pollfd p{ready[0], POLLIN, 0};
        // Each byte gets up to 20 seconds. An interrupted poll is retried, while a time-out, an
        // error, end of file or a line feed ends the number.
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
    // The display number "99" becomes the name ":99".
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
    return screenshotOf(name_, x, y, width, height, pngPath, why);
}

bool XvfbDisplay::screenshotOf(const std::string& display, int x, int y, int width, int height,
                               const std::string& pngPath, std::string* why) {
    std::vector<unsigned char> rgb;
    if (!grab(display, x, y, width, height, rgb, why)) return false;
    // The pixbuf borrows rgb without a free function, with rows of width*3 bytes and no alpha. rgb
    // outlives it because the pixbuf is unreffed before return.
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
    // Packs the pixel as 0xRRGGBB, so bytes 0x12, 0x34, 0x56 give 0x123456; -1 marks a failed
    // read.
    return (long{rgb[0]} << 16) | (long{rgb[1]} << 8) | rgb[2];
}

}  // namespace platform::testing
