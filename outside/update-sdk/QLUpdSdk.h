// The signature-update library's interface as its vendor would ship it: the six C entry points of
// "libqlupdatesdk.dylib", its option numbers, events and status values.
//
// Threading: one updater is used by one thread at a time, except QLUpdSdkStop, which may be called from any
// thread at any time while the updater exists. It ends the transfer of the QLUpdSdkPerformUpdate that runs,
// within about a second whatever the server does (it is checked as data arrives and at least once a second
// while none does); one that comes while no update runs ends the next update at once. An update that
// returns has used up every stop asked for before it returned. The callback runs synchronously on the thread that called
// QLUpdSdkPerformUpdate or QLUpdSdkPerformInstall.
#pragma once

#include <stdint.h>

// The entry points are the library's only exported symbols.
#define QLUPDSDK_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Options; the value is one pointer-sized argument whose meaning the option fixes.
enum {
    QLUPD_OPT_SERVER_URL = 600,        // const char*: where to fetch the signature file (https:// or file://)
    QLUPD_OPT_LOCAL_FOLDER = 699,      // const char*: the installed signature file's folder (install target)
    QLUPD_OPT_CACHE_FOLDER = 6,        // const char*: where a download is staged until it is installed
    QLUPD_OPT_SOURCE_FOLDER = 695,     // const char*: the folder whose signature file a download is compared with
    QLUPD_OPT_SAVE_INSTALL = 610,      // const int32_t*: non-zero keeps the replaced file as "signatures.txt.previous"
    QLUPD_OPT_USER_VERSION_ID = 605,   // const int32_t*: non-zero sends the installed file's digest as If-None-Match
    QLUPD_OPT_CALLBACK = 602,          // QLUpdSdkCallback
    QLUPD_OPT_CALLBACK_CONTEXT = 603,  // void*: handed to the callback unchanged
};

// Events; data is null unless stated.
enum {
    QLUPD_EVENT_STARTED = 0,
    QLUPD_EVENT_NO_UPDATE = 30,    // the server's file is the installed one (or it answered 304)
    QLUPD_EVENT_DOWNLOADED = 40,   // a new signature file is staged
    QLUPD_EVENT_INSTALLED = 50,    // the staged file is now the installed one
    QLUPD_EVENT_TOTAL_SIZE = 60,   // data: const uint64_t*, the download's size in bytes, when the server names it
    QLUPD_EVENT_PROGRESS = 70,     // data: const uint64_t*, bytes received so far
};

// Status values.
enum {
    QLUPD_OK = 0,
    QLUPD_E_INVALID_ARGUMENT = 1,  // unknown updater, null value
    QLUPD_E_UNKNOWN_OPTION = 2,
    QLUPD_E_NOT_CONFIGURED = 3,    // a needed option was never set
    QLUPD_E_TRANSFER = 4,          // the download failed (connection, TLS, file, size limit)
    QLUPD_E_SERVER_STATUS = 5,     // the server answered with neither 200 nor 304
    QLUPD_E_BAD_SIGNATURES = 6,    // the downloaded file is no signature file
    QLUPD_E_STAGING = 7,           // the staging file could not be written
    QLUPD_E_INSTALL = 8,           // the staged file could not be put in place
    QLUPD_E_STOPPED = 9,           // QLUpdSdkStop ended the transfer
};

typedef int32_t (*QLUpdSdkCallback)(int32_t event, void* data, void* context);

QLUPDSDK_API void* QLUpdSdkCreate(void);
QLUPDSDK_API int32_t QLUpdSdkDestroy(void* updater);
QLUPDSDK_API int32_t QLUpdSdkSetOption(void* updater, int32_t option, void* value);
QLUPDSDK_API int32_t QLUpdSdkPerformUpdate(void* updater);
QLUPDSDK_API int32_t QLUpdSdkPerformInstall(void* updater);
QLUPDSDK_API int32_t QLUpdSdkStop(void* updater);

#ifdef __cplusplus
}
#endif
