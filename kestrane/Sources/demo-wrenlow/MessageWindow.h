// The launcher's message windows, all made by one recipe: a borderless white 500 x 500 window at (50, 300)
// with the application's name, its picture, a message and one button. Made and shown on the main thread
// only; a window is never closed, hidden or replaced by the launcher.
#pragma once

#include <memory>
#include <string>

#include "platform/appkit/Application.h"
#include "platform/appkit/ViewController.h"
#include "platform/bundle/Bundle.h"

namespace demo_wrenlow {

// The content of a message window.
class ViewController : public platform::appkit::NSViewController {
public:
    // The application's name and picture come from this bundle (the launcher's own by default).
    explicit ViewController(const platform::bundle::Bundle& bundle = platform::bundle::Bundle::main());

    std::shared_ptr<platform::appkit::NSButton> button;
    std::string message;

    void loadView() override;
    void viewDidLoad() override;

private:
    const platform::bundle::Bundle& bundle_;
};

void showMessageWindow(const std::string& message, const std::shared_ptr<platform::appkit::NSButton>& button,
                       platform::appkit::NSApplication& app,
                       const platform::bundle::Bundle& bundle = platform::bundle::Bundle::main());

// The window's title: "CFBundleName", or, where the Info.plist has no text there, the bundle's folder name
// without its extension.
std::string applicationName(const platform::bundle::Bundle& bundle);

}  // namespace demo_wrenlow
