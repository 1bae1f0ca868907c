// Binds a C++ abstract class to an XPC interface on both sides, with each selector written once: stands
// in for what NSXPCInterface does with an Objective-C protocol (+interfaceWithProtocol: reads the
// selectors and argument classes, NSXPC turns proxy calls into messages and messages into calls).
//
// A protocol's table names each member with its selector:
//
//     class ClientProtocol {
//     public:
//         virtual ~ClientProtocol() = default;
//         virtual void triggerEvent(std::string event, std::function<void()> reply) = 0;
//         virtual void hello(std::function<void()> reply) = 0;
//     };
//     using ClientTable = Protocol<ClientProtocol,
//                                  Method<&ClientProtocol::triggerEvent, "triggerEvent:reply:">,
//                                  Method<&ClientProtocol::hello, "helloWithReply:">>;
//
// A member returns void; its parameters are std::string (a text) or Endpoint, by value or const
// reference, optionally followed by a reply block std::function<void(R...)> whose parameters are texts
// or endpoints.
//
// Served side: ClientTable::exportOn(connection, object) sets the exported interface and object; each
// call reaches the object's member on the connection's queue, and the reply block may be called from any
// thread. Calling side: ClientTable::useAsRemote(connection) sets the remote interface, and
// RemoteProxy<ClientTable> is the protocol's class with every member sent to the peer: derive from it and
// forward each member with one line, or call ClientTable::send<&ClientProtocol::hello>(proxy, ...) directly.
// Replies run on the connection's queue; a call that fails reaches the proxy's error handler instead.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/log/Log.h"
#include "platform/xpc/Connection.h"
#include "platform/xpc/ExportedObject.h"
#include "platform/xpc/Interface.h"
#include "platform/xpc/RemoteObjectProxy.h"

