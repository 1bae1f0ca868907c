/*
 * Each bridge function logs its own name, turns the untyped context back into a Context, checks
 * that the slot it needs is filled and forwards to the controller, handing its result back
 * unchanged. The updater and scanner slots change only through fillSlot and emptySlot, under the
 * same lock hvkcpp_stop takes. So a stop either reaches an object already in its slot, or marks
 * the context before the object is put there. Objects taken out of a slot are deleted after the
 * lock is released.
 */
#include "draskel/Sources/hvkcpp/Bridge.h"

#include <mutex>
#include <string>
#include <utility>

namespace hvkcpp {

namespace {

// Guards the updater and scanner slots and the stop mark of every context against hvkcpp_stop.
std::mutex slotsMutex;

// Puts `made` in the slot under the lock, stopped at once when the context was stopped; the earlier
// occupant is handed back, to be deleted outside the lock.
template <class T>
T* fillSlot(Context& c, T*& slot, T* made) {
    // Checking the mark under the stop's lock closes the gap where a stop arriving between
    // construction and storing would reach neither object nor mark: if stop runs first, sees an
    // empty slot and sets the mark, the new object finds the mark here and is stopped before
    // anyone uses it.
    std::lock_guard lock(slotsMutex);
    if (c.stopRequested) made->Stop();
    return std::exchange(slot, made);
}

template <class T>
T* emptySlot(T*& slot) {
    std::lock_guard lock(slotsMutex);
    // Once the slot is empty hvkcpp_stop can no longer reach the object, so the caller may delete
    // it without racing a concurrent Stop call.
    return std::exchange(slot, nullptr);
}

LogCallback typed(void* logCallback) { return reinterpret_cast<LogCallback>(logCallback); }

// Logs the function's name and hands back the context, or null (logged) when there is none.
Context* enter(const char* name, void* context, void* logCallback) {
    logLine(typed(logCallback), name);
    if (!context) logLine(typed(logCallback), std::string(name) + ": no context");
    return static_cast<Context*>(context);
}

void logEmptySlot(void* logCallback, const char* name, const char* slot) {
    logLine(typed(logCallback), std::string(name) + ": no " + slot + " in the context");
}

}  // namespace

void* hvkcpp_create_unitialized_context() { return Context::createUninitializedContext(); }

void hvkcpp_create_updater(void* context, void* logCallback, const char* signaturesFolder,
                           const char* updateLibraryPath) {
    Context* c = enter("hvkcpp_create_updater", context, logCallback);
    if (!c) return;
    // A second create would otherwise leak the first controller with its instance and library.
    delete fillSlot(*c, c->updateController,
                    new QL_Update_Controller_N(typed(logCallback), signaturesFolder, updateLibraryPath));
}

std::uint32_t hvkcpp_updater_download(void* context, void* logCallback) {
    Context* c = enter("hvkcpp_updater_download", context, logCallback);
    if (!c) return QL_Update_Controller_N::kNoUpdater;
    if (!c->updateController) {
        logEmptySlot(logCallback, "hvkcpp_updater_download", "updater");
        return QL_Update_Controller_N::kNoUpdater;
    }
    return c->updateController->DownloadUpdate();
}

std::uint32_t hvkcpp_updater_install(void* context, void* logCallback) {
    Context* c = enter("hvkcpp_updater_install", context, logCallback);
    if (!c) return QL_Update_Controller_N::kNoUpdater;
    if (!c->updateController) {
        logEmptySlot(logCallback, "hvkcpp_updater_install", "updater");
        return QL_Update_Controller_N::kNoUpdater;
    }
    return c->updateController->InstallUpdate();
}

void hvkcpp_updater_free(void* context, void* logCallback) {
    Context* c = enter("hvkcpp_updater_free", context, logCallback);
    if (!c || !c->updateController) return;
    delete emptySlot(c->updateController);
}

void hvkcpp_create_scan_controller(void* context, void* logCallback) {
    Context* c = enter("hvkcpp_create_scan_controller", context, logCallback);
    if (!c) return;
    // No lock is taken here because hvkcpp_stop never touches the scan controller slot, only the
    // updater and the scanner.
    delete c->scanController;
    c->scanController = new QL_Scan_Controller(typed(logCallback));
}

std::int32_t hvkcpp_scan_controller_init(void* context, void* logCallback, const char* signaturesFolder,
                                         const char* scanLibraryPath) {
    Context* c = enter("hvkcpp_scan_controller_init", context, logCallback);
    // Without a context or scan controller the init answers kInvalidArgument, a nonzero status, so
    // the caller skips creating the scanner just as after any failed init.
    if (!c) return QL_Scan_Controller::kInvalidArgument;
    if (!c->scanController) {
        logEmptySlot(logCallback, "hvkcpp_scan_controller_init", "scan controller");
        return QL_Scan_Controller::kInvalidArgument;
    }
    return c->scanController->Init(signaturesFolder, scanLibraryPath);
}

void hvkcpp_create_scanner(void* context, void* logCallback, ThreatCallback threatCallback) {
    Context* c = enter("hvkcpp_create_scanner", context, logCallback);
    if (!c) return;
    delete fillSlot(*c, c->scanner, new QL_Scan_Controller::Scanner(typed(logCallback), threatCallback));
}

bool hvkcpp_scanner_scan_memory(void* context, void* logCallback) {
    Context* c = enter("hvkcpp_scanner_scan_memory", context, logCallback);
    if (!c) return false;
    if (!c->scanner) {
        logEmptySlot(logCallback, "hvkcpp_scanner_scan_memory", "scanner");
        return false;
    }
    return c->scanner->ScanMemory();
}

void hvkcpp_scanner_free(void* context, void* logCallback) {
    Context* c = enter("hvkcpp_scanner_free", context, logCallback);
    if (!c || !c->scanner) return;
    delete emptySlot(c->scanner);
}

bool hvkcpp_scan_controller_close(void* context, void* logCallback) {
    Context* c = enter("hvkcpp_scan_controller_close", context, logCallback);
    if (!c) return false;
    if (!c->scanController) {
        logEmptySlot(logCallback, "hvkcpp_scan_controller_close", "scan controller");
        return false;
    }
    return c->scanController->Close();
}

void hvkcpp_scan_controller_free(void* context, void* logCallback) {
    Context* c = enter("hvkcpp_scan_controller_free", context, logCallback);
    if (!c || !c->scanController) return;
    delete c->scanController;
    c->scanController = nullptr;
}

void hvkcpp_stop(void* context, void* logCallback) {
    Context* c = enter("hvkcpp_stop", context, logCallback);
    if (!c) return;
    // The lock is held while both Stop calls run, so neither slot can be emptied and its object
    // deleted in between. The mark is set first, so that objects stored after the lock is released
    // are stopped by fillSlot.
    std::lock_guard lock(slotsMutex);
    c->stopRequested = true;
    if (c->updateController) c->updateController->Stop();
    if (c->scanner) c->scanner->Stop();
}

}  // namespace hvkcpp
