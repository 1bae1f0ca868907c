// The extension's command handler: does what the host libraries' commands ask. It keeps the host
// application's name, changes the stored state and the whitelist, prepares the host's installation
// (secure data store, daemon installers, uninstall monitor, browser extension files) and installs updates
// of the host application. It never answers a command: clients learn outcomes from state events, and how
// an installation or update step went only from the log.
//
// One instance per extension process, made with std::make_shared: the background phase of an update holds
// it weakly. The commands arrive on each client connection's own queue, so from several threads at once;
// which lock each part takes, and in which order, is said once at the shared state below. Every check of
// who owns what on the file system goes through OwnershipRules.h. triggerEventFn runs where
// kestrane-api/EventCallback.h says: on the thread that has the event, a command's among others.
//
// Where each command lives:
//   LibApiImpl.cpp        the shared state, activateNativeService and the filtering and state commands
//   HostInstallation.cpp  initialize and the installation sequence it runs
//   HostUpdate.cpp        updateTo, its two roads, the checks of what it unpacked and its background phase
//   UserAppData.cpp       the emptying of the host's user data folder after a disk-image update
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrane/Sources/kestrane-api/Events.h"
#include "kestrane/Sources/kestrane-api/KestraneApiProtocol.h"
#include "kestrane/Sources/selvane/OwnershipRules.h"
#include "kestrane/Sources/selvane/UpdateError.h"
#include "platform/files/ClientFile.h"

namespace selvane {

class LibApiImpl : public kestrane_api::KestraneApiProtocol, public std::enable_shared_from_this<LibApiImpl> {
public:
    // How the background phase of an update ended: nullopt when the update was installed. Runs on the
    // global utility queue.
    using UpdateCompletion = std::function<void(std::optional<UpdateError>)>;

    // The update's waits; the defaults are the product's, tests shorten them.
    struct Timing {
        std::chrono::milliseconds quitTimeout = std::chrono::seconds(30);  // for the host application to quit
        std::chrono::milliseconds quitPoll = std::chrono::milliseconds(500);
        std::chrono::milliseconds reopenDelay = std::chrono::seconds(3);  // from the copy to the reopening
    };

    LibApiImpl();
    explicit LibApiImpl(Timing timing);
    ~LibApiImpl() override = default;
    LibApiImpl(const LibApiImpl&) = delete;
    LibApiImpl& operator=(const LibApiImpl&) = delete;

    // Sends an event text to every connected client. Empty: absent, and events are dropped. Set once, before
    // any client connects.
    kestrane_api::EventCallback triggerEventFn() const;
    void setTriggerEventFn(kestrane_api::EventCallback fn);

    std::optional<std::string> ownerApplicationName() const;
    // A name that isAcceptedOwnerApplicationName refuses is stored as absent.
    void setOwnerApplicationName(const std::optional<std::string>& name);

    // Filtering and state commands (LibApiImpl.cpp).
    void activateNativeService() override;
    void setBlockedCategories(const std::vector<std::string>& categories) override;
    void setWhitelistedDomains(const std::vector<std::string>& domains) override;
    void startFiltering() override;
    void stopFiltering() override;

    // Installation (HostInstallation.cpp). The options' callback is not kept: events go through
    // triggerEventFn. While an update runs, initialize stores the name and prepares the secure data store but
    // skips the rest of the installation (installers, uninstall monitor, browser files), with a log line.
    void initialize(const kestrane_api::InitOptions& options, kestrane_api::EventCallback callback) override;
    // Creates the host's secure data store with the administrators' access entry, unless it exists.
    void ensureFolderExists();

