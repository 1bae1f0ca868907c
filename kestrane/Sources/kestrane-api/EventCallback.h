// The one type through which an event JSON text is handed on, on both sides of the services: in a host
// library, the host's callback that receives the events; in a service (Selvane, Halvek), the command
// handler's way to every connected client (the client registry's broadcast), the filter provider's way to
// it, and the slot through which the scanner reaches it.
//
// Where it runs: on the thread that has the event, never one of its own. In a service that is a client's
// connection queue (a command), the thread that stored the state (its observers run on the writing thread),
// the filter provider's flow thread (a blocked flow) or the scan scheduler's queue (a finding); in a library,
// the queue of the connection that the event arrived on or whose end it reports, the library's command
// queue, or the mock back end's timer queue. So it may run on several threads at once and must not block
// them: the services' broadcast only queues the text on each client's own sender.
#pragma once

#include <functional>
#include <string>

namespace kestrane_api {

using EventCallback = std::function<void(const std::string& eventJson)>;

}  // namespace kestrane_api