namespace platform::xpc {

// A selector as a template argument.
template <std::size_t N>
struct Selector {
    char text[N];
    constexpr Selector(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: converting on purpose
    constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace detail {

template <class T>
struct ArgumentTraits;

template <>
struct ArgumentTraits<std::string> {
    static constexpr ArgumentKind kind = ArgumentKind::text;
    static std::string take(Value& v) { return std::move(std::get<std::string>(v)); }
};

template <>
struct ArgumentTraits<Endpoint> {
    static constexpr ArgumentKind kind = ArgumentKind::endpoint;
    static Endpoint take(Value& v) { return std::move(std::get<Endpoint>(v)); }
};

template <class T>
struct ReplyTraits {
    static constexpr bool isReply = false;
};

template <class... R>
struct ReplyTraits<std::function<void(R...)>> {
    static constexpr bool isReply = true;
    using Block = std::function<void(R...)>;

    static std::vector<ArgumentKind> kinds() { return {ArgumentTraits<std::remove_cvref_t<R>>::kind...}; }

    // Served side: the block handed to the member sends the reply.
    static Block fromReply(ReplyFunction reply) {
        return [reply = std::move(reply)](R... values) {
            Arguments arguments;
            arguments.reserve(sizeof...(R));
            (arguments.emplace_back(std::remove_cvref_t<R>(std::forward<R>(values))), ...);
            reply(std::move(arguments));
        };
    }

    // Calling side: the connection has checked the reply's kinds against the remote interface.
    static ReplyHandler toHandler(Block block) {
        return [block = std::move(block)](Arguments arguments) {
            invoke(block, arguments, std::index_sequence_for<R...>{});
        };
    }

private:
    template <std::size_t... I>
    static void invoke(const Block& block, Arguments& arguments, std::index_sequence<I...>) {
        block(ArgumentTraits<std::remove_cvref_t<R>>::take(arguments[I])...);
    }
};

template <class M>
struct MemberTraits;

template <class P, class... Parameters>
struct MemberTraits<void (P::*)(Parameters...)> {
    using Protocol = P;
    using Decayed = std::tuple<std::remove_cvref_t<Parameters>...>;
    static constexpr std::size_t parameterCount = sizeof...(Parameters);

    static constexpr bool lastIsReply() {
        if constexpr (parameterCount == 0) {
            return false;
        } else {
            return ReplyTraits<std::tuple_element_t<parameterCount - 1, Decayed>>::isReply;
        }
    }
    static constexpr bool takesReply = lastIsReply();
    static constexpr std::size_t argumentCount = parameterCount - (takesReply ? 1 : 0);

    template <std::size_t I>
    using Parameter = std::tuple_element_t<I, Decayed>;
    using Reply = std::conditional_t<takesReply, Parameter<(parameterCount > 0 ? parameterCount - 1 : 0)>,
                                     std::function<void()>>;
};

template <auto Member>
struct MemberTag {};

}  // namespace detail

template <auto Member, Selector Name>
struct Method {
    using Traits = detail::MemberTraits<decltype(Member)>;
    using Protocol = typename Traits::Protocol;
    using Tag = detail::MemberTag<Member>;

    static constexpr std::string_view selector() { return Name.view(); }

    static MethodSignature signature() {
        MethodSignature s;
        s.selector = std::string(selector());
        s.arguments = kinds(std::make_index_sequence<Traits::argumentCount>{});
        s.takesReply = Traits::takesReply;
        if constexpr (Traits::takesReply) s.replyArguments = detail::ReplyTraits<typename Traits::Reply>::kinds();
        return s;
    }

    // The connection has checked the arguments against the interface.
    static void invoke(Protocol& object, Arguments& arguments, ReplyFunction reply) {
        invokeWith(object, arguments, std::move(reply), std::make_index_sequence<Traits::argumentCount>{});
    }

    // The member's parameters, reply block last.
    template <class... A>
    static void send(const RemoteObjectProxy& proxy, A&&... parameters) {
        static_assert(sizeof...(A) == Traits::parameterCount, "pass every parameter of the member");
        auto all = std::forward_as_tuple(std::forward<A>(parameters)...);
        Arguments arguments = collect(all, std::make_index_sequence<Traits::argumentCount>{});
        ReplyHandler reply;
        if constexpr (Traits::takesReply) {
            typename Traits::Reply block(std::forward<std::tuple_element_t<Traits::argumentCount, decltype(all)>>(
                std::get<Traits::argumentCount>(all)));
            if (block) reply = detail::ReplyTraits<typename Traits::Reply>::toHandler(std::move(block));
            else reply = [](Arguments) {};  // the peer still answers; nobody listens
        }
        proxy.call(std::string(selector()), std::move(arguments), std::move(reply));
    }

private:
    template <std::size_t... I>
    static std::vector<ArgumentKind> kinds(std::index_sequence<I...>) {
        return {detail::ArgumentTraits<typename Traits::template Parameter<I>>::kind...};
    }

    template <std::size_t... I>
    static void invokeWith(Protocol& object, Arguments& arguments, ReplyFunction reply, std::index_sequence<I...>) {
        if constexpr (Traits::takesReply) {
            (object.*Member)(detail::ArgumentTraits<typename Traits::template Parameter<I>>::take(arguments[I])...,
                             detail::ReplyTraits<typename Traits::Reply>::fromReply(std::move(reply)));
        } else {
            (object.*Member)(detail::ArgumentTraits<typename Traits::template Parameter<I>>::take(arguments[I])...);
        }
    }

    template <class Tuple, std::size_t... I>
    static Arguments collect(Tuple& all, std::index_sequence<I...>) {
        Arguments arguments;
        arguments.reserve(sizeof...(I));
        (arguments.emplace_back(typename Traits::template Parameter<I>(
             std::forward<std::tuple_element_t<I, Tuple>>(std::get<I>(all)))),
         ...);
        return arguments;
    }
};

template <class P, class... Methods>
struct Protocol {
    using Type = P;
    static_assert((std::is_same_v<typename Methods::Protocol, P> && ...), "every method belongs to the protocol");

    static Interface interface() {
        Interface i;
        (i.add(Methods::signature()), ...);
        return i;
    }

    static void exportOn(Connection& connection, std::shared_ptr<P> object) {
        connection.setExportedInterface(interface());
        connection.setExportedObject(std::make_shared<Exported>(std::move(object)));
    }

    static void useAsRemote(Connection& connection) { connection.setRemoteInterface(interface()); }

    template <auto Member, class... A>
    static void send(const RemoteObjectProxy& proxy, A&&... parameters) {
        static_assert(indexOf<Member>() < sizeof...(Methods), "the member is not in the table");
        MethodOf<Member>::send(proxy, std::forward<A>(parameters)...);
    }

private:
    template <auto Member>
    static constexpr std::size_t indexOf() {
        constexpr bool matches[] = {std::is_same_v<typename Methods::Tag, detail::MemberTag<Member>>...};
        for (std::size_t i = 0; i < sizeof...(Methods); ++i)
            if (matches[i]) return i;
        return sizeof...(Methods);
    }
    template <auto Member>
    using MethodOf = std::tuple_element_t<indexOf<Member>(), std::tuple<Methods...>>;

    class Exported final : public ExportedObject {
    public:
        explicit Exported(std::shared_ptr<P> object) : object_(std::move(object)) {}
        void handleCall(const std::string& selector, Arguments arguments, ReplyFunction reply) override {
            bool served = ((selector == Methods::selector() &&
                            (Methods::invoke(*object_, arguments, std::move(reply)), true)) ||
                           ...);
            if (!served) log::nslog("xpc: \"" + selector + "\" is in the exported interface but not in its table");
        }

    private:
        std::shared_ptr<P> object_;
    };
};

// The protocol's class, speaking to the peer. Derived classes forward each member with forward<&P::m>(...).
template <class Table>
class RemoteProxy : public Table::Type {
public:
    explicit RemoteProxy(RemoteObjectProxy proxy) : proxy_(std::move(proxy)) {}
    const RemoteObjectProxy& proxy() const { return proxy_; }

protected:
    template <auto Member, class... A>
    void forward(A&&... parameters) const {
        Table::template send<Member>(proxy_, std::forward<A>(parameters)...);
    }

private:
    RemoteObjectProxy proxy_;
};

}  // namespace platform::xpc