    // Update (HostUpdate.cpp, UserAppData.cpp).
    void updateTo(const std::string& updateFilePath) override;
    // "dmg", "zip" or "unknown", from the last path component's extension in lower case.
    static std::string detectFileType(std::string_view path);
    // The program's standard output as UTF-8 text (empty when it is not); standard error is left alone and
    // the exit status is not looked at. Never through a shell.
    std::string shellWithOutput(const std::string& program, const std::vector<std::string>& arguments);
    // Whether the bundle carries "Contents/Helpers/Orvessa for Trisk.app", and so is replaced at once.
    static bool isElectronApp(const std::string& appPath);
    // Polls the running applications until none has this bundle path; false when the time-out passed.
    // Blocks the calling thread.
    bool waitForAppToQuit(const std::string& appPath, std::chrono::milliseconds timeout) const;
    // Empties the host's user data folder "Orvessa for Trisk" that belongs to the update file's location
    // (for /a/b/c/update.dmg: /a/Orvessa for Trisk), deepest items first; the folder itself stays.
    void cleanUserAppData(const std::string& updateFilePath);
    // Queues the background phase that installs the pending application once the host has quit; returns at
    // once. The path is only logged: the pending application is always the one in the temporary folder. The
    // phase runs on the global utility queue.
    void nativeUpdateTo(const std::string& path, UpdateCompletion completion);

private:
    // State (LibApiImpl.cpp). One Preferences::updateState, which the filter provider's start and stop on
    // other threads cannot interleave with.
    void storeState(const std::function<void(kestrane_api::EventOnStateChangePayload&)>& change);

    // Installation (HostInstallation.cpp). ensureFolderExistsLocked reads the owner name, so mutex_ must be
    // held; the others are given the name, so that the background phase of an update can use them outside
    // the lock.
    bool ensureFolderExistsLocked();
    void runInstallationSequence(const std::string& name);
    // Whether nobody but the user this service runs as can change the installed host application or put
    // another in its place.
    bool hostApplicationIsOurs(const std::string& name);
    bool hostApplicationPassesAssessment(const std::string& name);
    void runDaemonInstallers(const std::string& name);
    void setUpBrowserExtensionFiles(const std::string& name, bool hostApplicationTrusted);
    void setupUninstallMonitor(const std::optional<std::string>& name);
    void removeUninstallMonitor(const std::optional<std::string>& name);

    // Update (HostUpdate.cpp). The client's update file as copied into the temporary folder: every later step
    // reads the copy.
    struct UpdateCopy {
        std::string path;
        // The client's file, held open until the update ends, so that its inode cannot be reused by another
        // file that its removal would then take for it.
        platform::files::ClientFile original;
    };
    // Claims the fresh temporary folder and copies the update file to `copyPath`, a name directly inside it;
    // nullopt, with the refusal logged, when either cannot be done.
    std::optional<UpdateCopy> copyUpdateFile(const std::string& temp, const std::string& updateFilePath,
                                             const std::string& copyPath);
    // Removes the client's update file while its path still leads, without a link, to the file that was copied.
    static void removeUpdateFile(const std::string& updateFilePath, const UpdateCopy& copy);
    // Each road says whether it queued the background phase, which then ends the update.
    bool updateFromDiskImage(const std::string& name, const std::string& updateFilePath);
    bool updateFromArchive(const std::string& name, const std::string& updateFilePath);
    bool pendingApplicationPassesChecks(const std::string& temp, const std::string& pending,
                                        const std::string& application, const std::string& updateFilePath);
    static void runBackgroundPhase(const std::weak_ptr<LibApiImpl>& weak, const UpdateCompletion& completion);
    std::optional<UpdateError> installPendingApplication(const std::optional<std::string>& name);

    // The shared state. Lock order: mutex_, then triggerMutex_ (an event is sent from under mutex_); never
    // mutex_ while holding triggerMutex_. The stored state's writes (Preferences) run under mutex_ and never
    // call back into the handler.
    const Timing timing_;
    // Held for the whole of every command, so that commands never interleave, except updateTo: it takes it
    // only to log, read the owner name and mark an update as running, so that no update file holds up other
    // clients' commands; its copy, unpacking, checks and background phase run outside it (the background
    // phase takes it again only to read the owner name).
    mutable std::mutex mutex_;
    std::optional<std::string> ownerApplicationName_;  // under mutex_
    // Guards triggerEventFn_ alone, held only to copy it: the function itself runs outside it.
    mutable std::mutex triggerMutex_;
    kestrane_api::EventCallback triggerEventFn_;
    // Set while an update may still work on the temporary folder and the application, from its start to the
    // end of its background phase: no second update starts then, and initialize skips its installation
    // sequence. updateTo tests and sets it under mutex_, so that two never both start (nativeUpdateTo, when
    // called on its own, sets it as well); it is cleared without the lock where an update ends (its roads or
    // its background phase), so that an ending never waits for a command.
    std::atomic<bool> updateRunning_{false};
};

}  // namespace selvane
