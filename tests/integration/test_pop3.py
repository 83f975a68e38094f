"""The POP3 server, driven by clients nobody here wrote (fetchmail, curl, Python's poplib) after
swaks delivered the mail, and by misbehaving clients. What a client retrieves must be the stored
message without the store's X-IStatus line: what was sent, plus the server's trace line."""

import glob
import os
import poplib
import socket
import struct
import subprocess
import threading
import unittest

from harness import Home, converse, wait_for
from test_smtp import free_port, listening

MANY = 200  # accounts for the concurrency test


def add_account(home, name, password):
    os.makedirs(home.path("MAILIN", name), exist_ok=True)
    with open(home.path("MAILIN", name, "MAILBOX.INI"), "w", newline="") as f:
        f.write("[SETUP]\r\nPassword=%s\r\n" % password)
    with open(home.path("MAILIN", name, "MEMBERS.INI"), "w", newline="") as f:
        f.write("[ALIAS]\r\nn=1\r\n0=*\t%s@example.test\r\n[END_ALIAS]\r\n" % name)


class Pop3ServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.smtp_port, cls.port = free_port(), free_port()
        cls.home = Home(smtp_port=cls.smtp_port, pop3_port=cls.port, max_sessions=400)
        with open(cls.home.path("NEXUM2.INI"), "a", newline="") as f:
            f.write("IPaddress=127.0.0.1\r\npop3timeout=60\r\nlowpoplog=1\r\npoplog=1\r\n")
        names = ["alice", "bob", "carol"] + ["u%03d" % i for i in range(MANY)]
        with open(cls.home.path("mailbox.cfg"), "w", newline="") as f:
            f.write("".join("%s:*:0\r\n" % n for n in names))
        for n in names:
            add_account(cls.home, n, "pw-" + n)
        with open(cls.home.path("mailbox.cfg"), "a", newline="") as f:
            f.write("nopass:*:0\r\n")
        add_account(cls.home, "nopass", "")
        cls.server = cls.home.start("-server")
        assert wait_for(lambda: listening(cls.port) and listening(cls.smtp_port)), "no listener"

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(timeout=20)
        cls.home.close()

    # Helpers ----------------------------------------------------------------------------------

    def box(self, account):
        return sorted(glob.glob(self.home.path("MAILIN", account, "m*.mim")))

    def stored(self, account):
        """What a client must receive for each message: the file without its first line."""
        out = []
        for path in self.box(account):
            with open(path, "rb") as f:
                data = f.read()
            self.assertTrue(data.startswith(b"X-IStatus:"))
            out.append(data.split(b"\r\n", 1)[1])
        return out

    def send_three(self, account):
        bodies = [b"first message\r\n", b".a line with a leading dot\r\n..two dots\r\nlast\r\n",
                  b"third\r\n" * 100]
        for i, body in enumerate(bodies):
            r = subprocess.run(
                ["swaks", "--server", "127.0.0.1:%d" % self.smtp_port, "--helo", "client.test",
                 "--from", "zoe@far.test", "--to", "%s@example.test" % account,
                 "--data", b"From: zoe@far.test\r\nTo: %s@example.test\r\nMessage-Id: <%d.%s@far.test>\r\n"
                           b"Date: Sun, 6 Dec 2026 10:00:00 +0000\r\nSubject: pop %d\r\n\r\n" %
                           (account.encode(), i, account.encode(), i) + body],
                capture_output=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stdout)
        self.assertTrue(wait_for(lambda: len(self.box(account)) == 3))
        sent = []  # swaks ends the data with CR LF before the final dot
        for i, body in enumerate(bodies):
            sent.append(b"From: zoe@far.test\r\nTo: %s@example.test\r\nMessage-Id: <%d.%s@far.test>\r\n"
                        b"Date: Sun, 6 Dec 2026 10:00:00 +0000\r\nSubject: pop %d\r\n\r\n" %
                        (account.encode(), i, account.encode(), i) + body + b"\r\n")
        return sent

    def raw(self, lines, timeout=5):
        """Sends each line and returns everything the server answered."""
        return converse(self.port, lines, timeout=timeout)

    def login(self, account):
        p = poplib.POP3("127.0.0.1", self.port, timeout=10)
        p.user(account)
        p.pass_("pw-" + account)
        return p

    # Real clients -----------------------------------------------------------------------------

    def test_poplib_curl_and_fetchmail_retrieve_what_swaks_sent(self):
        sent = self.send_three("alice")
        expected = self.stored("alice")
        for got, original in zip(expected, sent):
            # The server's trace line, then exactly what was sent.
            self.assertTrue(got.startswith(b"Received: from 127.0.0.1 by "))
            self.assertTrue(got.endswith(b"\r\n" + original), got[-200:])

        # Python's poplib.
        p = self.login("alice")
        self.assertEqual(p.stat()[0], 3)
        for i, want in enumerate(expected, 1):
            _, lines, _ = p.retr(i)
            self.assertEqual(b"\r\n".join(lines) + b"\r\n", want)
        _, lines, _ = p.top(2, 1)
        self.assertEqual(b"\r\n".join(lines) + b"\r\n", want_top(expected[1], 1))
        p.quit()

        # curl's pop3://, one message per URL.
        for i, want in enumerate(expected, 1):
            r = subprocess.run(["curl", "-s", "--max-time", "20",
                                "pop3://alice:pw-alice@127.0.0.1:%d/%d" % (self.port, i)],
                               capture_output=True, timeout=30)
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.stdout, want)

        # fetchmail, keeping the messages, delivering through an MDA into a file (plain POP3:
        # this server offers no TLS, so fetchmail is told not to insist on it).
        out = self.home.path("fetched.mbox")
        rc = self.home.path("fetchmailrc")
        with open(rc, "w") as f:
            f.write('poll 127.0.0.1 service %d protocol pop3 auth password\n'
                    '  user "alice" password "pw-alice" is root keep sslproto \'\'\n'
                    '  mda "/bin/sh -c \'cat >> %s; echo ==END== >> %s\'"\n' % (self.port, out, out))
        os.chmod(rc, 0o600)
        r = subprocess.run(["fetchmail", "-f", rc, "--nosyslog", "--nodetach", "--idfile",
                            self.home.path("fetchids")], capture_output=True, timeout=60,
                           env=dict(os.environ, HOME=self.home.root))
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            fetched = f.read().split(b"==END==\n")[:-1]
        self.assertEqual(len(fetched), 3)
        for got, want in zip(fetched, expected):
            # fetchmail adds its own trace line on top and hands LF lines to the MDA.
            self.assertTrue(got.endswith(want.replace(b"\r\n", b"\n")), got[-300:])

        # Nothing was deleted so far; now DELE all three and QUIT: the files are gone.
        self.assertEqual(len(self.box("alice")), 3)
        p = self.login("alice")
        for i in (1, 2, 3):
            p.dele(i)
        p.quit()
        self.assertEqual(self.box("alice"), [])

    def test_a_dropped_connection_deletes_nothing_and_frees_the_mailbox(self):
        self.send_three("bob")
        answers = self.raw([b"USER bob\r\n", b"PASS pw-bob\r\n", b"DELE 1\r\n", b"DELE 2\r\n"])
        self.assertIn("+OK Message 2 has been deleted.", answers)
        self.assertEqual(len(self.box("bob")), 3)  # no QUIT: nothing deleted
        # A client that vanishes after USER leaves the mailbox usable at once.
        self.raw([b"USER bob\r\n"])
        p = self.login("bob")
        self.assertEqual(p.stat()[0], 3)
        p.quit()

    # The session's rules ----------------------------------------------------------------------

    def test_command_rules_and_replies(self):
        self.send_three("carol")
        a = self.raw([b"\r\n", b"pass x\r\n", b"NOK\r\n", b"list\r\n", b"user nobody\r\n",
                      b"user carol\r\n", b"pass wrong\r\n", b"user carol\r\n", b"pass pw-carol\r\n",
                      b"stat\r\n", b"LIST 0\r\n", b"DELE 0\r\n", b"RETR\r\n", b"LIST 9\r\n",
                      b"DELE 1\r\n", b"DELE 1\r\n", b"LIST\r\n", b"STAT\r\n", b"RSET\r\n",
                      b"TOP 1\r\n", b"TOP 1 x" + b"9" * 40 + b"\r\n", b"user carol\r\n",
                      b"NOOP\r\n", b"X" * 5000 + b"\r\n", b"NOOP\r\n", b"QUIT\r\n"])
        lines = a.split("\r\n")
        expect = [
            "+OK POP3 ",                                          # greeting
            "-ERR Unknown command",                               # empty line in state 1
            "-ERR Illegal Command in this state",                 # PASS before USER
            "-ERR Illegal Command in this state",                 # LIST in state 1 (NOK: silent)
            "-ERR Sorry nobody doesn't get his mail here",
            "+OK Password required for carol",
            '-ERR Password supplied for "carol" is incorrect',
            "+OK Password required for carol",
            "+OK carol has 3 message(s)",
        ]
        for want, got in zip(expect, lines):
            self.assertTrue(got.startswith(want), (want, got, a))
        rest = "\r\n".join(lines[len(expect):])
        sizes = [os.path.getsize(p) for p in self.box("carol")]
        total = sum(sizes)
        self.assertIn("+OK 3 %d\r\n-ERR Invalid parameter to the LIST command\r\n"
                      "-ERR Invalid parameter to the DELE command\r\n"
                      "-ERR Invalid parameter to the RETR command\r\n"
                      "-ERR Message 9 does not exist.\r\n"
                      "+OK Message 1 has been deleted.\r\n" % total, rest)
        # After DELE, LIST and STAT still count message 1; RSET unmarks it.
        self.assertIn("+OK 3 %d\r\n1 %d\r\n2 %d\r\n3 %d\r\n.\r\n+OK 3 %d\r\n"
                      "+OK Maildrop has 3 messages (%d bytes)\r\n"
                      "-ERR Invalid parameter to the TOP command\r\n"
                      "-ERR Invalid parameter to the TOP command\r\n"
                      "-ERR Illegal Command in this state\r\n+OK\r\n"
                      % (total, sizes[0], sizes[1], sizes[2], total, total), rest)
        # The 5,000-character line is taken in pieces; each is an unknown command, and the
        # session goes on to NOOP and QUIT.
        self.assertIn("-ERR Unknown command\r\n", rest.split("+OK Maildrop", 1)[1])
        self.assertTrue(rest.rstrip().endswith("+OK\r\n+OK POP3 server at example.test signing off"), rest[-300:])
        self.assertEqual(len(self.box("carol")), 3)  # RSET before QUIT: nothing deleted
        log = open(self.home.path("popcon.log"), encoding="latin-1").read()
        self.assertIn("Authentication failed for user carol", log)
        self.assertIn("User carol connected", log)

    def test_passwords_must_match_exactly_and_an_account_without_one_never_opens(self):
        wrong = [b"PW-bob", b"pw-bo", b"pw-bob1", b"pw-bob ", b"pw-Bob", b""]
        script = [b"USER nopass\r\n", b"PASS\r\n", b"USER nopass\r\n", b"PASS \r\n",
                  b"USER $default\r\n", b"PASS\r\n"]
        for w in wrong:
            script += [b"USER bob\r\n", b"PASS " + w + b"\r\n"]
        script += [b"USER bob\r\n", b"PASS pw-bob\r\n", b"QUIT\r\n"]
        lines = self.raw(script).split("\r\n")[1:]
        refused = [l for l in lines if l.startswith("-ERR Password supplied")]
        self.assertEqual(len(refused), 3 + len(wrong), lines)
        self.assertIn("+OK bob has", "\r\n".join(lines))
        self.assertEqual(sum(1 for l in lines if l.endswith("message(s)")), 1, lines)

    def test_user_alone_does_not_lock_the_mailbox(self):
        squatter = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        f = squatter.makefile("rb")
        f.readline()
        squatter.sendall(b"USER u002\r\n")
        self.assertTrue(f.readline().startswith(b"+OK Password required"))
        # The owner logs in meanwhile and is not told the mailbox is busy.
        owner = self.login("u002")
        self.assertEqual(owner.noop(), b"+OK")
        # Now the squatter, even with the right password, finds it busy.
        squatter.sendall(b"PASS pw-u002\r\n")
        self.assertEqual(f.readline(), b"-ERR MailDrop busy. Another session is active.\r\n")
        squatter.close()
        owner.quit()

    def test_a_failed_send_is_logged_with_its_error(self):
        box = self.home.path("MAILIN", "u003")
        with open(os.path.join(box, "m0000001.mim"), "wb") as f:
            f.write(b"X-IStatus:00000000000000000003\r\nSubject: big\r\n\r\n" + b"y" * 998 * 8000)
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        f = s.makefile("rb")
        f.readline()
        for line in (b"USER u003\r\n", b"PASS pw-u003\r\n"):
            s.sendall(line)
            f.readline()
        s.sendall(b"RETR 1\r\n")
        f.readline()
        # Gone without reading: the server's sends fail.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        f.close()
        s.close()

        def logged():
            with open(self.home.path("poplow.log"), encoding="latin-1") as log:
                return " Send (ERROR=" in log.read()
        self.assertTrue(wait_for(logged, timeout=30))
        os.remove(os.path.join(box, "m0000001.mim"))

        def let_go():  # the session ends after its log line, and lets the mailbox go
            try:
                self.login("u003").quit()
                return True
            except poplib.error_proto:
                return False
        self.assertTrue(wait_for(let_go, timeout=30))

    def test_a_second_session_is_busy_while_the_first_keeps_its_lock(self):
        first = self.login("u000")
        second = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        f = second.makefile("rb")
        f.readline()
        second.sendall(b"USER u000\r\n")
        self.assertTrue(f.readline().startswith(b"+OK Password required"))
        second.sendall(b"PASS pw-u000\r\n")
        self.assertEqual(f.readline(), b"-ERR MailDrop busy. Another session is active.\r\n")
        second.sendall(b"QUIT\r\n")
        f.readline()
        second.close()
        # The first session still works, and after it ends the mailbox is free again.
        self.assertEqual(first.noop(), b"+OK")
        first.quit()
        self.login("u000").quit()

    def test_a_message_removed_during_the_session_is_sent_empty_and_files_being_written_are_hidden(self):
        box = self.home.path("MAILIN", "u001")
        for name in ("m0000001.mim", "m0000002.mim", "m0000003.mim"):
            with open(os.path.join(box, name), "wb") as f:
                f.write(b"X-IStatus:00000000000000000003\r\nSubject: %s\r\n\r\nx\r\n" % name.encode())
        open(os.path.join(box, "b0000003.mim"), "wb").close()  # still being written
        p = self.login("u001")
        self.assertEqual(p.stat()[0], 2)
        os.remove(os.path.join(box, "m0000001.mim"))  # taken by another reader meanwhile
        resp, lines, _ = p.retr(1)
        self.assertTrue(resp.startswith(b"+OK "))
        self.assertEqual(lines, [])
        self.assertEqual(p.retr(2)[1], [b"Subject: m0000002.mim", b"", b"x"])
        p.dele(1)
        p.dele(2)
        p.quit()  # the missing file is no error
        self.assertEqual(sorted(os.listdir(box)), ["MAILBOX.INI", "MEMBERS.INI", "b0000003.mim", "m0000003.mim"])
        os.remove(os.path.join(box, "b0000003.mim"))
        os.remove(os.path.join(box, "m0000003.mim"))

    def test_two_hundred_concurrent_sessions_on_different_accounts(self):
        for i in range(MANY):
            name = "u%03d" % i
            with open(self.home.path("MAILIN", name, "m0000001.mim"), "wb") as f:
                f.write(b"X-IStatus:00000000000000000003\r\nSubject: %d\r\n\r\n.body %d\r\n" % (i, i))
        errors = []
        barrier = threading.Barrier(MANY)

        def fetch(i):
            name = "u%03d" % i
            try:
                p = poplib.POP3("127.0.0.1", self.port, timeout=120)
                barrier.wait(timeout=120)  # every session open at once
                p.user(name)
                p.pass_("pw-" + name)
                _, lines, _ = p.retr(1)
                if lines != [b"Subject: %d" % i, b"", b".body %d" % i]:
                    errors.append((i, lines))
                p.dele(1)
                p.quit()
            except Exception as e:  # noqa: BLE001 - every failure is a finding
                errors.append((i, repr(e)))

        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(MANY)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual([n for i in range(MANY) for n in self.box("u%03d" % i)], [])


def want_top(message, lines):
    header, body = message.split(b"\r\n\r\n", 1)
    return header + b"\r\n\r\n" + b"".join(l + b"\r\n" for l in body.split(b"\r\n")[:lines])


if __name__ == "__main__":
    unittest.main()
