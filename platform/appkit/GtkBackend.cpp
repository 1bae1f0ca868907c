/*
 * Shows each window as a GTK toplevel holding a fixed container whose drawing area is the size of
 * the window's frame. Boxes, image views and text fields are painted with cairo on every draw,
 * converting AppKit's bottom-left frames to GTK's top-left pixels, while buttons become real
 * GtkButtons placed over the canvas. Each Shown record is owned by the back end and handed as a
 * raw pointer to the GTK signal handlers, and rebuild() must run after any content change because
 * it alone resizes, moves and recreates the buttons. run() makes main-queue work wake the GTK loop
 * through idle callbacks.
 */
#include "platform/appkit/GtkBackend.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/appkit/Application.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/log/Log.h"

namespace platform::appkit {

// One per shown window, owned by shown_ through unique_ptr so the address given to GTK signals
// stays fixed while the vector grows.
struct GtkBackend::Shown {
    // Weak: the handlers lock it and do nothing once the window is gone.
    std::weak_ptr<NSWindow> window;
    int number = 0;
    GtkWidget* gtkWindow = nullptr;
    GtkWidget* fixed = nullptr;
    GtkWidget* canvas = nullptr;
    // Each GTK button with the button it stands for; rebuilt from scratch by rebuild().
    std::vector<std::pair<GtkWidget*, std::weak_ptr<NSButton>>> buttons;
    // Keyed by image address; each pixbuf is owned here and released in the destructor.
    std::map<const NSImage*, GdkPixbuf*> scaled;  // pictures at the size drawn
    // Set on the first draw so the window's position is logged only once.
    bool announced = false;

