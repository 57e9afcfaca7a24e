// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "file/sftp/sftp_commands.hpp"

#include <fmt/format.h>

#include "command/raw_body.hpp"
#include "conn/ssh/route/ssh_manager.hpp"
#include "core/secret_string.hpp"
#include "file/core/contents.hpp"
#include "file/core/create.hpp"
#include "file/core/file_ops.hpp"
#include "file/core/listing.hpp"
#include "file/core/remove.hpp"
#include "file/sftp/sftp_session.hpp"
#include "registry/command/soft_map_command_error.hpp"

namespace tolvarin::file::sftp {

namespace {

namespace asio = boost::asio;
using command::CommandCall;
using command::CommandError;
using command::CommandFailure;
using command::CommandResult;
using OptText = std::optional<std::string>;
// Serves the file commands for remote sessions, which the caller names by an id. sftp_start opens
// a session under that id through the two managers, sftp_stop takes it out and closes it, and the
// commands between them first turn the id into a channel with lookup, then wrap channel and path
// in a RemoteTarget and await one core operation. The sessions live in the SftpManager reached
// through the call; the handlers keep nothing of their own. Results come back as JSON, errors
// through failure.
constexpr std::string_view kTarget = "tolvarin_desktop_lib::file::sftp";

// Gives a core or registry error the form CommandResult expects, so that handlers can return it
// directly.
CommandResult failure(CommandError e) {
    return std::unexpected(CommandFailure(std::move(e)));
}

// Finds the session's channel by id, or answers the registry's error translated to a CommandError.
// The shared pointer it returns gives the caller a share in the channel: when sftp_stop removes
// the session meanwhile, the object still lives until the running command lets go of it. It is a
// plain function, not a coroutine, so taking the call and the id by reference holds no risk of
// outliving them across a suspension.
std::expected<std::shared_ptr<SftpChannel>, CommandError> lookup(const CommandCall& call,
                                                                 const std::string& id) {
    auto sessions = call.state<SftpManager>();
    auto got = sessions->sessions->get(id);
    if (!got) return std::unexpected(registry::to_command_error(got.error()));
    return std::move(*got);
}

// Passes the login fields on as they came, absent ones included; a combination that cannot log in
// is not refused here. The id is the caller's own choice, which is why success answers just null:
// the caller already has what later commands need.
asio::awaitable<CommandResult> sftp_start(std::shared_ptr<CommandCall> call, std::string id,
                                          OptText addr, OptText user,
                                          std::optional<core::SecretString> password,
                                          std::optional<core::SecretString> keycontent,
                                          std::optional<core::SecretString> keypath) {
    conn::ssh::LoginParams login;
    login.addr = std::move(addr);
    login.user = std::move(user);
    // The three secrets share one type, and their order here differs from the parameter list. They
    // are assigned by field name, so this order does not matter, but the order of the parameters
    // does.
    login.password = std::move(password);
    login.keypath = std::move(keypath);
    login.keycontent = std::move(keycontent);
    // g++ 12 mishandles a temporary built inside a co_await expression: name it.
    auto starting = start_session(call->state<conn::SshManager>(), call->state<SftpManager>(), id,
                                  std::move(login));
    auto started = co_await std::move(starting);
    if (!started) co_return failure(std::move(started.error()));
    co_return shell::OrderedJson(nullptr);
}

// Removes the session first and closes it second. Once removed, it can no longer be found under
// this id by a new command, even when the close then fails; that failure is still reported, but
// repeating the stop would not reach this session again.
asio::awaitable<CommandResult> sftp_stop(std::shared_ptr<CommandCall> call, std::string id) {
    auto sessions = call->state<SftpManager>();
    // The removed entry hands back the channel, which keeps it alive for the close below.
    auto removed = sessions->sessions->remove(id);
    if (!removed) co_return failure(registry::to_command_error(removed.error()));
    // Queued only: neither the writer nor the server is waited for.
    auto closed = (*removed)->sftp().close();
    // Resets the shared pointer inside the expected, giving up this handler's share before it
    // answers. A command that got the channel from lookup keeps its own share.
    removed->reset();
    if (!closed)
        co_return failure(CommandError::internal_error(
            fmt::format("Error: {}", corvash::sftp::client::to_string(closed.error()))));
    co_return shell::OrderedJson(nullptr);
}

asio::awaitable<CommandResult> sftp_list(std::shared_ptr<CommandCall> call, std::string id,
                                         std::string path, OptText filter,
                                         std::optional<bool> show_hidden, shell::Channel ch) {
    // The lookup comes before the request is built, so with an unknown id the channel for the
    // entries is not handed on and the caller gets just the error.
    auto channel = lookup(*call, id);
    if (!channel) co_return failure(std::move(channel.error()));
    ListRequest request{std::move(path), std::move(filter), show_hidden, std::move(ch)};
    // The id goes along beside the channel, as list_remote takes both; list_local has no such
    // argument.
    auto listing = list_remote(std::move(*channel), id, std::move(request));
    auto listed = co_await std::move(listing);
    if (!listed) co_return failure(std::move(listed.error()));
    co_return shell::OrderedJson(nullptr);
}

asio::awaitable<CommandResult> sftp_info(std::shared_ptr<CommandCall> call, std::string id,
                                         std::string path) {
    auto channel = lookup(*call, id);
    if (!channel) co_return failure(std::move(channel.error()));
    // The channel is moved, as it is not needed again, but the path is copied because describe
    // takes it a second time.
    Target target = RemoteTarget{std::move(*channel), path};
    auto describing = describe(std::move(target), path);
    auto info = co_await std::move(describing);
    if (!info) co_return failure(std::move(info.error()));
    co_return file_info_value(*info);
}

asio::awaitable<CommandResult> sftp_exists(std::shared_ptr<CommandCall> call, std::string id,
                                           std::string path) {
    auto channel = lookup(*call, id);
    if (!channel) co_return failure(std::move(channel.error()));
    Target target = RemoteTarget{std::move(*channel), std::move(path)};
    auto testing = try_exists(std::move(target));
    auto there = co_await std::move(testing);
    // Reached only when the question could not be answered. A result holding false is a success
    // and goes out as JSON false.
    if (!there) co_return failure(std::move(there.error()));
    co_return shell::OrderedJson(*there);
}

asio::awaitable<CommandResult> sftp_rename(std::shared_ptr<CommandCall> call, std::string id,
                                           std::string old_path, std::string new_path) {
    auto channel = lookup(*call, id);
    if (!channel) co_return failure(std::move(channel.error()));
    // The channel is copied into both targets. Moving it into the first would leave the second
    // with a null pointer. Both names therefore belong to the same session, and this command
    // cannot rename from one session to another.
    Target from = RemoteTarget{*channel, std::move(old_path)};
    Target to = RemoteTarget{*channel, std::move(new_path)};
    auto renaming = rename(std::move(from), std::move(to));
    auto moved = co_await std::move(renaming);
    if (!moved) co_return failure(std::move(moved.error()));
    co_return shell::OrderedJson(nullptr);
}

asio::awaitable<CommandResult> sftp_create(std::shared_ptr<CommandCall> call, std::string id,
                                           std::string path, std::uint32_t mode, bool is_dir,
                                           bool overwrite) {
    auto channel = lookup(*call, id);
    if (!channel) co_return failure(std::move(channel.error()));
    Target target = RemoteTarget{std::move(*channel), std::move(path)};
    // The order changes here: mode arrives first but is passed after is_dir and overwrite. The
    // call is copied, so this handler keeps its own share while it waits.
    auto creating = create(std::move(target), is_dir, overwrite, mode, call);
    auto created = co_await std::move(creating);
    if (!created) co_return failure(std::move(created.error()));
    co_return shell::OrderedJson(nullptr);
}

asio::awaitable<CommandResult> sftp_delete(std::shared_ptr<CommandCall> call, std::string id,
                                           std::string path, std::optional<bool> is_dir) {
    auto channel = lookup(*call, id);
    if (!channel) co_return failure(std::move(channel.error()));
    Target target = RemoteTarget{std::move(*channel), std::move(path)};
    // An absent isDir is passed on as false, the same default as for local files.
    auto removing = remove(std::move(target), is_dir.value_or(false), call);
    auto removed = co_await std::move(removing);
    if (!removed) co_return failure(std::move(removed.error()));
    co_return shell::OrderedJson(nullptr);
}

asio::awaitable<CommandResult> sftp_read(std::shared_ptr<CommandCall> call, std::string id,
                                         std::string path, std::optional<std::uint64_t> offset,
                                         shell::Channel ch) {
    auto channel = lookup(*call, id);
    if (!channel) co_return failure(std::move(channel.error()));
    Target target = RemoteTarget{std::move(*channel), std::move(path)};
    // An absent offset means reading from the start: nothing given becomes 0, while a given 4096
    // is passed on as 4096.
    auto reading = read_to_channel(std::move(target), offset.value_or(0), std::move(ch), call);
    auto read = co_await std::move(reading);
    if (!read) co_return failure(std::move(read.error()));
    co_return shell::OrderedJson(nullptr);
}

// Takes its arguments from the body's headers, checking the session id, then the path, then
// whether the session exists; the first that fails is the answer. The body is borrowed and has to
// stay valid until the write has been awaited.
asio::awaitable<CommandResult> sftp_write(std::shared_ptr<CommandCall> call,
                                          const shell::RawBody* body) {
    auto id = command::header_str(body->headers, "SftpId");
    if (!id) co_return failure(std::move(id.error()));
    // Shown as soon as it is read, so the id is already recorded when the path header or the
    // lookup is refused.
    call->show("id", *id);
    auto path = path_header(body->headers);
    if (!path) co_return failure(std::move(path.error()));
    call->show("path", *path);
    // lookup takes a std::string, so the header value is converted; the temporary lasts until
    // lookup has returned.
    auto channel = lookup(*call, std::string(*id));
    if (!channel) co_return failure(std::move(channel.error()));
    Target target = RemoteTarget{std::move(*channel), std::move(*path)};
    auto writing = write_from_body(std::move(target), body, call);
    auto written = co_await std::move(writing);
    if (!written) co_return failure(std::move(written.error()));
    co_return shell::OrderedJson(nullptr);
}

}  // namespace

// Registers the commands with specs in the order of the handlers' parameters after the call. For
// sftp_write the key is made of SftpId and FilePath together, so the same path in two sessions
// gives two different keys.
void declare_commands(command::Registry& r) {
    using command::shown;
    using command::value;
    const auto logged = command::logged(kTarget);
    const auto id = shown(value<std::string>("id"));
    const auto path = shown(value<std::string>("path"));
    // The last three are declared as secret, not with shown like the others. Their order has to
    // stay password, keycontent, keypath: the types are equal, so a swap would compile and put one
    // secret in another's place.
    r.add(command::task("sftp_start", logged, &sftp_start, id, shown(value<OptText>("addr")),
                        shown(value<OptText>("user")), command::secret("password"),
                        command::secret("keycontent"), command::secret("keypath")));
    r.add(command::task("sftp_stop", logged, &sftp_stop, id));
    r.add(command::task("sftp_list", logged, &sftp_list, id, path, shown(value<OptText>("filter")),
                        shown(value<std::optional<bool>>("showHidden"), "show_hidden"),
                        command::channel("ch")));
    r.add(command::task("sftp_info", logged, &sftp_info, id, path));
    r.add(command::task("sftp_exists", logged, &sftp_exists, id, path));
    // The old name has to come first: both specs are strings, and the handler takes them by
    // position.
    r.add(command::task("sftp_rename", logged, &sftp_rename, id, shown(value<std::string>("old")),
                        shown(value<std::string>("new"))));
    r.add(command::task("sftp_create", logged, &sftp_create, id, path,
                        shown(value<std::uint32_t>("mode")), shown(value<bool>("isDir"), "is_dir"),
                        shown(value<bool>("overwrite"))));
    r.add(command::task("sftp_delete", logged, &sftp_delete, id, path,
                        shown(value<std::optional<bool>>("isDir"), "is_dir")));
    r.add(command::task("sftp_read", logged, &sftp_read, id, path,
                        shown(value<std::optional<std::uint64_t>>("offset")),
                        command::channel("ch")));
    // Shows its headers itself, once they are read: their refusals are its own answers.
    r.add(command::ordered(
        command::task("sftp_write", command::logged_by_body(kTarget), &sftp_write,
                      command::body({"SftpId", "FilePath", "FileOffset"})),
        "sftp_write", {command::header_key("SftpId"), command::header_key("FilePath")}));
}

}  // namespace tolvarin::file::sftp
