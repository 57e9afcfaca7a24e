// A small SSH server on libssh's server API for the behaviours a real OpenSSH server never
// shows: the exec request's command names a script of what the server sends back. Everything
// else is plain: public-key login with any key whose signature checks, session channels, pty,
// env and shell requests accepted (so ssh_start can run a terminal on it).
//
//   scripted_sshd PORT HOST_KEY_FILE
//
// Listens on 127.0.0.1:PORT and serves each connection in a child process of its own. Writes
// one line per event to standard error ("exec <command>", "signal <name>", "closed").
//
// Scripts (the exec command):
//   exit-no-close   success reply, "out\n", exit status 7; no end of file, no close
//   eof-only        success reply, "out\n", end of file; no status, no close
//   no-reply        no reply at all, "tick\n"; nothing more
//   reject          failure reply
//   minus-one       success reply, exit status 4294967295, end of file, close
//   anything else   success reply, exit status 0, end of file, close
// libssh 0.10 marks its message-based server calls deprecated in favour of callbacks; the
// message loop keeps this peer short, and nothing of it ships.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

namespace {

void note(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void on_signal(ssh_session, ssh_channel, const char* signal, void*) {
    note(std::string("signal ") + signal);
}

void on_close(ssh_session, ssh_channel, void*) {
    note("closed");
}

struct ssh_channel_callbacks_struct channel_callbacks;

void write_text(ssh_channel ch, const char* text) {
    (void)ssh_channel_write(ch, text, static_cast<uint32_t>(std::strlen(text)));
}

void run_script(ssh_message msg, ssh_channel ch, const std::string& script) {
    note("exec " + script);
    if (script == "reject") {
        (void)ssh_message_reply_default(msg);
        return;
    }
    if (script == "no-reply") {
        write_text(ch, "tick\n");
        return;
    }
    (void)ssh_message_channel_request_reply_success(msg);
    if (script == "exit-no-close") {
        write_text(ch, "out\n");
        (void)ssh_channel_request_send_exit_status(ch, 7);
        return;
    }
    if (script == "eof-only") {
        write_text(ch, "out\n");
        (void)ssh_channel_send_eof(ch);
        return;
    }
    // 4294967295 on the wire.
    (void)ssh_channel_request_send_exit_status(ch, script == "minus-one" ? -1 : 0);
    (void)ssh_channel_send_eof(ch);
    (void)ssh_channel_close(ch);
}

void serve(ssh_session session) {
    if (ssh_handle_key_exchange(session) != SSH_OK) {
        note(std::string("key exchange failed: ") + ssh_get_error(session));
        return;
    }
    ssh_set_auth_methods(session, SSH_AUTH_METHOD_PUBLICKEY);
    while (ssh_message message = ssh_message_get(session)) {
        const int type = ssh_message_type(message);
        const int subtype = ssh_message_subtype(message);
        bool replied = false;
        if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_PUBLICKEY) {
            const auto state = ssh_message_auth_publickey_state(message);
            if (state == SSH_PUBLICKEY_STATE_NONE) {
                (void)ssh_message_auth_reply_pk_ok_simple(message);
                replied = true;
            } else if (state == SSH_PUBLICKEY_STATE_VALID) {
                (void)ssh_message_auth_reply_success(message, 0);
                replied = true;
            }
        } else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION) {
            if (ssh_channel ch = ssh_message_channel_request_open_reply_accept(message)) {
                (void)ssh_set_channel_callbacks(ch, &channel_callbacks);
                replied = true;
            }
        } else if (type == SSH_REQUEST_CHANNEL) {
            ssh_channel ch = ssh_message_channel_request_channel(message);
            if (subtype == SSH_CHANNEL_REQUEST_EXEC) {
                run_script(message, ch, ssh_message_channel_request_command(message));
                replied = true;
            } else if (subtype == SSH_CHANNEL_REQUEST_PTY || subtype == SSH_CHANNEL_REQUEST_SHELL ||
                       subtype == SSH_CHANNEL_REQUEST_ENV ||
                       subtype == SSH_CHANNEL_REQUEST_WINDOW_CHANGE) {
                (void)ssh_message_channel_request_reply_success(message);
                replied = true;
            }
        }
        if (!replied) {
            if (type == SSH_REQUEST_AUTH)
                ssh_message_auth_set_methods(message, SSH_AUTH_METHOD_PUBLICKEY);
            (void)ssh_message_reply_default(message);
        }
        ssh_message_free(message);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: scripted_sshd PORT HOST_KEY_FILE\n");
        return 2;
    }
    std::signal(SIGCHLD, SIG_IGN);  // children are reaped by the kernel
    std::memset(&channel_callbacks, 0, sizeof channel_callbacks);
    channel_callbacks.channel_signal_function = on_signal;
    channel_callbacks.channel_close_function = on_close;
    ssh_callbacks_init(&channel_callbacks);

    ssh_bind bind = ssh_bind_new();
    int port = std::atoi(argv[1]);
    (void)ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
    (void)ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDPORT, &port);
    (void)ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HOSTKEY, argv[2]);
    if (ssh_bind_listen(bind) != SSH_OK) {
        std::fprintf(stderr, "listen failed: %s\n", ssh_get_error(bind));
        return 1;
    }
    note("listening");
    for (;;) {
        ssh_session session = ssh_new();
        if (ssh_bind_accept(bind, session) != SSH_OK) {
            ssh_free(session);
            continue;
        }
        const pid_t child = fork();
        if (child == 0) {
            ssh_bind_free(bind);
            serve(session);
            ssh_disconnect(session);
            ssh_free(session);
            _exit(0);
        }
        ssh_free(session);
    }
}
