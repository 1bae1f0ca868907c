// Reading and writing a command list: a JSON array of records {"commandName": ..., "payload": {...}}.
//
// Written once for both command protocols; each binds it to its own name table and closed set of payload
// records, given as template arguments. The name table provides
//   using Name = <the protocol's CommandName enum>;
//   static std::string_view text(Name name);
//   static std::optional<Name> fromText(std::string_view text);   exact, case-sensitive
// and a payload type P provides
//   static constexpr Name name;                             the command that carries it
//   static P decode(const platform::json::Value& payload); throws platform::json::DecodingError
//   platform::json::Value encode() const;
// Everything here is pure and safe on any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/Json.h"

namespace kestrane_api {

// The fixed texts of a protocol's command names, looked up both ways (exact, case-sensitive).
template <class Name, std::size_t N>
struct CommandNameTexts {
    std::array<std::pair<Name, std::string_view>, N> entries;

    constexpr std::string_view text(Name name) const {
        for (const auto& [n, t] : entries)
            if (n == name) return t;
        return {};
    }
    constexpr std::optional<Name> fromText(std::string_view text) const {
        for (const auto& [n, t] : entries)
            if (t == text) return n;
        return std::nullopt;
    }
};

// A payload record without fields, of the command `Name` of either protocol: written as {}, and the value
// under "payload" is not examined when read.
template <auto Name>
struct EmptyPayload {
    static constexpr decltype(Name) name = Name;
    static EmptyPayload decode(const platform::json::Value&) { return {}; }
    platform::json::Value encode() const { return platform::json::Value::object(); }
    bool operator==(const EmptyPayload&) const = default;
};

template <class NameTable, class... Payloads>
class CommandCoding {
public:
    using Names = NameTable;
    using Command = std::variant<Payloads...>;
    using CommandName = typename Names::Name;
    static_assert((std::is_same_v<std::remove_const_t<decltype(Payloads::name)>, CommandName> && ...),
                  "every payload is named from the coding's own name table");

    static CommandName nameOf(const Command& command) {
        return std::visit([](const auto& p) { return std::decay_t<decltype(p)>::name; }, command);
    }

    // One record, "commandName" first, "payload" second.
    static platform::json::Value encode(const Command& command) {
        platform::json::Value record = platform::json::Value::object();
        record["commandName"] = std::string(Names::text(nameOf(command)));
        record["payload"] = std::visit([](const auto& p) { return p.encode(); }, command);
        return record;
    }

    static std::string encodeList(const std::vector<Command>& commands) {
        platform::json::Value list = platform::json::Value::array();
        for (const Command& c : commands) list.push_back(encode(c));
        return platform::json::write(list);
    }

    // The whole list or nothing: one faulty element fails it, so no command of a bad list ever runs.
    static platform::foundation::Outcome<std::vector<Command>> decodeList(std::string_view text) {
        return platform::json::decode(text, [](const platform::json::Value& root) {
            if (!root.is_array())
                throw platform::json::DecodingError("Expected to decode an array of commands but found " +
                                                    std::string(root.type_name()) + " instead.");
            std::vector<Command> commands;
            commands.reserve(root.size());
            for (size_t i = 0; i < root.size(); ++i) {
                try {
                    commands.push_back(decodeRecord(root[i]));
                } catch (const platform::json::DecodingError& e) {
                    throw platform::json::DecodingError("Command at index " + std::to_string(i) + ": " + e.what());
                }
            }
            return commands;
        });
    }

    static Command decodeRecord(const platform::json::Value& record) {
        platform::json::requireObject(record, "a command");
        std::string nameText = platform::json::readText(record, "commandName");
        auto name = Names::fromText(nameText);
        if (!name) throw platform::json::DecodingError("Unknown command name \"" + nameText + "\".");
        // The payload is read as the record of the named command and as nothing else.
        const platform::json::Value& payload = platform::json::requireKey(record, "payload");
        Command out;
        bool matched = ((Payloads::name == *name ? (out = Payloads::decode(payload), true) : false) || ...);
        if (!matched) throw platform::json::DecodingError("No payload record for command \"" + nameText + "\".");
        return out;
    }
};

}  // namespace kestrane_api
