// Shared by the two command-list targets: a command list text as a client sends it, read by the protocol's
// coding and run through its stub over an API object that records each call. A list that reads must write
// back to a text that reads as the same list, and the stub must run all of its commands in order, or none
// of a list that does not read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/targets/FuzzCheck.h"

namespace vx::fuzz {

// Stub: the protocol's stub over `Api`; Recorder: an Api that appends the name of each call to `calls`.
template <class Coding, class Stub, class Recorder>
void fuzzCommandList(std::string_view target, std::string_view listText) {
    auto decoded = Coding::decodeList(listText);
    auto recorder = std::make_shared<Recorder>();
    Stub stub(recorder);
    stub.executeCommands(std::string(listText));
    if (!decoded) {
        check(!decoded.error().empty(), target, "a list was refused without a reason");
        check(recorder->calls.empty(), target, "a command of a list that does not read ran");
        return;
    }
    std::vector<std::string> expected;
    for (const auto& command : *decoded) expected.emplace_back(Coding::Names::text(Coding::nameOf(command)));
    check(recorder->calls == expected, target, "the stub did not run the list's commands in order");

    auto again = Coding::decodeList(Coding::encodeList(*decoded));
    check(again.ok(), target, "a written list does not read");
    check(*again == *decoded, target, "a written list reads as another list");
}

}  // namespace vx::fuzz
