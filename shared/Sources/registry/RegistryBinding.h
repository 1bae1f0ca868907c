// What a service binds the client registry to (ClientBroker.h, ClientProxy.h), given as its template
// argument. A binding provides
//   using Tag = ...;       the service's connect-back protocol tag (SelvaneTag, DaemonTag)
//   using Handler = ...;   the command handler, with setTriggerEventFn(kestrane_api::EventCallback)
//   using Stub = ...;      the command stub over the handler (KestraneStub, DraskelStub)
#pragma once