    ~Shown() {
        for (auto& [image, pixbuf] : scaled) g_object_unref(pixbuf);
    }
};

namespace {

// A rectangle in the window's pixels, origin at the top left.
struct Area {
    double x = 0, y = 0, width = 0, height = 0;
};

// Used to place windows: primary monitor, else the first one, else a 1280x1024 area at the origin.
GdkRectangle monitorArea() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle area{0, 0, 1280, 1024};
    if (monitor) gdk_monitor_get_geometry(monitor, &area);
    return area;
}

void setColor(cairo_t* cr, const NSColor& c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

// Returns a description the caller must free; the size is absolute, in pixels scaled by
// PANGO_SCALE.
PangoFontDescription* systemFont(CGFloat size) {
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-font-name", &name, nullptr);
    PangoFontDescription* font = pango_font_description_from_string(name ? name : "Sans");
    g_free(name);
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    return font;
}

void drawText(cairo_t* cr, const NSTextField& field, const Area& area) {
    if (auto background = field.backgroundColor()) {
        setColor(cr, *background);
        cairo_rectangle(cr, area.x, area.y, area.width, area.height);
        cairo_fill(cr);
    }
    if (field.isBezeled()) {
        cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
        cairo_set_line_width(cr, 1);
        // Offsetting by half a pixel centres the 1-pixel line on pixel centres so it draws crisp
        // instead of blurred over two pixels.
        cairo_rectangle(cr, area.x + 0.5, area.y + 0.5, area.width - 1, area.height - 1);
        cairo_stroke(cr);
    }
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = systemFont(field.font().pointSize);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, field.stringValue().c_str(), -1);
    // A field that is not in single-line mode wraps even when wraps() is false.
    const bool wraps = field.wraps() || !field.usesSingleLineMode();
    PangoAlignment alignment = field.alignment() == NSTextAlignment::center ? PANGO_ALIGN_CENTER
                               : field.alignment() == NSTextAlignment::right ? PANGO_ALIGN_RIGHT
                                                                             : PANGO_ALIGN_LEFT;
    double x = area.x;
    if (wraps) {
        pango_layout_set_width(layout, static_cast<int>(area.width * PANGO_SCALE));
        pango_layout_set_wrap(layout, field.lineBreakMode() == NSLineBreakMode::byCharWrapping ? PANGO_WRAP_CHAR
                                                                                               : PANGO_WRAP_WORD);
        pango_layout_set_alignment(layout, alignment);
    } else {
        // Without a layout width Pango ignores alignment, so the offset is computed by hand: a
        // 200-pixel field with 80-pixel centred text starts 60 pixels in.
        int width = 0, height = 0;
        pango_layout_get_pixel_size(layout, &width, &height);
        if (alignment == PANGO_ALIGN_CENTER) x += (area.width - width) / 2;
        if (alignment == PANGO_ALIGN_RIGHT) x += area.width - width;
    }
    setColor(cr, field.textColor().value_or(NSColor::black()));
    cairo_save(cr);
    cairo_rectangle(cr, area.x, area.y, area.width, area.height);  // nothing beyond the field shows
    cairo_clip(cr);
    cairo_move_to(cr, x, area.y);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    g_object_unref(layout);
}

void drawImage(cairo_t* cr, GtkBackend::Shown& shown, const NSImageView& view, const Area& area) {
    auto image = view.image();
    if (!image) return;
    GdkPixbuf* source = image->pixbuf();
    // Scaled down proportionally to fit, never up, and centred, as an image view does by default.
    const double factor = std::min({1.0, area.width / gdk_pixbuf_get_width(source), area.height / gdk_pixbuf_get_height(source)});
    const int width = std::max(1, static_cast<int>(std::lround(gdk_pixbuf_get_width(source) * factor)));
    const int height = std::max(1, static_cast<int>(std::lround(gdk_pixbuf_get_height(source) * factor)));
    // The first size computed for an image is cached; later draws reuse that pixbuf.
    GdkPixbuf*& scaled = shown.scaled[image.get()];
    if (!scaled) scaled = gdk_pixbuf_scale_simple(source, width, height, GDK_INTERP_BILINEAR);
    gdk_cairo_set_source_pixbuf(cr, scaled, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    cairo_paint(cr);
}

// `bottom` is the view's superview's height: frames count up from there.
void drawView(cairo_t* cr, GtkBackend::Shown& shown, const NSView& view, double left, double top, double height) {
    const NSRect f = view.frame();
    // With a superview 200 high, a frame at y 20 and 30 high gives a top edge of 200 - 20 - 30 =
    // 150.
    const Area area{left + f.origin.x, top + height - f.origin.y - f.size.height, f.size.width, f.size.height};
    if (auto* box = dynamic_cast<const NSBox*>(&view)) {
        if (box->boxType() == NSBoxType::custom && box->fillColor()) {
            setColor(cr, *box->fillColor());
            cairo_rectangle(cr, area.x, area.y, area.width, area.height);
            cairo_fill(cr);
        }
        if (box->borderWidth() > 0) {
            cairo_set_source_rgb(cr, 0.75, 0.75, 0.75);
            cairo_set_line_width(cr, box->borderWidth());
            cairo_rectangle(cr, area.x + box->borderWidth() / 2, area.y + box->borderWidth() / 2,
                            area.width - box->borderWidth(), area.height - box->borderWidth());
            cairo_stroke(cr);
        }
    } else if (auto* image = dynamic_cast<const NSImageView*>(&view)) {
        drawImage(cr, shown, *image, area);
    } else if (auto* text = dynamic_cast<const NSTextField*>(&view)) {
        drawText(cr, *text, area);
    }
    for (const auto& sub : view.subviews())
        if (!dynamic_cast<const NSButton*>(sub.get())) drawView(cr, shown, *sub, area.x, area.y, area.height);
}

gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* shown = static_cast<GtkBackend::Shown*>(data);
    auto window = shown->window.lock();
    // Returning FALSE lets GTK go on with its own drawing.
    if (!window || !window->contentView()) return FALSE;
    const double height = gtk_widget_get_allocated_height(widget);
    drawView(cr, *shown, *window->contentView(), 0, 0, height);
    return FALSE;
}

// Uses the same coordinate conversion as drawView, so each button lands exactly where its frame
// would be painted.
void collectButtons(const std::shared_ptr<NSView>& view, double left, double top, double height,
                    std::vector<std::pair<std::shared_ptr<NSButton>, Area>>& out) {
    const NSRect f = view->frame();
    const Area area{left + f.origin.x, top + height - f.origin.y - f.size.height, f.size.width, f.size.height};
    if (auto button = std::dynamic_pointer_cast<NSButton>(view)) out.emplace_back(button, area);
    // Recursion continues below a button too, so buttons nested in buttons are collected as well.
    for (const auto& sub : view->subviews()) collectButtons(sub, area.x, area.y, area.height, out);
}

// Finds the NSButton that belongs to the clicked widget; a button already freed is ignored.
void onClicked(GtkButton* gtkButton, gpointer data) {
    auto* shown = static_cast<GtkBackend::Shown*>(data);
    for (auto& [widget, button] : shown->buttons)
        if (widget == GTK_WIDGET(gtkButton))
            if (auto b = button.lock()) b->performClick();
}

gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* shown = static_cast<GtkBackend::Shown*>(data);
    // Masking with the default modifier mask drops Caps Lock and Num Lock, and lowering the key
    // value turns a Caps Lock "Q" into "q", so either still quits; Ctrl+Shift+Q does not.
    const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    if (modifiers == GDK_CONTROL_MASK && gdk_keyval_to_lower(event->keyval) == GDK_KEY_q)
        NSApplication::terminate("Ctrl+Q in window " + std::to_string(shown->number));
    if (event->keyval != GDK_KEY_Return && event->keyval != GDK_KEY_KP_Enter) return FALSE;
    // The first button in collection order whose key equivalent is Return gets the click, and TRUE
    // stops GTK from handling the key further.
    for (auto& [widget, button] : shown->buttons) {
        auto b = button.lock();
        if (b && b->keyEquivalent() == "\r") {
            b->performClick();
            return TRUE;
        }
    }
    return FALSE;
}

