// Writes the transfer progress message by hand: its text is fixed to the byte, and a JSON
// library's number or member-order choices must not leak into it.
#include "util/transfer/transfer_event.hpp"

#include <fmt/format.h>

#include "shell/shell.hpp"

namespace tolvarin::util {
namespace {
template <class... Ts>
struct Overload : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overload(Ts...) -> Overload<Ts...>;
}  // namespace

std::string TransferEvent::to_json_text() const {
    return std::visit(
        Overload{
            [](const Started& s) {
                if (!s.total) return std::string(R"({"event":"Started","data":{"total":null}})");
                return fmt::format(R"({{"event":"Started","data":{{"total":{}}}}})", *s.total);
            },
            [](const Progress& p) {
                return fmt::format(R"({{"event":"Progress","data":{{"current":{}}}}})", p.current);
            },
            [](const Stopped&) { return std::string(R"({"event":"Stopped"})"); },
            [](const Finished&) { return std::string(R"({"event":"Finished"})"); },
        },
        value);
}

bool TransferEvent::send(const shell::Channel& channel) const {
    return channel.send_text(to_json_text());
}

}  // namespace tolvarin::util
