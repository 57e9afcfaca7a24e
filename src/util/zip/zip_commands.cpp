// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The zip and unzip commands: each hands its whole job to the blocking pool and waits.
#include "command/declaration.hpp"
#include "core/runtime.hpp"
#include "util/zip/zip.hpp"

namespace tolvarin::util::zip {

namespace {

namespace asio = boost::asio;
using command::CommandCall;
using command::CommandError;
using command::CommandFailure;
using command::CommandResult;

CommandResult answer(const std::expected<void, ZipError>& done) {
    if (!done) {
        return std::unexpected(
            CommandFailure(CommandError::internal_error(done.error().to_string())));
    }
    return shell::OrderedJson(nullptr);
}

asio::awaitable<CommandResult> zip_command(std::shared_ptr<CommandCall>, std::string source,
                                           std::string archive, std::string name) {
    auto job = runtime::run_blocking(
        [source = std::move(source), archive = std::move(archive), name = std::move(name)] {
            return zip_blocking(source, archive, name);
        });
    auto done = co_await std::move(job);
    co_return answer(done);
}

asio::awaitable<CommandResult> unzip_command(std::shared_ptr<CommandCall>, std::string archive,
                                             std::string target, std::string name, bool windows) {
    auto job = runtime::run_blocking(
        [archive = std::move(archive), target = std::move(target), name = std::move(name),
         windows] { return unzip_blocking(target, name, archive, windows); });
    auto done = co_await std::move(job);
    co_return answer(done);
}

}  // namespace

void declare_commands(command::Registry& r) {
    using command::value;
    r.add(command::task("zip", command::unlogged("tolvarin_desktop_lib::file"), &zip_command,
                        value<std::string>("source"), value<std::string>("archive"),
                        value<std::string>("name")));
    r.add(command::task("unzip", command::unlogged("tolvarin_desktop_lib::file"), &unzip_command,
                        value<std::string>("archive"), value<std::string>("target"),
                        value<std::string>("name"), value<bool>("windows")));
}

}  // namespace tolvarin::util::zip
