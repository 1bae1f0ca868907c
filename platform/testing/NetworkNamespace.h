// Test support: a network namespace of the test process's own, with only loopback, so that tests may
// change netfilter rules and bind any local address without touching the machine's network. The main of a
// binary built with NETWORK_NAMESPACE (NetworkNamespaceMain.cpp) enters it before anything else runs, so
// every thread of the process and every child it starts lives there; ctest runs each case in a process of
// its own, so each case has a fresh namespace.
//
// Safe from any thread once the main has run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::testing {

// Called by the main, before any thread starts: unshares the network namespace and brings loopback up.
// Records why that failed (not root, no namespaces), and the process then stays where it was.
void enterOwnNetworkNamespace();

// Why this process has no namespace of its own; none when it has.
const std::optional<std::string>& networkNamespaceUnavailable();

// Why netfilter's queue cannot be used here, none when it can: no namespace of our own, no iptables, or a
// kernel without the NFQUEUE target. Checked once, by adding and removing an NFQUEUE rule in this
// namespace.
const std::optional<std::string>& netfilterQueueUnavailable();

// Whether what iptables-save or ip6tables-save prints now holds the text.
bool netfilterRulesShow(const std::string& text);

// How many packets the kernel has handed to netfilter queue `queue` in this namespace so far (the id of the
// last one); none while nobody reads the queue.
std::optional<std::uint32_t> packetsQueued(std::uint16_t queue);

}  // namespace platform::testing
