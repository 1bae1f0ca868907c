// What a service binds the client registry to (ClientBroker.h, ClientProxy.h): its connect-back protocol tag,
// its command handler and its command stub. Traits provides
//   using Tag = ...;       the service's protocol tag (SelvaneTag, DaemonTag)
//   using Handler = ...;   the command handler, with setTriggerEventFn(kestrane_api::EventCallback)
//   using Stub = ...;      the command stub over the handler (KestraneStub, DraskelStub)
#pragma once
