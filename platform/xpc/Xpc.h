// Stands in for NSXPC (NSXPCConnection, NSXPCListener, NSXPCListenerEndpoint, NSXPCInterface) as this
// system uses it: services listen on mach service names, clients connect to them, hand over the endpoint
// of an anonymous listener of their own, and the service connects back to it to send events.
//
// On Linux each connection is a Unix stream socket: a mach service name is a socket file in the
// installation's XPC folder, an anonymous listener a name in the abstract socket namespace. Messages are
// framed calls and replies (WireFormat.h). A peer check on both ends (PeerCheck.h) takes the place of the
// code-signing requirement; the messages are the same.
//
// Threading contract, for the whole layer: every function is safe from any thread, also inside a shared
// library loaded by a host program. Each connection has its own serial queue, on which its exported
// object's calls, its replies, its error handlers and its interruption and invalidation handlers run, one
// at a time and never with a lock of this layer held; a reader thread per open connection delivers with the
// queue's sync, so a message costs one wake-up. Listener delegates run on the listener's own thread.
// Threads start only when a connection opens or a listener resumes. No signal handler is installed
// (sockets are written with MSG_NOSIGNAL), every descriptor is close-on-exec, and nothing a peer sends
// can end the process: bad input closes that connection with a log line.
//
// A macOS build maps each header to its Foundation class one to one (see each header) and drops
// PeerCheck.h in favour of code-signing requirements; ProtocolBinding.h becomes the Objective-C protocols
// themselves.
#pragma once

#include "platform/xpc/Arguments.h"
#include "platform/xpc/Connection.h"
#include "platform/xpc/Endpoint.h"
#include "platform/xpc/ExportedObject.h"
#include "platform/xpc/Interface.h"
#include "platform/xpc/Listener.h"
#include "platform/xpc/PeerCheck.h"
#include "platform/xpc/ProtocolBinding.h"
#include "platform/xpc/RemoteObjectProxy.h"
#include "platform/xpc/XpcError.h"
