#!/usr/bin/env python3
"""veyrun-passwd from outside: hashes made from standard input and from a
terminal (a pseudo-terminal here) check back with --check and bind to the built
server as a user's PassHash, the password never shows on the terminal nor in
the output, the terminal's echo comes back even after a Ctrl-C, and every error
exits 2.

Usage: passwd_test.py PROGRAM VEYRUN [TEST...]
"""
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time
import unittest

PROGRAM, VEYRUN = sys.argv.pop(1), sys.argv.pop(1)
PASSWORD = "correct horse battery"

KINDS = [  # (options, prefix of the hash)
    ([], "$argon2id$v=19$m=65536,t=3,p=4$"),
    (["--bcrypt"], "$2b$12$"),
    (["--sha512-crypt"], "$6$"),
]


def run(args, given):
    return subprocess.run([PROGRAM] + args, input=given.encode(), capture_output=True, timeout=60)


class Terminal:
    """The program on a pseudo-terminal of its own: what it shows, and the
    terminal's settings after it ends."""

    def __init__(self, args):
        self.pid, self.master = os.forkpty()
        if self.pid == 0:
            os.execv(PROGRAM, [PROGRAM] + args)
        self.shown = b""

    def expect(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while text.encode() not in self.shown:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                raise AssertionError(f"no {text!r} on the terminal: {self.shown!r}")
            try:
                self.shown += os.read(self.master, 4096)
            except OSError:  # the program ended and closed the terminal
                raise AssertionError(f"no {text!r} on the terminal: {self.shown!r}")

    def type(self, text):
        os.write(self.master, text.encode())

    def finish(self, timeout=30):
        """The exit status, with all the program showed read; killed at the deadline."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
                raise AssertionError(f"the program did not end: {self.shown!r}")
            try:
                chunk = os.read(self.master, 4096)
            except OSError:  # the program ended and closed the terminal
                break
            if not chunk:
                break
            self.shown += chunk
        _, status = os.waitpid(self.pid, 0)
        return os.waitstatus_to_exitcode(status)

    def echoes(self):
        return bool(termios.tcgetattr(self.master)[3] & termios.ECHO)


class FromStandardInput(unittest.TestCase):
    def test_each_kind_checks_back(self):
        for options, prefix in KINDS:
            with self.subTest(options=options):
                made = run(options + ["--stdin"], PASSWORD + "\n")
                self.assertEqual(made.returncode, 0, made.stderr)
                hashed = made.stdout.decode().strip()
                self.assertTrue(hashed.startswith(prefix), hashed)
                self.assertNotIn(PASSWORD.encode(), made.stdout + made.stderr)
                # The final newline was dropped: the password alone matches.
                self.assertEqual(run(["--stdin", "--check", hashed], PASSWORD).returncode, 0)
                self.assertEqual(run(["--stdin", "--check", hashed], PASSWORD + "\r\n").returncode, 0)
                self.assertEqual(run(["--stdin", "--check", hashed], PASSWORD + "x").returncode, 1)

    def test_a_fresh_salt_each_time(self):
        first, second = (run(["--stdin", "--sha512-crypt"], PASSWORD).stdout for _ in range(2))
        self.assertNotEqual(first, second)

    def test_errors_exit_2(self):
        cases = [  # (name, arguments, standard input, what the error says)
            ("empty password", ["--stdin"], "\n", b"empty"),
            ("longer than the bound", ["--stdin"], "p" * 4097, b"4096"),
            ("malformed hash", ["--stdin", "--check", "$6$rounds=abc$def"], PASSWORD, b""),
            ("cleartext given as the hash", ["--stdin", "--check", PASSWORD], PASSWORD, b""),
            ("password as an argument", [PASSWORD], "", b"Usage:"),
            ("two kinds", ["--stdin", "--bcrypt", "--sha512-crypt"], PASSWORD, b"Usage:"),
        ]
        for name, args, given, says in cases:
            with self.subTest(name):
                r = run(args, given)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(says, r.stderr)
                self.assertEqual(r.stdout, b"")
                self.assertNotIn(PASSWORD.encode(), r.stderr)

    def test_at_the_bound(self):
        self.assertEqual(run(["--stdin"], "p" * 4096 + "\n").returncode, 0)

    def test_no_terminal_without_stdin(self):
        r = subprocess.run([PROGRAM], stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
                           start_new_session=True)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"--stdin", r.stderr)


class FromTheTerminal(unittest.TestCase):
    def make(self, first, again):
        t = Terminal(["--sha512-crypt"])
        t.expect("Password: ")
        t.type(first + "\n")
        t.expect("Again: ")
        t.type(again + "\n")
        return t, t.finish()

    def test_asked_twice_without_echo(self):
        t, code = self.make(PASSWORD, PASSWORD)
        self.assertEqual(code, 0, t.shown)
        self.assertNotIn(PASSWORD.encode(), t.shown)
        hashed = t.shown.decode().strip().splitlines()[-1]
        self.assertTrue(hashed.startswith("$6$"), t.shown)
        self.assertTrue(t.echoes())
        for typed, expected in [(PASSWORD, 0), ("not it", 1)]:
            with self.subTest(typed=typed):
                c = Terminal(["--check", hashed])
                c.expect("Password: ")  # once only
                c.type(typed + "\n")
                self.assertEqual(c.finish(), expected, c.shown)
                self.assertNotIn(typed.encode(), c.shown)

    def test_two_passwords_that_differ(self):
        t, code = self.make(PASSWORD, PASSWORD + "!")
        self.assertEqual(code, 2)
        self.assertIn(b"differ", t.shown)
        self.assertNotIn(b"$6$", t.shown)

    def test_echo_back_after_ctrl_c(self):
        t = Terminal([])
        t.expect("Password: ")
        t.type("half")
        t.type("\x03")
        self.assertEqual(t.finish(), -signal.SIGINT)
        self.assertTrue(t.echoes())


class BindsWithTheHash(unittest.TestCase):
    """Each kind of hash, made here, as the PassHash of a user of the built
    server: ldapwhoami binds with the password and is refused without it."""

    def test_round_trip_through_a_bind(self):
        with tempfile.TemporaryDirectory() as folder:
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            users = []
            config = (f'[Frontend]\nTLS = false\nListen = "127.0.0.1:{port}"\n'
                      '[Backend]\nBaseDN = "dc=example,dc=com"\n'
                      '[[Groups]]\nName = "wizards"\nUnixID = 5501\n')
            for n, (options, _) in enumerate(KINDS):
                made = run(options + ["--stdin"], PASSWORD)
                self.assertEqual(made.returncode, 0, made.stderr)
                name = f"user{n}"
                users.append(name)
                config += (f'[[Users]]\nName = "{name}"\nUnixID = {5001 + n}\nPrimaryGroup = 5501\n'
                           f'PassHash = "{made.stdout.decode().strip()}"\n')
            path = os.path.join(folder, "veyrun.toml")
            with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                f.write(config)
            secrets = {}
            for label, text in [("right", PASSWORD), ("wrong", PASSWORD + "!")]:
                secrets[label] = os.path.join(folder, label)
                with open(os.open(secrets[label], os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                    f.write(text)
            server = subprocess.Popen([VEYRUN, "-c", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            try:
                deadline = time.monotonic() + 30
                while socket.socket().connect_ex(("127.0.0.1", port)) != 0:
                    self.assertLess(time.monotonic(), deadline, "veyrun did not listen")
                    self.assertIsNone(server.poll(), "veyrun ended")
                    time.sleep(0.05)
                for name in users:
                    for label, expected in [("right", 0), ("wrong", 49)]:
                        with self.subTest(user=name, password=label):
                            r = subprocess.run(["ldapwhoami", "-x", "-H", f"ldap://127.0.0.1:{port}",
                                                "-D", f"cn={name},ou=wizards,dc=example,dc=com",
                                                "-y", secrets[label]], capture_output=True, timeout=30)
                            self.assertEqual(r.returncode, expected, r.stdout + r.stderr)
            finally:
                server.terminate()
                logs = server.communicate(timeout=30)[0]
            self.assertNotIn(PASSWORD.encode(), logs)


if __name__ == "__main__":
    unittest.main(verbosity=2)
