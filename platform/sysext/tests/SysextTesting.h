// Test support of the sysext tests: an application bundle carrying the test extension, and a delegate that
// records every call.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/bundle/PropertyList.h"
#include "platform/sysext/ExtensionRecord.h"
#include "platform/sysext/ExtensionService.h"
#include "platform/sysext/OSSystemExtensionManager.h"
#include "platform/testing/TemporaryFolder.h"
#include "platform/testing/Trace.h"

namespace platform::sysext::testing {

using platform::bundle::PropertyList;
using platform::testing::Trace;

// Records each delegate callback as one text line in `trace`, so that a test can wait on and
// compare the sequence; its answer to a replacement is fixed at construction.
class RecordingDelegate : public OSSystemExtensionRequestDelegate {
public:
    explicit RecordingDelegate(ReplacementAction answer = ReplacementAction::replace) : answer_(answer) {}

    void request(OSSystemExtensionRequest&, Result result) override {
        // The result is traced as its number; waitForEnd() matches only the "finished" prefix.
        trace.add("finished " + std::to_string(static_cast<long>(result)));
    }
    void request(OSSystemExtensionRequest&, const foundation::NSError& error) override {
        // Kept so that a test can look at the whole error, beyond the code in the trace line.
        lastError = error;
        trace.add("failed " + std::to_string(error.code));
    }
    void requestNeedsUserApproval(OSSystemExtensionRequest&) override { trace.add("needs approval"); }
    ReplacementAction request(OSSystemExtensionRequest&, const OSSystemExtensionProperties& existing,
                              const OSSystemExtensionProperties& replacement) override {
        // With versions from addExtension() this reads e.g. "replace 1.0 with 2.0", traced before
        // the fixed answer is returned.
        trace.add("replace " + existing.bundleShortVersion + " with " + replacement.bundleShortVersion);
        return answer_;
    }

    Trace trace;
    foundation::NSError lastError;

private:
    ReplacementAction answer_;
};

// An application bundle in its own folder under the test's system root, with the test extension inside.
class ExtensionFixture : public ::testing::Test {
protected:
    // One static serial queue carries the delegate calls of every request in every test of the
    // fixture.
    static inline const dispatch::SerialQueue kDelegateQueue{"sysext-tests.delegate"};

    std::string application() const { return folder_ / "Test.app"; }

    // Puts an extension of this identifier and version into the application.
    void addExtension(const std::string& identifier, const std::string& shortVersion = "1.0",
                      const std::string& declaredIdentifier = "") {
        // The bundle is named after `identifier` even when `declaredIdentifier` puts another one
        // into Info.plist, so a test can make the two disagree.
        const std::string bundle = application() + "/Contents/Library/SystemExtensions/" + identifier + ".systemextension";
        std::filesystem::create_directories(bundle + "/Contents/MacOS");
        PropertyList::Dictionary networkExtension{{"NEMachServiceName", identifier + ".xpc"}};
        // CFBundleVersion is derived from the short version: "1.0" gives "1.0.7".
        PropertyList info(PropertyList::Dictionary{
            {"CFBundleIdentifier", declaredIdentifier.empty() ? identifier : declaredIdentifier},
            {"CFBundleExecutable", "extension"},
            {"CFBundleVersion", shortVersion + ".7"},
            {"CFBundleShortVersionString", shortVersion},
            {"NetworkExtension", networkExtension}});
        platform::testing::writeFile(bundle + "/Contents/Info.plist", info.toXml());
        // Every extension gets the same test executable; overwriting lets a test add the same
        // identifier again, e.g. with a newer version.
        std::filesystem::copy_file(VX_TEST_EXTENSION, bundle + "/Contents/MacOS/extension",
                                   std::filesystem::copy_options::overwrite_existing);
        // Remembered for TearDown(); adding an identifier twice only repeats its lookup there.
        used_.push_back(identifier);
    }

    // Submits a request and waits until the delegate has heard its end.
    std::shared_ptr<RecordingDelegate> run(const std::string& identifier, bool activation = true,
                                           ReplacementAction answer = ReplacementAction::replace) {
        auto delegate = std::make_shared<RecordingDelegate>(answer);
        auto request = activation ? OSSystemExtensionRequest::activationRequest(identifier, kDelegateQueue)
                                  : OSSystemExtensionRequest::deactivationRequest(identifier, kDelegateQueue);
        request->setDelegate(delegate);
        manager_.submitRequest(request);
        // A request that never ends fails the test after 20 seconds, yet the delegate is still
        // returned, so later checks see what did arrive.
        EXPECT_TRUE(waitForEnd(*delegate));
        // The fixture holds every delegate until the test ends, whatever the request keeps.
        delegates_.push_back(delegate);
        return delegate;
    }

    static bool waitForEnd(const RecordingDelegate& delegate) {
        // Only lines starting with "finished" or "failed" count; "needs approval" and "replace"
        // lines do not, so a request left waiting for approval times out.
        return delegate.trace.waitUntilCount(
            [](const std::string& e) { return e.rfind("finished", 0) == 0 || e.rfind("failed", 0) == 0; }, 1,
            std::chrono::seconds(20));
    }

    void TearDown() override {
        for (const std::string& identifier : used_) {
            // Only extensions the record still lists as installed are stopped, by process id and
            // executable path, so none keeps running into the next test.
            if (auto installed = record_.installed(identifier))
                detail::stop(installed->pid, installed->bundlePath + "/Contents/MacOS/extension");
        }
    }

    platform::testing::TemporaryFolder folder_{"vx-sysext-app"};
    // Declared after folder_ because members are initialized in declaration order and
    // application() reads folder_.
    OSSystemExtensionManager manager_{application()};
    ExtensionRecord record_;
    std::vector<std::string> used_;
    std::vector<std::shared_ptr<RecordingDelegate>> delegates_;
};

}  // namespace platform::sysext::testing
