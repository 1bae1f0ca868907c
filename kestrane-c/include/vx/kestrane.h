/* libkestrane: content filtering for a desktop host application, driven with JSON.
 *
 * Calling order: vx_content_filtering_initialize first, then any number of
 * vx_content_filtering_execute_commands; initialise may be called again at any time, and every call made
 * after it uses the back end it set up (lists already queued keep the one they were queued with).
 *
 * Back end: a host whose bundle lies below the system's Applications folder and whose name ends with
 * ".app" drives the content-filter service; any other host gets a stand-in that answers every command
 * itself and reports a made-up blocked page every 5 seconds while filtering is on.
 *
 * Texts: every text is NUL-terminated UTF-8 (an ill-formed byte sequence is read as U+FFFD). The host
 * keeps ownership of the texts it passes: the library copies each one before the call returns. The event
 * text handed to the callback belongs to the library and is valid only until the callback returns; copy
 * it to keep it.
 *
 * Threads: every function may be called from any thread, also from inside the callback. Initialise never
 * calls the callback before it returns, and execute only queues the list and returns: neither waits for
 * the service. The callback runs on whatever thread produced the event (a connection's thread, the thread
 * that runs the command lists, a timer's thread), and events from different threads may reach it at the
 * same time, so it must tolerate concurrent calls. The library holds no lock of its own while it runs.
 *
 * Context and callback: the context pointer is passed back unchanged with every event (null stays null);
 * the library never reads or frees it. A callback and context passed to an earlier initialise call may
 * still be called after a later one (a connection set up under the earlier call reports its failures
 * there), so keep every callback and context that you pass valid for the life of the process.
 *
 * Failures: no input ends the process. A null or unreadable argument is logged (standard error) and the
 * call changes nothing; execute with a null text, or before any successful initialise, prints one line on
 * standard output. Everything else the host learns through "onStateChange" events.
 */
#ifndef VX_KESTRANE_H
#define VX_KESTRANE_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VX_KESTRANE_EXPORT __attribute__((visibility("default")))
#else
#define VX_KESTRANE_EXPORT
#endif

#ifndef VX_EVENT_CALLBACK_DEFINED
#define VX_EVENT_CALLBACK_DEFINED
/* Receives one event JSON text, valid until it returns, with the context given at initialise. */
typedef void (*vx_event_callback)(void* context, const char* event_json);
/* Calls callback(context, text) and returns when it returns. */
void c_call(void* context, vx_event_callback callback, const char* text);
#endif

/* options_json: {"currentTimestamp": <integer>} (an "ownerApplicationName" of the host's is not used: the
 * library derives it from the host's bundle). */
VX_KESTRANE_EXPORT void vx_content_filtering_initialize(void* context, vx_event_callback callback,
                                                        const char* options_json);
/* commands_json: a JSON list of {"commandName": ..., "payload": {...}}. */
VX_KESTRANE_EXPORT void vx_content_filtering_execute_commands(const char* commands_json);

#ifdef __cplusplus
}
#endif

#endif /* VX_KESTRANE_H */
