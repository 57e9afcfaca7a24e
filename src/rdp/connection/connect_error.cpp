// The kinds and texts of the connection errors.
#include "rdp/connection/connect_error.hpp"

#include <initializer_list>
#include <variant>

#include <fmt/format.h>

#include "tessel/async/credssp_provider.hpp"

namespace tolvarin::rdp {

namespace {

using tessel::connector::ConnectionError;
namespace ckind = tessel::connector::kind;
using Kind = RdpConnectError::Kind;

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The security error's text: "SEC_E_...: description[; status is STATUS_...]".
std::string security_error_text(const tessel::async::ProviderError& e) {
    std::string out = tessel::async::status_name(e.status) + ": " + e.description;
    if (e.nt_status) out += "; status is " + tessel::async::nt_status_name(*e.nt_status);
    return out;
}

bool status_in(std::uint32_t status, std::initializer_list<std::uint32_t> set) {
    for (auto s : set)
        if (s == status) return true;
    return false;
}

// The kind of a failed network-level authentication, by the provider's status.
Kind security_kind(std::uint32_t status) {
    if (status_in(status, {0x80090308, 0x8009030C, 0x8009030D, 0x8009030E, 0x80090320, 0x80090322}))
        return Kind::Authentication;
    if (status_in(status, {0x80090311, 0x80090324, 0x80090325, 0x80090328, 0x8009033E}))
        return Kind::Security;
    return Kind::SecurityInternal;
}

}  // namespace

RdpConnectError RdpConnectError::tcp(std::string target, net::ConnectError source) {
    return RdpConnectError(Kind::Tcp, std::move(target), std::move(source));
}

RdpConnectError RdpConnectError::connector(const ConnectionError& error) {
    return std::visit(
        Overload{
            [&](const ckind::Encode&) {
                return RdpConnectError(Kind::Protocol, "Encode: " + write_error_chain(error));
            },
            [&](const ckind::Decode&) {
                return RdpConnectError(Kind::Protocol, "Decode: " + write_error_chain(error));
            },
            [&](const ckind::Credssp& c) {
                const auto* provider = error.source_as<tessel::async::ProviderError>();
                if (!provider) return RdpConnectError(Kind::SecurityInternal, c.error.message);
                return RdpConnectError(security_kind(provider->status),
                                       security_error_text(*provider));
            },
            [&](const ckind::AccessDenied&) { return RdpConnectError(Kind::AccessDenied, {}); },
            [&](const ckind::Negotiation& n) {
                return RdpConnectError(Kind::Protocol, "Negotiation: " + n.failure.to_string());
            },
            [&](const auto&) { return RdpConnectError(Kind::Protocol, write_error_chain(error)); }},
        error.kind());
}

std::string RdpConnectError::message() const {
    switch (kind_) {
        case Kind::Tcp:
            return fmt::format("TCP connect to {}: {}", context_,
                               source_ ? source_->to_string() : std::string());
        case Kind::AccessDenied:
            return "AccessDenied";
        case Kind::Tls:
            return "upgrade tls: " + context_;
        case Kind::ServerKey:
            return "extract server pubkey: the value is None";
        case Kind::Protocol:
        case Kind::Authentication:
        case Kind::Security:
        case Kind::SecurityInternal:
        case Kind::KeyChanged:
            break;
    }
    return context_;
}

std::string write_error_chain(const ConnectionError& error) {
    std::string out = error.to_string();
    const bool inner =
        std::visit(Overload{[&](const ckind::Encode& e) {
                                out += ", caused by: " + e.error.to_string_alternate();
                                return true;
                            },
                            [&](const ckind::Decode& e) {
                                out += ", caused by: " + e.error.to_string_alternate();
                                return true;
                            },
                            [&](const ckind::Credssp& e) {
                                out += ", caused by: " + e.error.message;
                                return true;
                            },
                            [&](const ckind::Negotiation& n) {
                                out += ", caused by: " + n.failure.to_string();
                                return true;
                            },
                            [](const auto&) { return false; }},
                   error.kind());
    if (!inner && error.source()) out += ", caused by: " + error.source()->display_alternate();
    return out;
}

}  // namespace tolvarin::rdp
