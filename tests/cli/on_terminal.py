#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal, as a person at a terminal would.

    on_terminal.py LOG [ANSWER...] -- COMMAND [ARG...]

Each time the command asks a question (its output ends in "[Y/n] " or
"[y/N] "), the next ANSWER is typed, followed by Return. An ANSWER of
"EOF" types Control-D (the end of the input) and "INT" or "TERM" sends that
signal to the command instead of answering. With no answer left, the end of
the input is typed. Everything the terminal showed goes to LOG; the exit
status is the command's (128 + n for a signal).
"""
import os
import pty
import select
import signal
import sys
import time


def main():
    log = sys.argv[1]
    split = sys.argv.index("--")
    answers = sys.argv[2:split]
    command = sys.argv[split + 1:]
    pid, fd = pty.fork()
    if pid == 0:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_DFL)
        os.execvp(command[0], command)
    seen = b""
    asked = 0
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.5)
        if not ready:
            continue
        try:
            data = os.read(fd, 65536)
        except OSError:
            break
        if not data:
            break
        seen += data
        while seen.count(b"[Y/n] ") + seen.count(b"[y/N] ") > asked:
            answer = answers[asked] if asked < len(answers) else "EOF"
            asked += 1
            if answer in ("INT", "TERM"):
                os.kill(pid, getattr(signal, "SIG" + answer))
            elif answer == "EOF":
                os.write(fd, b"\x04")
            else:
                os.write(fd, answer.encode() + b"\n")
    else:
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    with open(log, "wb") as out:
        out.write(seen)
    if os.WIFSIGNALED(status):
        return 128 + os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


if __name__ == "__main__":
    sys.exit(main())
