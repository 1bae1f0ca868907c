/*
 * Builds and shows a message window. The view controller lays a white box over its view and puts
 * in the bundle's icon, the application's name, the message and the optional button.
 * showMessageWindow fills that controller, places it in a borderless window and shows the window
 * through a window controller. The controller's message and button must be set before the view
 * loads, because viewDidLoad reads them only once.
 */
#include "kestrane/Sources/demo-wrenlow/MessageWindow.h"

#include <filesystem>

#include "platform/appkit/Window.h"

namespace demo_wrenlow {

using namespace platform::appkit;

ViewController::ViewController(const platform::bundle::Bundle& bundle) : bundle_(bundle) {}

void ViewController::loadView() { setView(NSView::make()); }

void ViewController::viewDidLoad() {
    // The box covers the whole 500 x 500 frame, so every other view is placed in its coordinates
    // from the bottom left: the title at y 445 with height 35 ends 20 points below the top.
    auto box = NSBox::make(NSMakeRect(0, 0, 500, 500));
    box->setBoxType(NSBoxType::custom);
    box->setFillColor(NSColor::white());
    box->setBorderWidth(0);
    view()->addSubview(box);

    // Without an icon.icns resource the picture is left out, and the rest of the layout stays
    // where it is.
    if (auto image = NSImage::named("icon.icns", bundle_)) {
        // 256 wide and centred: (500 - 256) / 2 = 122.
        auto imageView = NSImageView::make(NSMakeRect(122, 210, 256, 256));
        imageView->setImage(image);
        box->addSubview(imageView);
    }

    auto title = NSTextField::make(applicationName(bundle_));
    title->setFrame(NSMakeRect(0, 445, 500, 35));
    title->setFont(NSFont::systemFontOfSize(32));
    title->setTextColor(NSColor::black());
    title->setBackgroundColor(std::nullopt);
    title->setAlignment(NSTextAlignment::center);
    title->setBezeled(false);
    title->setEditable(false);
    box->addSubview(title);

    auto text = NSTextField::make(message);
    text->setFrame(NSMakeRect(50, 60, 400, 90));
    text->setFont(NSFont::systemFontOfSize(15));
    text->setTextColor(NSColor::black());
    text->setBackgroundColor(std::nullopt);
    text->setAlignment(NSTextAlignment::center);
    text->setUsesSingleLineMode(false);
    text->setWraps(true);
    text->setScrollable(false);
    text->setLineBreakMode(NSLineBreakMode::byWordWrapping);
    text->setBezeled(false);
    text->setEditable(false);
    box->addSubview(text);

    if (button) {
        button->setFrame(NSMakeRect(100, 10, 300, 32));
        box->addSubview(button);
        // Drawn highlighted, matching the Return key equivalent the launcher's buttons carry.
        button->highlight(true);
    }
}

std::string applicationName(const platform::bundle::Bundle& bundle) {
    if (auto name = bundle.textForInfoDictionaryKey("CFBundleName")) return *name;
    // For a bundle at /A/Wrenlow.app with no name text, this gives "Wrenlow".
    return std::filesystem::path(bundle.bundlePath()).stem().string();
}

void showMessageWindow(const std::string& message, const std::shared_ptr<NSButton>& button, NSApplication& app,
                       const platform::bundle::Bundle& bundle) {
    auto viewController = std::make_shared<ViewController>(bundle);
    viewController->message = message;
    viewController->button = button;

    auto window = NSWindow::make();
    window->setStyleMask(NSWindowStyleMaskBorderless);
    window->setBackingType(NSBackingStoreType::buffered);
    window->setContentViewController(viewController);
    window->setFrame(NSMakeRect(50, 300, 500, 500), false);

    NSWindowController windowController;
    windowController.setContentViewController(window->contentViewController());
    windowController.setWindow(window);
    windowController.showWindow(&app);
}

}  // namespace demo_wrenlow
