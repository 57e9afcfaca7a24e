// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "file/local/local_commands.hpp"

#include "file/core/contents.hpp"
#include "file/core/create.hpp"
#include "file/core/file_ops.hpp"
#include "file/core/listing.hpp"
#include "file/core/remove.hpp"

namespace tolvarin::file::local {

namespace {

namespace asio = boost::asio;
using command::CommandCall;
using command::CommandError;
using command::CommandFailure;
using command::CommandResult;
using OptText = std::optional<std::string>;
// Turns the commands on this machine's files into calls of the file core. declare_commands ties a
// command name to a coroutine and lists how its arguments are read. The coroutine wraps the path
// in a LocalTarget, awaits one core operation and answers its result as JSON, or its error through
// failure. Nothing is kept between calls. Listing and reading hand the caller's channel to the
// core and answer null, so that null says only that the operation ended without an error.
constexpr std::string_view kTarget = "tolvarin_desktop_lib::file::local";

// Wraps the error twice: CommandResult carries a CommandFailure, and std::unexpected marks it as
// the error side when a handler returns it.
CommandResult failure(CommandError e) {
    return std::unexpected(CommandFailure(std::move(e)));
}

// The arguments are taken by value because the coroutine's frame has to own them while it is
// suspended; a reference could outlive what it refers to.
asio::awaitable<CommandResult> file_list(std::shared_ptr<CommandCall> /*call*/, std::string path,
                                         OptText filter, std::optional<bool> show_hidden,
                                         shell::Channel ch) {
    // g++ 12 mishandles a temporary built inside a co_await expression: name it.
    ListRequest request{std::move(path), std::move(filter), show_hidden, std::move(ch)};
    auto listing = list_local(std::move(request));
    // An asio awaitable is move-only and is consumed by awaiting it, so the named one has to be
    // moved into co_await.
    auto listed = co_await std::move(listing);
    if (!listed) co_return failure(std::move(listed.error()));
    co_return shell::OrderedJson(nullptr);
}

asio::awaitable<CommandResult> file_info(std::shared_ptr<CommandCall> /*call*/, std::string path) {
    // Copied, not moved: describe takes the same path as its second argument.
    Target target = LocalTarget{path};
    auto describing = describe(std::move(target), path);
    auto info = co_await std::move(describing);
    if (!info) co_return failure(std::move(info.error()));
    co_return file_info_value(*info);
}

asio::awaitable<CommandResult> file_exists(std::shared_ptr<CommandCall> /*call*/,
                                           std::string path) {
    Target target = LocalTarget{std::move(path)};
    auto testing = try_exists(std::move(target));
    auto there = co_await std::move(testing);
    // Tests whether there is an answer, not what it is: a result that holds false passes this
    // check and is answered as JSON false, not as a failure.
    if (!there) co_return failure(std::move(there.error()));
    co_return shell::OrderedJson(*there);
}

asio::awaitable<CommandResult> file_rename(std::shared_ptr<CommandCall> /*call*/,
                                           std::string old_path, std::string new_path) {
    Target from = LocalTarget{std::move(old_path)};
    Target to = LocalTarget{std::move(new_path)};
    auto renaming = rename(std::move(from), std::move(to));
    auto moved = co_await std::move(renaming);
    if (!moved) co_return failure(std::move(moved.error()));
    co_return shell::OrderedJson(nullptr);
}

asio::awaitable<CommandResult> file_create(std::shared_ptr<CommandCall> call, std::string path,
                                           std::uint32_t mode, bool is_dir, bool overwrite) {
    Target target = LocalTarget{std::move(path)};
    // create takes is_dir and overwrite before mode, while this handler receives mode first. Bools
    // and integers convert into each other, so a mixed-up order can compile unnoticed.
    auto creating = create(std::move(target), is_dir, overwrite, mode, call);
    auto created = co_await std::move(creating);
    if (!created) co_return failure(std::move(created.error()));
    co_return shell::OrderedJson(nullptr);
}

asio::awaitable<CommandResult> file_delete(std::shared_ptr<CommandCall> call, std::string path,
                                           std::optional<bool> is_dir) {
    Target target = LocalTarget{std::move(path)};
    // An absent isDir counts as false, so a caller that means a directory has to say so.
    auto removing = remove(std::move(target), is_dir.value_or(false), call);
    auto removed = co_await std::move(removing);
    if (!removed) co_return failure(std::move(removed.error()));
    co_return shell::OrderedJson(nullptr);
}

asio::awaitable<CommandResult> file_read(std::shared_ptr<CommandCall> call, std::string path,
                                         std::optional<std::uint64_t> offset, shell::Channel ch) {
    Target target = LocalTarget{std::move(path)};
    // Without an offset the read starts at 0.
    auto reading = read_to_channel(std::move(target), offset.value_or(0), std::move(ch), call);
    auto read = co_await std::move(reading);
    if (!read) co_return failure(std::move(read.error()));
    co_return shell::OrderedJson(nullptr);
}

// The body is a borrowed pointer, used again after the headers are read, so it has to stay valid
// until the awaited write ends.
asio::awaitable<CommandResult> file_write(std::shared_ptr<CommandCall> call,
                                          const shell::RawBody* body) {
    auto path = path_header(body->headers);
    if (!path) co_return failure(std::move(path.error()));
    // Has to come before the path is moved into the target below.
    call->show("path", *path);
    Target target = LocalTarget{std::move(*path)};
    // The whole body goes on, headers included; FileOffset is declared for this command but not
    // read in this handler.
    auto writing = write_from_body(std::move(target), body, call);
    auto written = co_await std::move(writing);
    if (!written) co_return failure(std::move(written.error()));
    co_return shell::OrderedJson(nullptr);
}

}  // namespace

// The argument specs follow the handler's parameters after the call, in the same order: for
// file_create path, mode, isDir, overwrite. Where shown gets a second name, the first is the key
// and the second a different spelling, as with showHidden and show_hidden.
void declare_commands(command::Registry& r) {
    using command::shown;
    using command::value;
    const auto logged = command::logged(kTarget);
    const auto path = shown(value<std::string>("path"));
    r.add(command::task("file_list", logged, &file_list, path, shown(value<OptText>("filter")),
                        shown(value<std::optional<bool>>("showHidden"), "show_hidden"),
                        command::channel("ch")));
    r.add(command::task("file_info", logged, &file_info, path));
    r.add(command::task("file_exists", logged, &file_exists, path));
    // Both arguments are strings, so swapping these two specs would still compile and would rename
    // in the wrong direction.
    r.add(command::task("file_rename", logged, &file_rename, shown(value<std::string>("old")),
                        shown(value<std::string>("new"))));
    r.add(command::task("file_create", logged, &file_create, path,
                        shown(value<std::uint32_t>("mode")), shown(value<bool>("isDir"), "is_dir"),
                        shown(value<bool>("overwrite"))));
    r.add(command::task("file_delete", logged, &file_delete, path,
                        shown(value<std::optional<bool>>("isDir"), "is_dir")));
    r.add(command::task("file_read", logged, &file_read, path,
                        shown(value<std::optional<std::uint64_t>>("offset")),
                        command::channel("ch")));
    // Shows its headers itself, once they are read: their refusals are its own answers.
    r.add(command::ordered(command::task("file_write", command::logged_by_body(kTarget),
                                         &file_write, command::body({"FilePath", "FileOffset"})),
                           "file_write", {command::header_key("FilePath")}));
}

}  // namespace tolvarin::file::local