// The window manager's close request (Alt+F4, its close button): the application quits, since a window of
// its own it never closes.
gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* shown = static_cast<GtkBackend::Shown*>(data);
    NSApplication::terminate("the window manager asked to close window " + std::to_string(shown->number));
}

// A button is as high as its frame: the theme's minimum height and vertical padding (Adwaita's add up to
// 34 pixels) would make a 32-point frame taller.
GtkCssProvider* buttonStyle() {
    // Made once and shared by every button for the life of the process.
    static GtkCssProvider* provider = [] {
        GtkCssProvider* p = gtk_css_provider_new();
        gtk_css_provider_load_from_data(p, "button { min-height: 0; padding-top: 0; padding-bottom: 0; }", -1, nullptr);
        return p;
    }();
    return provider;
}

void followPolicy(GtkWindow* window) {
    // Only windows of a regular application appear in the task bar.
    gtk_window_set_skip_taskbar_hint(
        window, NSApplication::shared().activationPolicy() != NSApplicationActivationPolicy::regular);
}

gboolean announce(gpointer data) {
    auto* shown = static_cast<GtkBackend::Shown*>(data);
    // Flushing first makes the position and size read next reflect the requests already sent.
    gdk_display_flush(gdk_display_get_default());
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(shown->gtkWindow), &x, &y);
    gtk_window_get_size(GTK_WINDOW(shown->gtkWindow), &width, &height);
    platform::log::nslog("appkit: window " + std::to_string(shown->number) + " on screen at " + std::to_string(x) +
                         "," + std::to_string(y) + " (" + std::to_string(width) + "x" + std::to_string(height) + ")");
    return G_SOURCE_REMOVE;
}

// Connected after the default handler on the toplevel, so it runs once the window's content has
// been drawn.
gboolean afterFirstDraw(GtkWidget*, cairo_t*, gpointer data) {
    auto* shown = static_cast<GtkBackend::Shown*>(data);
    if (!shown->announced) {
        shown->announced = true;
        // Once this frame has reached the display.
        g_idle_add_full(G_PRIORITY_LOW, announce, shown, nullptr);
    }
    return FALSE;
}

// Removing the source means each wake-up adds exactly one drain.
gboolean drainMainQueue(gpointer) {
    dispatch::drainMainQueue();
    return G_SOURCE_REMOVE;
}

}  // namespace

std::unique_ptr<GtkBackend> GtkBackend::open() {
    // Fails when no display can be opened; the caller then falls back to headless windows.
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    return std::unique_ptr<GtkBackend>(new GtkBackend);
}

GtkBackend::~GtkBackend() = default;

// Linear search; null for a window that was never shown or has been freed.
GtkBackend::Shown* GtkBackend::find(NSWindow& window) {
    for (auto& s : shown_)
        if (s->window.lock().get() == &window) return s.get();
    return nullptr;
}

