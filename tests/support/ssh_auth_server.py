# A scriptable SSH server for password and keyboard-interactive tests (python3-asyncssh).
# Usage: ssh_auth_server.py PORT HOST_KEY [MODE]
# User "alice": password "pw1"; keyboard-interactive asks "Password: " (no echo) and
# "Code: " (echo) and wants "pw1" and "42". Every session prints "ok" and exits.
# MODE "stall-none": the first authentication request never gets an answer;
# "stall-password": password requests never get an answer (the rest answers as usual).
import asyncio
import sys

import asyncssh

MODE = sys.argv[3] if len(sys.argv) > 3 else ""


async def forever():
    await asyncio.Event().wait()


class Server(asyncssh.SSHServer):
    async def begin_auth(self, username):
        if MODE == "stall-none":
            await forever()
        return True

    def password_auth_supported(self):
        return True

    async def validate_password(self, username, password):
        if MODE == "stall-password":
            await forever()
        return username == "alice" and password == "pw1"

    def kbdint_auth_supported(self):
        return True

    def get_kbdint_challenge(self, username, lang, submethods):
        return ("Login", "Answer both", "en", [("Password: ", False), ("Code: ", True)])

    def validate_kbdint_response(self, username, responses):
        return list(responses) == ["pw1", "42"]


async def handle(process):
    process.stdout.write("ok\n")
    process.exit(0)


async def main():
    await asyncssh.create_server(Server, "127.0.0.1", int(sys.argv[1]), server_host_keys=[sys.argv[2]],
                                 process_factory=handle)
    await asyncio.Event().wait()


asyncio.run(main())
