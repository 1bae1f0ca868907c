/*
 * Carries out submitted activation and deactivation requests one at a time on the manager's serial
 * queue, and reports each outcome to the request's delegate on the request's own queue. activate
 * checks the identifier and the bundle inside the application, asks the delegate whether to
 * replace an installed copy, and blocks until the ExtensionRecord shows approval. It then installs
 * and starts the copy through the detail helpers and waits for the copy's mach service. deactivate
 * stops and deletes only the copy at the record's installed path. Each path through activate and
 * deactivate ends in finish or fail, and the state shared with other processes lives in the
 * ExtensionRecord files.
 */
#include "platform/sysext/OSSystemExtensionManager.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/bundle/Bundle.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"
#include "platform/process/Executable.h"
#include "platform/sysext/ExtensionRecord.h"
#include "platform/sysext/ExtensionService.h"

namespace platform::sysext {

namespace {

using bundle::Bundle;

// How often a pending approval is looked for in the record.
constexpr auto kApprovalPoll = std::chrono::milliseconds(100);

// Posts the result to the request's queue instead of calling the delegate on the manager's queue.
// The lambda holds a shared_ptr from shared_from_this, so the request stays alive until the call
// runs. If the delegate has been released by then, the call is skipped.
void finish(OSSystemExtensionRequest& request, Result result) {
    request.queue().async([request = request.shared_from_this(), result] {
        if (auto delegate = request->delegate()) delegate->request(*request, result);
    });
}

// Logs on the manager's queue at once, then hands the error to the delegate the same way finish
// does. The error is moved into the lambda.
void fail(OSSystemExtensionRequest& request, foundation::NSError error) {
    log::nslog("sysext: " + request.description() + " failed: " + error.description);
    request.queue().async([request = request.shared_from_this(), error = std::move(error)] {
        if (auto delegate = request->delegate()) delegate->request(*request, error);
    });
}

// A missing identifier or version key becomes an empty string rather than a failure, so the
// replacement question and the installed entry always get all four fields.
OSSystemExtensionProperties propertiesOf(const Bundle& b) {
    return OSSystemExtensionProperties{b.bundlePath(), b.bundleIdentifier().value_or(""),
                                       b.textForInfoDictionaryKey("CFBundleVersion").value_or(""),
                                       b.textForInfoDictionaryKey("CFBundleShortVersionString").value_or("")};
}

// A missing NetworkExtension dictionary, a missing or non-text NEMachServiceName, or an empty name
// all give nullopt. In that case activate does not wait for any service.
std::optional<std::string> declaredMachService(const Bundle& b) {
    const bundle::PropertyList* networkExtension = b.objectForInfoDictionaryKey("NetworkExtension");
    const bundle::PropertyList* name = networkExtension ? (*networkExtension)["NEMachServiceName"] : nullptr;
    if (!name || !name->text() || name->text()->empty()) return std::nullopt;
    return *name->text();
}

// What the approval window shows of a request that this process waits on.
PendingApproval pendingApproval(const std::string& identifier, const Bundle& extension,
                                const std::string& applicationBundlePath) {
    PendingApproval pending;
    pending.identifier = identifier;
    // An extension without CFBundleName shows its identifier, which the manager test checks with
    // extensionName == id.
    pending.extensionName = extension.textForInfoDictionaryKey("CFBundleName").value_or(identifier);
    std::optional<Bundle> application = Bundle::at(applicationBundlePath);
    // An application without a readable bundle or CFBundleName shows its folder name without its
    // extension. For example, ".../Test.app" gives "Test" through stem().
    pending.applicationName =
        (application ? application->textForInfoDictionaryKey("CFBundleName") : std::nullopt)
            .value_or(std::filesystem::path(applicationBundlePath).stem().string());
    // The pid and this process's own executable are stored so that a listing can leave out
    // requests whose process has ended or now runs another executable, as ExtensionRecordTests
    // checks.
    pending.pid = ::getpid();
    if (auto own = process::ownExecutable()) pending.executable = own->path;
    return pending;
}

}  // namespace

OSSystemExtensionManager& OSSystemExtensionManager::shared() {
    // Built once, on the first call, from the main bundle's path. Initializing a function-local
    // static is thread-safe in C++11.
    static auto* manager = new OSSystemExtensionManager(Bundle::main().bundlePath());  // outlives queued work
    return *manager;
}

OSSystemExtensionManager::OSSystemExtensionManager(std::string applicationBundlePath)
    : applicationBundlePath_(std::move(applicationBundlePath)) {}

// A null request is dropped without any delegate call. The lambda copies the shared_ptr, so the
// request lives until its turn comes. One request's whole activation, including an unlimited
// approval wait, runs before the next request starts.
void OSSystemExtensionManager::submitRequest(std::shared_ptr<OSSystemExtensionRequest> request) {
    if (!request) return;
    queue_.async([this, request] {
        if (request->kind() == OSSystemExtensionRequest::Kind::activation)
            activate(*request);
        else
            deactivate(*request);
    });
}

void OSSystemExtensionManager::activate(OSSystemExtensionRequest& request) {
    const std::string& identifier = request.identifier();
    // Checked first: the identifier becomes part of paths.
    if (!installation::isReverseDomainName(identifier))
        return fail(request, makeError(kExtensionNotFound, "Extension not found in App bundle: \"" + identifier +
                                                               "\" is no bundle identifier"));
    // For example, identifier vx.test.x in /apps/Test.app gives
    // /apps/Test.app/Contents/Library/SystemExtensions/vx.test.x.systemextension.
    const std::string source = applicationBundlePath_ + "/Contents/Library/SystemExtensions/" + identifier +
                               ".systemextension";
    std::optional<Bundle> extension = Bundle::at(source);
    // A bundle whose Info.plist names another identifier also fails as not found, so a folder's
    // name cannot pass for another extension.
    if (!extension || extension->bundleIdentifier() != identifier)
        return fail(request, makeError(kExtensionNotFound, "Extension not found in App bundle: no extension " +
                                                               identifier + " in " + applicationBundlePath_));
    std::optional<std::string> executable = extension->executablePath();
    std::error_code ec;
    // The executable must be a regular file that this process may execute. The error_code overload
    // keeps is_regular_file from throwing, so a filesystem error just counts as no executable.
    if (!executable || !std::filesystem::is_regular_file(*executable, ec) || ::access(executable->c_str(), X_OK) != 0)
        return fail(request, makeError(kValidationFailed, "The extension " + identifier + " has no executable"));
    // Only the file name is kept, because the installed copy holds the executable under
    // target/Contents/MacOS/ with the same name.
    const std::string executableName = std::filesystem::path(*executable).filename().string();

    // Each new record object reads the shared files, so it sees approvals written by
    // sysext-approve in other processes.
    ExtensionRecord record;
    const std::optional<InstalledExtension> installed = record.installed(identifier);
    if (installed) {
        OSSystemExtensionProperties existing{installed->bundlePath, identifier, installed->bundleVersion,
                                             installed->bundleShortVersion};
        OSSystemExtensionProperties replacement = propertiesOf(*extension);
        auto request_ = request.shared_from_this();
        // sync blocks the manager's queue until the delegate answers on the request's queue, which
        // is why capturing by reference is fine here. With no delegate the answer is cancel.
        ReplacementAction action = request.queue().sync([&] {
            auto delegate = request_->delegate();
            return delegate ? delegate->request(*request_, existing, replacement) : ReplacementAction::cancel;
        });
        // Any answer other than replace fails with code 11 before anything is installed or
        // stopped, so the existing copy and its process stay as they were.
        if (action != ReplacementAction::replace)
            return fail(request, makeError(kRequestCanceled, "The request to replace " + identifier + " was canceled"));
    }

    if (!record.isApproved(identifier)) {
        log::nslog("sysext: " + identifier + " waits for the user's approval (sysext-approve " + identifier + ")");
        // Before the delegate hears of it, so that the settings it sends the user to show the request.
        if (!record.setAwaitingApproval(identifier, pendingApproval(identifier, *extension, applicationBundlePath_)))
            log::nslog("sysext: the approval window cannot show the request for " + identifier +
                       "; sysext-approve " + identifier + " approves it all the same");
        request.queue().async([request = request.shared_from_this()] {
            if (auto delegate = request->delegate()) delegate->requestNeedsUserApproval(*request);
        });
        while (!record.isApproved(identifier)) std::this_thread::sleep_for(kApprovalPoll);
        // Reached only after approval, from whichever tool gave it. The loop above polls every 100
        // ms with no limit, so this request, and every later one on this manager, waits until
        // then.
        record.setAwaitingApproval(identifier, std::nullopt);
        log::nslog("sysext: the user approved " + identifier);
    }

    // Checked after approval and before any install, so such a request leaves neither a copy nor a
    // process behind.
    if (record.completesAfterRestart(identifier)) return finish(request, Result::willCompleteAfterReboot);

    const std::string target = record.installedBundlePath(identifier);
    const std::string installedExecutable = target + "/Contents/MacOS/" + executableName;
    pid_t pid = installed ? installed->pid : 0;
    // The bundle counts as unchanged only when the record's path is this layer's own target and
    // sameBundle finds the same Info.plist and executable.
    const bool unchanged = installed && installed->bundlePath == target && detail::sameBundle(source, target, executableName);
    // Three cases: unchanged and running skips this whole block, keeping the pid; unchanged but
    // not running restarts the copy without copying; changed stops the old process, copies the
    // bundle and starts it.
    if (!unchanged || !detail::runs(pid, installedExecutable)) {
        // Uses the path the record names, which may differ from target. stop checks which
        // executable the pid runs, so a reused pid is left alone.
        if (installed) detail::stop(installed->pid, installed->bundlePath + "/Contents/MacOS/" + executableName);
        if (!unchanged) {
            // installBundle replaces target through a fresh folder beside it. If it fails, for
            // example because a regular file sits where the extensions' folder must be, the
            // request fails with code 1.
            if (auto problem = detail::installBundle(source, target))
                return fail(request, makeError(kUnknown, "The extension " + identifier + " cannot be installed: " +
                                                             *problem));
        }
        detail::Started started = detail::start(installedExecutable, record.logPath(identifier));
        InstalledExtension entry{target, propertiesOf(*extension).bundleVersion,
                                 propertiesOf(*extension).bundleShortVersion, started.pid};
        // The entry is written before start's problem is looked at, holding whatever pid start
        // gave. If the record cannot be written, a started process is stopped, so no service runs
        // that the record does not name.
        if (!record.setInstalled(identifier, entry)) {
            if (started.pid) detail::stop(started.pid, installedExecutable);
            return fail(request, makeError(kUnknown, "The extension record cannot be written"));
        }
        if (!started.problem.empty())
            return fail(request, makeError(kUnknown, "The extension " + identifier + " cannot be started: " +
                                                         started.problem));
        // Either the kept pid or the new one reaches waitUntilListening.
        pid = started.pid;
        log::nslog("sysext: started " + identifier + " (pid " + std::to_string(pid) + "), its output goes to " +
                   record.logPath(identifier));
    }

    // Without a declared service, activation finishes as soon as the service is started or found
    // running.
    if (auto service = declaredMachService(*extension)) {
        // Passing pid lets the wait end early if the process exits. A timeout after kServiceWait
        // (10 s) or an early exit is only logged, and the request still completes.
        if (!detail::waitUntilListening(*service, pid, std::chrono::duration_cast<std::chrono::milliseconds>(kServiceWait)))
            log::nslog("sysext: " + identifier + " does not listen on its mach service " + *service +
                       "; finishing its activation all the same");
    }
    finish(request, Result::completed);
}

void OSSystemExtensionManager::deactivate(OSSystemExtensionRequest& request) {
    const std::string& identifier = request.identifier();
    ExtensionRecord record;
    // An identifier that is not a reverse-domain name never reaches the record, and it fails as
    // not installed.
    std::optional<InstalledExtension> installed =
        installation::isReverseDomainName(identifier) ? record.installed(identifier) : std::nullopt;
    // Only the copy this layer installs is ever removed, whatever the record says.
    if (!installed || installed->bundlePath != record.installedBundlePath(identifier))
        return fail(request, makeError(kExtensionNotFound, "The extension " + identifier + " is not installed"));
    // The executable is found from the installed bundle's Info.plist. If that bundle cannot be
    // read, no stop is tried and removal goes ahead.
    if (std::optional<Bundle> b = Bundle::at(installed->bundlePath)) {
        if (auto executable = b->executablePath()) detail::stop(installed->pid, *executable);
    }
    std::error_code ec;
    // With the error_code overload, failure comes back in ec instead of an exception. A path that
    // is already gone is not an error for remove_all.
    std::filesystem::remove_all(installed->bundlePath, ec);
    // Because of short-circuit evaluation, a failed removal leaves the record's entry in place.
    // The filesystem message is appended only when there is one.
    if (ec || !record.setInstalled(identifier, std::nullopt))
        return fail(request, makeError(kUnknown, "The extension " + identifier + " cannot be removed" +
                                                     (ec ? ": " + ec.message() : std::string())));
    finish(request, Result::completed);
}

}  // namespace platform::sysext