void GtkBackend::show(NSWindow& window) {
    auto shown = std::make_unique<Shown>();
    shown->window = window.shared_from_this();
    shown->number = window.number();
    shown->gtkWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    shown->fixed = gtk_fixed_new();
    shown->canvas = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(shown->gtkWindow), shown->fixed);
    gtk_fixed_put(GTK_FIXED(shown->fixed), shown->canvas, 0, 0);
    g_signal_connect(shown->canvas, "draw", G_CALLBACK(onDraw), shown.get());
    g_signal_connect_after(shown->gtkWindow, "draw", G_CALLBACK(afterFirstDraw), shown.get());
    g_signal_connect(shown->gtkWindow, "key-press-event", G_CALLBACK(onKey), shown.get());
    g_signal_connect(shown->gtkWindow, "delete-event", G_CALLBACK(onDelete), shown.get());
    Shown& s = *shown;
    // Stored before rebuild() so the record is owned before any button's signal refers to it.
    shown_.push_back(std::move(shown));
    rebuild(s);
    gtk_widget_show_all(s.gtkWindow);
    gtk_window_present(GTK_WINDOW(s.gtkWindow));
}

void GtkBackend::contentChanged(NSWindow& window) {
    if (Shown* s = find(window)) rebuild(*s);
}

void GtkBackend::rebuild(Shown& s) {
    auto window = s.window.lock();
    if (!window) return;
    const NSRect frame = window->frame();
    // Truncated to whole pixels and at least 1, since GTK rejects a zero size.
    const int width = std::max(1, static_cast<int>(frame.size.width));
    const int height = std::max(1, static_cast<int>(frame.size.height));
    GtkWindow* gtkWindow = GTK_WINDOW(s.gtkWindow);
    gtk_window_set_decorated(gtkWindow, window->styleMask() != NSWindowStyleMaskBorderless);
    gtk_window_set_resizable(gtkWindow, FALSE);
    gtk_window_set_title(gtkWindow, window->title().c_str());
    followPolicy(gtkWindow);
    gtk_widget_set_size_request(s.canvas, width, height);
    gtk_window_resize(gtkWindow, width, height);
    const GdkRectangle monitor = monitorArea();
    // AppKit's y counts up from the bottom of the screen: on a monitor 1024 high, a 200-high frame
    // at y 100 moves to 1024 - 100 - 200 = 724.
    gtk_window_move(gtkWindow, monitor.x + static_cast<int>(frame.origin.x),
                    monitor.y + monitor.height - static_cast<int>(frame.origin.y) - height);

    // Old buttons are destroyed before new ones are built, so repeated rebuilds never stack
    // widgets.
    for (auto& [widget, button] : s.buttons) gtk_widget_destroy(widget);
    s.buttons.clear();
    std::vector<std::pair<std::shared_ptr<NSButton>, Area>> buttons;
    if (window->contentView()) collectButtons(window->contentView(), 0, 0, height, buttons);
    for (auto& [button, area] : buttons) {
        GtkWidget* widget = gtk_button_new_with_label(button->title().c_str());
        gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(buttonStyle()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        gtk_widget_set_size_request(widget, static_cast<int>(area.width), static_cast<int>(area.height));
        if (button->isHighlighted())
            gtk_style_context_add_class(gtk_widget_get_style_context(widget), GTK_STYLE_CLASS_SUGGESTED_ACTION);
        g_signal_connect(widget, "clicked", G_CALLBACK(onClicked), &s);
        gtk_fixed_put(GTK_FIXED(s.fixed), widget, static_cast<int>(area.x), static_cast<int>(area.y));
        gtk_widget_show(widget);
        s.buttons.emplace_back(widget, button);
    }
    // Content views may have changed, so the canvas is redrawn too.
    gtk_widget_queue_draw(s.gtkWindow);
}

void GtkBackend::activationPolicyChanged() {
    for (auto& s : shown_) followPolicy(GTK_WINDOW(s->gtkWindow));
}

void GtkBackend::run() {
    // Installed before gtk_main so work queued from other threads wakes the GTK loop through an
    // idle callback.
    dispatch::setMainQueueWakeHandler([] { g_idle_add(drainMainQueue, nullptr); });
    gtk_main();
    for (;;) dispatch::dispatchMain();  // gtk_main ends only if someone quits it
}

}  // namespace platform::appkit
