#!/usr/bin/env python3
"""Decodes the capture that talvo_capture writes with tshark and tools/wireshark/talvo.lua, and
compares what tshark shows with what talvo_capture expects (see its header for the lines).

    python3 tests/wireshark/check_dissector.py build/native/bin/talvo_capture [tools/wireshark/talvo.lua]

Besides the expected values it checks that every frame carrying TALVO has exactly the expert infos
expected of it (none for a clean frame), that every kind of frame and datagram turns up, and that
tshark reports no Lua error. tshark is run as an unprivileged user when this runs as root, so that
the Lua script loads whatever the machine's init.lua says about superusers; its personal
configuration is an empty folder, so a developer's own preferences change nothing.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

KINDS = {
    # TCP
    "keep-alive", "keep-alive reply", "station query", "station query reply", "record query",
    "record query reply", "connection parameters", "connection parameters reply",
    "ISO connection request", "ISO connection confirm", "ISO data", "fast acknowledge",
    # UDP
    "search", "module record", "set IP request", "set-IP acknowledgement", "read parameters",
    "parameter block", "write parameters request", "write acknowledgement", "diagnosis request",
    "diagnosis record",
}
SEVERITIES = {0x00400000: "note", 0x00600000: "warning", 0x00800000: "error"}  # chat is left out
USER_PORT = "10102"


def fail(message):
    print("FAIL: " + message)
    return 1


def same(expected, actual):
    if expected == actual:
        return True
    try:
        return int(expected, 0) == int(actual, 0)
    except ValueError:
        pass
    # MAC addresses and byte strings: tshark prints lower case.
    return re.fullmatch(r"[0-9A-Fa-f:|]+", expected) is not None and expected.lower() == actual.lower()


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    capture_program = os.path.abspath(argv[1])
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    script = os.path.abspath(argv[2]) if len(argv) > 2 else os.path.join(root, "tools/wireshark/talvo.lua")
    if shutil.which("tshark") is None:
        return fail("tshark is not installed (scripts/setup.sh installs it)")

    work = tempfile.mkdtemp(prefix="talvo-wireshark-")
    try:
        os.chmod(work, 0o755)
        config = os.path.join(work, "config")
        os.mkdir(config)
        capture = os.path.join(work, "capture.pcap")
        expected_file = os.path.join(work, "expected.tsv")
        lua = os.path.join(work, "talvo.lua")
        shutil.copyfile(script, lua)
        run = subprocess.run([capture_program, capture, expected_file], capture_output=True, text=True)
        if run.returncode != 0:
            return fail("talvo_capture: " + run.stdout + run.stderr)
        for f in (capture, lua):
            os.chmod(f, 0o644)

        prefix = []
        if os.geteuid() == 0:
            prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        env = dict(os.environ, HOME=work, WIRESHARK_CONFIG_DIR=config, LC_ALL="C.UTF-8")

        def tshark(*args):
            r = subprocess.run(prefix + ["tshark", "-n", "-X", "lua_script:" + lua, "-r", capture] + list(args),
                               capture_output=True, text=True, env=env, cwd=work)
            if r.returncode != 0 or "Lua" in r.stderr or "rror" in r.stderr:
                raise RuntimeError("tshark %s failed (%d): %s" % (" ".join(args), r.returncode, r.stderr))
            return r.stdout

        expected = []
        with open(expected_file, encoding="utf-8") as f:
            for line in f:
                frame, field, value = line.rstrip("\n").split("\t")
                expected.append((int(frame), field, value))
        fields = sorted({f for _, f, _ in expected if f not in ("expert", "protocol", "unknown")} | {"talvo.kind"})

        try:
            table = tshark("-o", "talvo.tcp_port:" + USER_PORT, "-T", "fields", "-E", "separator=/t",
                           "-E", "occurrence=a", "-E", "aggregator=|", "-e", "frame.number", "-e", "frame.protocols",
                           "-e", "_ws.expert.severity", *sum((["-e", f] for f in fields), []))
            tree = tshark("-o", "talvo.tcp_port:" + USER_PORT, "-V")
            default = tshark("-T", "fields", "-e", "frame.number", "-e", "frame.protocols")
        except RuntimeError as e:
            return fail(str(e))

        frames = {}
        for line in table.splitlines():
            cells = line.split("\t")
            frame = int(cells[0])
            severities = set()
            for s in filter(None, cells[2].split("|")):
                if int(s) in SEVERITIES:
                    severities.add(SEVERITIES[int(s)])
            frames[frame] = {"protocols": cells[1].split(":"), "expert": severities,
                             **dict(zip(fields, cells[3:]))}
        default_protocols = {int(n): p.split(":") for n, p in (l.split("\t") for l in default.splitlines())}

        problems = []
        if "Lua Error" in tree or "Malformed Packet" in tree:
            problems.append("the decoded tree shows a Lua error or a malformed packet")
        expert_expected = {}
        for frame, field, value in expected:
            got = frames.get(frame)
            if got is None:
                problems.append("frame %d is missing" % frame)
            elif field == "expert":
                expert_expected[frame] = set(value.split(","))
            elif field == "protocol":
                if value not in got["protocols"]:
                    problems.append("frame %d: %s not among %s" % (frame, value, ":".join(got["protocols"])))
            elif field == "unknown":
                if "talvo" in default_protocols.get(frame, []):
                    problems.append("frame %d: decoded as TALVO without the port preference" % frame)
                if "talvo" not in got["protocols"]:
                    problems.append("frame %d: not decoded as TALVO with the port preference" % frame)
            elif not same(value, got.get(field, "")):
                problems.append("frame %d: %s is %r, expected %r" % (frame, field, got.get(field, ""), value))
        for frame, got in sorted(frames.items()):
            if "talvo" in got["protocols"] and got["expert"] != expert_expected.get(frame, set()):
                problems.append("frame %d: expert infos %s, expected %s" % (
                    frame, sorted(got["expert"]) or "none", sorted(expert_expected.get(frame, set())) or "none"))
        seen = {k for got in frames.values() for k in got.get("talvo.kind", "").split("|") if k}
        for kind in sorted(KINDS - seen):
            problems.append("no frame of kind %r" % kind)

        checks = len(expected) + len(frames)
        if problems:
            for p in problems:
                print("FAIL: " + p)
            print("%d of %d checks failed" % (len(problems), checks))
            return 1
        print("dissector: %d frames, %d kinds, %d checks passed" % (len(frames), len(seen), checks))
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
