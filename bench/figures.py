#!/usr/bin/env python3
"""Runs every whole-process comparison of the performance figures and prints one table.

Called by bench/run after the release build; see bench/README.md for the method. Each ratio is
taken between commands measured side by side: every comparison runs in several rounds, the two
commands' order alternating, and the figure is the median of the rounds' ratios of medians, so a
machine that slows down or speeds up during the run moves both sides alike.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import reliability

ORIGIN = "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"
MIB = 1024 * 1024


def log(msg):
    print(msg, file=sys.stderr, flush=True)


class Bench:
    def __init__(self, build, work, quick):
        self.build = build
        self.work = work
        self.quick = quick
        self.lr = os.path.join(build, "kestrom-lr")
        self.manager = os.path.join(build, "kestrom-manager")
        self.state_tool = os.path.join(build, "bench", "kestrom-bench-state")
        self.service_tool = os.path.join(build, "bench", "kestrom-bench-service")
        self.rss_tool = os.path.join(build, "bench", "kestrom-bench-rss")
        self.floor_tool = os.path.join(build, "bench", "kestrom-bench-floor")
        self.decode_tool = os.path.join(build, "bench", "kestrom-bench-decode")
        self.rows = []
        self.service = None
        self.hyperfine_dir = tempfile.mkdtemp(prefix="kestrom-bench-")

    # ---- measuring -------------------------------------------------------------------------

    def hyperfine(self, commands, env, runs, warmup, shell=False, ignore_failure=False):
        """Medians in seconds of each command, measured by one hyperfine call."""
        out = os.path.join(self.hyperfine_dir, "h.json")
        args = ["hyperfine", "--style", "none", "--export-json", out, "--warmup", str(warmup),
                "--runs", str(runs)]
        if not shell:
            args.append("-N")
        if ignore_failure:
            args.append("-i")
        subprocess.run(args + commands, env=env, check=True, stdout=subprocess.DEVNULL)
        with open(out) as f:
            results = json.load(f)["results"]
        return [r["median"] for r in results]

    def compare(self, a, b, env_a, env_b=None, runs=200, warmup=20, rounds=3, shell=False,
                ignore_failure=False):
        """Median over rounds of median(a) / median(b); also the last medians."""
        ratios, med_a, med_b = [], 0.0, 0.0
        if self.quick:
            runs, rounds = max(3, runs // 5), 1
        for k in range(rounds):
            if env_b is None:
                order = [a, b] if k % 2 == 0 else [b, a]
                meds = self.hyperfine(order, env_a, runs, warmup, shell, ignore_failure)
                med_a, med_b = (meds[0], meds[1]) if k % 2 == 0 else (meds[1], meds[0])
            else:
                # Different environments (state directories): two calls, order alternating.
                pairs = [(a, env_a), (b, env_b)]
                if k % 2:
                    pairs.reverse()
                meds = {cmd: self.hyperfine([cmd], env, runs, warmup, shell, ignore_failure)[0]
                        for cmd, env in pairs}
                med_a, med_b = meds[a], meds[b]
            ratios.append(med_a / med_b)
        return statistics.median(ratios), med_a, med_b

    def absolute(self, cmd, env, runs, warmup=3, shell=False):
        if self.quick:
            runs = max(3, runs // 3)
        return self.hyperfine([cmd], env, runs, warmup, shell)[0]

    def peak_rss(self, argv, env, stdin=None, stdout=subprocess.DEVNULL):
        """Peak resident set size of one run, in bytes, and its exit status."""
        report = os.path.join(self.hyperfine_dir, "rss")
        with open(stdin, "rb") if stdin else open(os.devnull, "rb") as inp:
            subprocess.run([self.rss_tool, report, *argv], env=env, stdin=inp, stdout=stdout,
                           stderr=subprocess.DEVNULL, check=True)
        with open(report) as f:
            peak, status = f.read().split()
        return int(peak), int(status)

    def row(self, figure, target, measured, ok, detail=""):
        self.rows.append((figure, target, measured, "PASS" if ok else "FAIL", detail))
        log(f"  {figure}: {measured} ({'PASS' if ok else 'FAIL'}) {detail}")

    # ---- fixtures --------------------------------------------------------------------------

    def env(self, home, **extra):
        e = dict(os.environ)
        e["HOME"] = home
        e["KESTROM_TASK_DISCOVERY_FILE"] = os.path.join(self.work, "discovery.json")
        for name in ("KESTROM_APP_CHANNEL", "KESTROM_LR_TEST_MODE", "KESTROM_GATEWAY_CONVERSATION_ID",
                     "KESTROM_SESSION_ID", "KESTROM_USER_ID", "KESTROM_CONV_ID"):
            e.pop(name, None)
        e.update(extra)
        return e

    def make_state(self, name, missions, milestones, workspace=None, session_index=True):
        home = os.path.join(self.work, name)
        ids_file = os.path.join(self.work, name + ".ids")
        if not os.path.exists(ids_file):
            log(f"creating state {name}: {missions} missions x {milestones} milestones")
            shutil.rmtree(home, ignore_errors=True)
            tool_env = dict(os.environ)
            if not session_index:
                tool_env["KESTROM_BENCH_NO_SESSION_INDEX"] = "1"
            out = subprocess.run([self.state_tool, os.path.join(home, ".kestrom", "lr"),
                                  str(missions), str(milestones)] + ([workspace] if workspace else []),
                                 check=True, capture_output=True, text=True, env=tool_env).stdout
            with open(ids_file, "w") as f:
                f.write(out)
        ids = {}
        with open(ids_file) as f:
            for line in f:
                k, _, v = line.strip().partition("=")
                ids[k] = v
        return home, ids

    def start_service(self):
        sock = os.path.join(self.work, "task.sock")
        with open(os.path.join(self.work, "discovery.json"), "w") as f:
            json.dump({"socketPath": sock}, f)
        self.service = subprocess.Popen([self.service_tool, sock])
        for _ in range(100):
            if os.path.exists(sock):
                return sock
            time.sleep(0.02)
        raise RuntimeError("the benchmark task service did not start")

    def stop_service(self):
        if self.service is not None:
            self.service.send_signal(signal.SIGTERM)
            self.service.wait()
            self.service = None

    def request_file(self, name, argv):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(json.dumps({"type": "request", "requestId": "1766208000000000000",
                                "argv": argv}, separators=(",", ":")) + "\n")
        return path

    def frame_file(self):
        """A 64 MiB native-messaging frame: cookies as the extension would send them."""
        path = os.path.join(self.work, "frame64.bin")
        if os.path.exists(path):
            return path, os.path.getsize(path) - 4
        limit = 64 * MIB
        parts, size, i = [], 20, 0
        while True:
            item = ('{"name":"session_%06d","value":"%s","domain":".example%d.com","path":"/",'
                    '"expirationDate":1798765432.%06d,"httpOnly":true,"secure":false,'
                    '"sameSite":"lax","note":"caf\\u00e9 \\"q\\" <x>"}'
                    % (i, ("v%08x" % (i * 2654435761 % 2**32)) * 8, i % 97, i))
            if size + len(item) + 1 > limit:
                break
            parts.append(item)
            size += len(item) + 1
            i += 1
        body = ('{"cookies":[' + ",".join(parts) + "]}").encode()
        body += b" " * (limit - len(body))  # exactly the largest frame allowed
        with open(path, "wb") as f:
            f.write(struct.pack("<I", len(body)) + body)
        return path, len(body)

    # ---- the figures -----------------------------------------------------------------------

    def startup(self, home50):
        env = self.env(home50)
        ratio, lr, true = self.compare(f"{self.lr} version", "/bin/true", env, runs=1000,
                                       warmup=100)
        self.row("1a. start-up: kestrom-lr version / /bin/true", "<= 1.5", f"{ratio:.2f}",
                 ratio <= 1.5, f"{lr * 1e3:.2f} ms vs {true * 1e3:.2f} ms")
        req = self.request_file("echo.req", ["echo", "hi", "there"])
        sock = os.path.join(self.work, "task.sock")
        socat = f"socat -t 30 OPEN:{req},rdonly!!STDOUT UNIX-CONNECT:{sock}"
        ratio, man, soc = self.compare(f"{self.manager} echo hi there", socat, env, runs=500,
                                       warmup=50)
        self.row("1b. start-up: kestrom-manager trivial command / socat round trip", "<= 2",
                 f"{ratio:.2f}", ratio <= 2, f"{man * 1e3:.2f} ms vs {soc * 1e3:.2f} ms")

    def reading(self, home_m50, ids):
        mission = ids["LAST_MISSION"]
        lr_dir = os.path.join(home_m50, ".kestrom", "lr", mission)
        files = [os.path.join(lr_dir, "mission.json")] + sorted(
            os.path.join(lr_dir, "milestones", n) for n in os.listdir(os.path.join(lr_dir, "milestones")))
        env = self.env(home_m50)
        ratio, lr, cat = self.compare(
            f"{self.lr} mission status --mission-id {mission} --json", "cat " + " ".join(files),
            env, runs=500, warmup=50)
        self.row(f"2. reading: mission status --json (50 milestones) / cat of the {len(files)} files",
                 "<= 2", f"{ratio:.2f}", ratio <= 2, f"{lr * 1e3:.2f} ms vs {cat * 1e3:.2f} ms")

    def scale(self, home50, ids50, home5000, ids5000):
        a = f"{self.lr} milestone status --milestone-id {ids5000['LAST_MILESTONE']}"
        b = f"{self.lr} milestone status --milestone-id {ids50['LAST_MILESTONE']}"
        ratio, big, small = self.compare(a, b, self.env(home5000), self.env(home50), runs=300,
                                         warmup=30)
        self.row("3a. scale: milestone status, last mission, 5,000 / 50 missions", "<= 3",
                 f"{ratio:.2f}", ratio <= 3, f"{big * 1e3:.2f} ms vs {small * 1e3:.2f} ms")
        send = f"{self.lr} message send --task-id unknown-session-0000 --message hello"
        secs = self.absolute(send, self.env(home5000), runs=15, warmup=2)
        self.row("3b. scale: message send, unknown session, 5,000 missions x 10", "<= 0.5 s",
                 f"{secs:.3f} s", secs <= 0.5, "mode lookup by session id over 50,000 records")

    def relaying(self, home50):
        env = self.env(home50)
        total, chunk = 1024 * MIB, 64 * 1024
        sock = os.path.join(self.work, "task.sock")
        req = self.request_file("flood.req", ["flood", str(total), str(chunk)])
        socat = f"socat -t 30 OPEN:{req},rdonly!!STDOUT UNIX-CONNECT:{sock}"
        ratio, man, soc = self.compare(f"{self.manager} flood {total} {chunk}", socat, env,
                                       runs=10, warmup=1)
        throughput = 1 / ratio
        self.row("4a. relaying 1 GiB in 64 KiB chunks: throughput / socat's", ">= 0.5",
                 f"{throughput:.2f}", throughput >= 0.5,
                 f"{total / man / MIB:.0f} MiB/s vs {total / soc / MIB:.0f} MiB/s")
        big, _ = self.peak_rss([self.manager, "flood", str(total), str(chunk)], env)
        small, _ = self.peak_rss([self.manager, "flood", str(64 * MIB), str(chunk)], env)
        growth = big / small
        self.row("4b. relaying: peak RSS at 1 GiB / at 64 MiB (flat memory)", "<= 1.10",
                 f"{growth:.2f}", growth <= 1.10, f"{big / MIB:.1f} MiB vs {small / MIB:.1f} MiB")

    def native_messaging(self, home50):
        env = self.env(home50)
        frame, size = self.frame_file()
        secs = self.absolute(f"{self.manager} {ORIGIN} < {frame}", env, runs=10, warmup=1,
                             shell=True)
        self.row("5a. native messaging: one 64 MiB frame read, validated, handed on", "< 0.5 s",
                 f"{secs:.3f} s", secs < 0.5, "whole process, input ends after the frame")
        rss, status = self.peak_rss([self.manager, ORIGIN], env, stdin=frame)
        ratio = rss / size
        self.row("5b. native messaging: peak RSS / frame size", "<= 2.5", f"{ratio:.2f}",
                 ratio <= 2.5 and status == 0, f"{rss / MIB:.1f} MiB for a {size / MIB:.0f} MiB frame")

    def memory(self):
        """Peak RSS of every kestrom-lr command over one ordinary mission's life."""
        home = os.path.join(self.work, "ordinary")
        ws = os.path.join(home, "workspace")
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(ws)
        env = self.env(home, KESTROM_LR_TEST_MODE="1")
        worst = (0, "")
        failures = []

        def run(*args, stdin=None):
            nonlocal worst
            argv = [self.lr, *args]
            rss, status = self.peak_rss(argv, env, stdin=stdin)
            if status != 0:
                failures.append(" ".join(args[:2]))
            if rss > worst[0]:
                worst = (rss, " ".join(args[:2]))
            return rss

        def output(*args):
            return subprocess.run([self.lr, *args], env=env, capture_output=True, text=True)

        created = output("mission", "create", "--workspace", ws, "--description",
                         "Ordinary mission", "--lr-agent-session-id", "lr-session-1", "--json")
        mission = json.loads(created.stdout)["data"]["mission_id"]
        run("mission", "create", "--workspace", ws, "--description", "Another",
            "--lr-agent-session-id", "lr-session-2")
        lr_dir = os.path.join(ws, ".kestrom", "lr", mission)
        os.makedirs(lr_dir, exist_ok=True)
        with open(os.path.join(lr_dir, "mission-plan.md"), "w") as f:
            f.write("# Plan\n\nBuild the thing in steps.\n" * 20)
        defs = [{"name": f"Step {i + 1}", "description": f"Do step {i + 1} of the work " * 5,
                 "complexity": ["low", "medium", "high"][i % 3],
                 "acceptance_criteria": ["tests pass", "reviewed"],
                 "verifiers": ["test", "review"], "depends_on": [i - 1] if i else []}
                for i in range(10)]
        with open(os.path.join(lr_dir, "milestones.json"), "w") as f:
            json.dump({"milestones_def": defs}, f)
        plan = os.path.join(home, "plan.md")
        with open(plan, "w") as f:
            f.write("# Plan\n\n1. Write the code\n2. Test it\n")
        run("mission", "show-plan", "--mission-id", mission)
        run("mission", "approve-plan", "--mission-id", mission)
        run("mission", "status", "--mission-id", mission, "--json")
        run("mission", "status", "--mission-id", mission)
        run("mission", "list")
        run("mission", "list", "--json")
        run("mission", "transition", "--mission-id", mission, "--to", "EXECUTING", "--reason", "go")
        listed = json.loads(output("milestone", "list", "--mission-id", mission, "--json").stdout)
        run("milestone", "list", "--mission-id", mission)
        first = sorted(listed["data"]["milestones"], key=lambda m: m["index"])[0]["milestone_id"]
        for args in (["milestone", "status", "--milestone-id", first],
                     ["milestone", "status", "--milestone-id", first, "--json"],
                     ["gate", "check", "--milestone-id", first, "--transition",
                      "PENDING -> PLANNING"],
                     ["milestone", "transition", "--milestone-id", first, "--to", "PLANNING"],
                     ["context", "inspect", "--milestone-id", first],
                     ["milestone", "update-plan", "--milestone-id", first, "--plan-file", plan],
                     ["milestone", "transition", "--milestone-id", first, "--to", "IMPLEMENTING"],
                     ["milestone", "transition", "--milestone-id", first, "--to", "VERIFYING",
                      "--phase", "test"],
                     ["milestone", "update-verification", "--milestone-id", first, "--type", "test",
                      "--result", "passed"],
                     ["milestone", "create", "--mission-id", mission, "--name", "Extra",
                      "--description", "An extra step", "--index", "10"],
                     ["message", "send", "--task-id", "child-1", "--message", "hello"],
                     ["message", "list", "--task-id", "child-1"],
                     ["message", "control", "--task-id", "child-1", "--action-type", "stop"],
                     ["version"], ["--help"], ["mission", "--help"], ["completion", "bash"],
                     ["completion", "zsh"]):
            run(*args)
        limit = 10 * MIB
        detail = f"worst: {worst[1]} at {worst[0] / MIB:.1f} MiB"
        if failures:
            detail += "; failed: " + ", ".join(sorted(set(failures)))
        self.row("6. memory: peak RSS of every kestrom-lr command, ordinary state", "< 10 MiB",
                 f"{worst[0] / MIB:.1f} MiB", worst[0] < limit, detail)

    def report_workspace(self, count):
        """A workspace whose history holds the completion commits of the first half."""
        ws = os.path.join(self.work, f"report-workspace-{count}" if count != 500 else "report-workspace")
        if not os.path.isdir(os.path.join(ws, ".git")):
            shutil.rmtree(ws, ignore_errors=True)
            subprocess.run(["git", "init", "-q", ws], check=True)
            stream = []
            for n in range(count // 2 + 1):
                subject = "Mission: baseline" if n == 0 else f"M{n}: Step {n} of rework"
                stream.append(f"commit refs/heads/main\ncommitter Bench <b@x> {1767225600 + n * 60}"
                              f" +0000\ndata {len(subject)}\n{subject}\n")
            subprocess.run(["git", "-C", ws, "fast-import", "--quiet"], check=True,
                           input="".join(stream).encode())
            subprocess.run(["git", "-C", ws, "symbolic-ref", "HEAD", "refs/heads/main"], check=True)
        return ws

    @staticmethod
    def chromium():
        for path in (os.environ.get("KESTROM_TEST_CHROMIUM", ""), "/usr/lib/chromium/chromium",
                     "/usr/bin/chromium", "/usr/bin/chromium-browser"):
            if path and os.access(path, os.X_OK):
                return path
        return None

    def chromium_load(self, page):
        """Median seconds headless Chromium takes to load and draw page (a screenshot of its
        first 1280 x 1800 px) less what it takes for an empty page, and the two medians."""
        binary = self.chromium()
        if binary is None:
            return None
        profile = os.path.join(self.work, "chromium-profile")
        blank = os.path.join(self.work, "blank.html")
        with open(blank, "w") as f:
            f.write("<!DOCTYPE html><title>blank</title>")
        flags = (f"--headless --disable-gpu --no-first-run --no-default-browser-check "
                 f"--disable-background-networking --disable-component-update --disable-sync "
                 f"--password-store=basic --user-data-dir={profile} --window-size=1280,1800 "
                 f"--screenshot={os.path.join(self.work, 'shot.png')}")
        if os.geteuid() == 0:
            flags += " --no-sandbox"
        meds = self.hyperfine([f"{binary} {flags} file://{page}", f"{binary} {flags} file://{blank}"],
                              self.env(self.work), 10, 2)
        return max(0.0, meds[0] - meds[1]), meds[0], meds[1]

    def report(self):
        """mission report of missions of 500 and 5,000 milestones: records, event log and git
        history; the time to write each format, the files' sizes, and Chromium's load."""
        for count, limit in ((500, 0.1), (5000, 0.3)):
            ws = self.report_workspace(count)
            home, ids = self.make_state(f"state-report-{count}", 1, count, ws)
            env = self.env(home)
            worst, details, sizes = 0.0, [], {}
            for fmt_name, name in (("html", f"report-{count}.html"), ("markdown", f"report-{count}.md")):
                out = os.path.join(self.work, name)
                cmd = (f"{self.lr} mission report --mission-id {ids['LAST_MISSION']} "
                       f"--format {fmt_name} --output {out}")
                t = self.absolute(cmd, env, runs=30 if count == 500 else 10)
                worst = max(worst, t)
                sizes[fmt_name] = os.path.getsize(out)
                details.append(f"{fmt_name} {t * 1000:.1f} ms, {sizes[fmt_name] // 1024} KiB")
            fig = "7a" if count == 500 else "7b"
            self.row(f"{fig}. report: mission report of {count:,} milestones (html, markdown)",
                     f"< {limit * 1000:.0f} ms", f"{worst * 1000:.1f} ms", worst < limit,
                     "; ".join(details))
            with open(os.path.join(self.work, f"report-{count}.md"), encoding="utf-8") as f:
                chars = len(f.read())
            if count == 5000:
                mib = sizes["html"] / 1e6
                self.row("7c. report: HTML of 5,000 milestones; Markdown", "< 2.5 MB; < 60,000 chars",
                         f"{mib:.2f} MB; {chars:,} chars", mib < 2.5 and chars < 60000)
            load = self.chromium_load(os.path.join(self.work, f"report-{count}.html"))
            if load is None:
                log("  no Chromium: the load figures are left out")
                continue
            detail = (f"{count:,} milestones: {load[1] * 1000:.0f} ms against {load[2] * 1000:.0f} ms "
                      f"for an empty page")
            if count == 5000:
                self.row("7d. report: Chromium loads and draws the 5,000-milestone HTML, less an "
                         "empty page", "< 1 s", f"{load[0] * 1000:.0f} ms", load[0] < 1.0,
                         f"{detail}; {getattr(self, 'load_500', '')}")
            else:
                self.load_500 = detail

    def brief_size(self):
        """Bytes of `mission status --brief --json` for a completed 30-milestone mission."""
        home = os.path.join(self.work, "brief")
        ws = os.path.join(home, "workspace")
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(ws)
        env = self.env(home, KESTROM_LR_TEST_MODE="1")

        def output(*args):
            r = subprocess.run([self.lr, *args], env=env, capture_output=True, text=True, check=True)
            return r.stdout

        mission = json.loads(output("mission", "create", "--workspace", ws, "--description",
                                    "Rework the storage layer and add retry handling " * 4,
                                    "--lr-agent-session-id", "lr-brief", "--json"))["data"]["mission_id"]
        lr_dir = os.path.join(ws, ".kestrom", "lr", mission)
        with open(os.path.join(lr_dir, "mission-plan.md"), "w") as f:
            f.write("# Plan\n")
        defs = [{"name": f"Storage step {i + 1:03d} run", "description": f"Step {i + 1}",
                 "complexity": "medium", "verifiers": ["test", "review"]} for i in range(30)]
        with open(os.path.join(lr_dir, "milestones.json"), "w") as f:
            json.dump(defs, f)
        output("mission", "approve-plan", "--mission-id", mission)
        state = os.path.join(home, ".kestrom", "lr", mission)
        # Completed as the life cycle leaves a milestone: both verdicts passed, a summary, sessions.
        for name in os.listdir(os.path.join(state, "milestones")):
            path = os.path.join(state, "milestones", name)
            with open(path) as f:
                m = json.load(f)
            m["state"] = "COMPLETED"
            m["verification"] = {"results": {v: {"passed": True, "last_run": "2026-01-01T00:00:00Z"}
                                             for v in ("test", "review")}}
            m["output_summary"] = "Done: the step is in place and tested. " * 10
            m["sessions"] = [{"phase": p, "session_id": f"sess-{p}", "started_at":
                              "2026-01-01T00:00:00Z", "ended_at": None}
                             for p in ("plan", "IMPLEMENTING", "verify-test", "verify-review",
                                       "SUMMARIZING")]
            with open(path, "w") as f:
                json.dump(m, f, indent=2)
        with open(os.path.join(state, "mission.json")) as f:
            record = json.load(f)
        record["state"] = "COMPLETED"
        record["current_milestone_index"] = 30
        with open(os.path.join(state, "mission.json"), "w") as f:
            json.dump(record, f, indent=2)
        brief = len(output("mission", "status", "--mission-id", mission, "--brief", "--json").encode())
        full = len(output("mission", "status", "--mission-id", mission, "--json").encode())
        self.row("8. brief view: mission status --brief --json, 30 completed milestones",
                 "<= 6 KiB", f"{brief / 1024:.1f} KiB", brief <= 6 * 1024,
                 f"{brief} bytes; mission status --json: {full} bytes")

    def listings(self, home_m5000, ids_m5000, home10000, ids10000, home1, ids1):
        """Listings against the read floor, at 5,000 milestones and at 10,000 missions."""
        mission = ids_m5000["LAST_MISSION"]
        mission_dir = os.path.join(home_m5000, ".kestrom", "lr", mission)
        env = self.env(home_m5000)
        floor = f"{self.floor_tool} mission {mission_dir}"
        for label, args in (("mission status --json", f"mission status --mission-id {mission} --json"),
                            ("milestone list --json", f"milestone list --mission-id {mission} --json")):
            ratio, lr, fl = self.compare(f"{self.lr} {args}", floor, env, runs=30, warmup=3)
            self.row(f"9{'a' if label.startswith('mission') else 'b'}. listing: {label}, "
                     "5,000 milestones / read floor", "<= 3", f"{ratio:.2f}", ratio <= 3,
                     f"{lr * 1e3:.1f} ms vs {fl * 1e3:.1f} ms")
        state10000 = os.path.join(home10000, ".kestrom", "lr")
        env10000 = self.env(home10000)
        ratio, lr, fl = self.compare(f"{self.lr} mission list --json",
                                     f"{self.floor_tool} missions {state10000}", env10000,
                                     runs=20, warmup=2)
        self.row("9c. listing: mission list --json, 10,000 missions / read floor", "<= 3",
                 f"{ratio:.2f}", ratio <= 3, f"{lr * 1e3:.1f} ms vs {fl * 1e3:.1f} ms")

        records = os.path.getsize(os.path.join(mission_dir, "mission.json")) + sum(
            os.path.getsize(os.path.join(mission_dir, "milestones", n))
            for n in os.listdir(os.path.join(mission_dir, "milestones")))
        limit = 2 * records + 8 * MIB
        peaks = [self.peak_rss([self.lr, *args.split()], env)[0]
                 for args in (f"mission status --mission-id {mission} --json",
                              f"milestone list --mission-id {mission} --json")]
        self.row("9d. listing: peak RSS at 5,000 milestones / (2 x records + 8 MiB)", "<= 1",
                 f"{max(peaks) / limit:.2f}", max(peaks) <= limit,
                 f"{max(peaks) / MIB:.1f} MiB, records {records / MIB:.1f} MiB")

        a = f"{self.lr} milestone status --milestone-id {ids10000['LAST_MILESTONE']}"
        b = f"{self.lr} milestone status --milestone-id {ids1['LAST_MILESTONE']}"
        ratio, big, small = self.compare(a, b, env10000, self.env(home1), runs=300, warmup=30)
        self.row("9e. scale: milestone status, 10,000 / 1 mission", "<= 1.5", f"{ratio:.2f}",
                 ratio <= 1.5, f"{big * 1e3:.2f} ms vs {small * 1e3:.2f} ms")
        unknown = f"{self.lr} milestone status --milestone-id mst_20260315_0badf00d"
        ratio, lr, fl = self.compare(unknown, f"{self.floor_tool} milestones {state10000}",
                                     env10000, runs=10, warmup=1, ignore_failure=True)
        self.row("9f. scale: unknown milestone id, 10,000 missions / read floor of every "
                 "milestone file", "<= 2", f"{ratio:.2f}", ratio <= 2,
                 f"{lr * 1e3:.0f} ms vs {fl * 1e3:.0f} ms")

        rate = float(subprocess.run(
            [self.decode_tool, "mission", os.path.join(mission_dir, "mission.json"),
             "0.5" if self.quick else "2"], check=True, capture_output=True, text=True).stdout)
        size = os.path.getsize(os.path.join(mission_dir, "mission.json"))
        self.row("9g. decoding: mission.json of 5,000 milestones, in process", ">= 200 MB/s",
                 f"{rate / 1e6:.0f} MB/s", rate >= 200e6, f"{size / 1e3:.0f} KB record")

        # Without session-index hints the milestone index alone keeps the lookup flat.
        home_flat, ids_flat = self.make_state("state-10000x10-unindexed", 10000, 10,
                                              session_index=False)
        home_one, ids_one = self.make_state("state-1-unindexed", 1, 10, session_index=False)
        a = f"{self.lr} milestone status --milestone-id {ids_flat['LAST_MILESTONE']}"
        b = f"{self.lr} milestone status --milestone-id {ids_one['LAST_MILESTONE']}"
        ratio, big, small = self.compare(a, b, self.env(home_flat), self.env(home_one), runs=300,
                                         warmup=30)
        self.row("9h. scale: milestone status, 10,000 missions x 10 without session index / 1",
                 "<= 1.5", f"{ratio:.2f}", ratio <= 1.5,
                 f"{big * 1e3:.2f} ms vs {small * 1e3:.2f} ms")

    def mcp_overhead(self, home50, ids50):
        """What a tools/call adds to running its command directly: milestone status as a call
        of kestrom-lr mcp, timed from this client writing the request to reading the answer,
        against the command itself run by hyperfine (no shell), rounds alternating."""
        env = self.env(home50)
        milestone = ids50["LAST_MILESTONE"]
        direct = f"{self.lr} milestone status --milestone-id {milestone} --json"
        server = subprocess.Popen([self.lr, "mcp"], env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        next_id = [0]

        def request(method, params):
            next_id[0] += 1
            line = json.dumps({"jsonrpc": "2.0", "id": next_id[0], "method": method,
                               "params": params}, separators=(",", ":"))
            server.stdin.write(line.encode() + b"\n")
            server.stdin.flush()
            answer = json.loads(server.stdout.readline())
            if "error" in answer or answer["result"].get("isError"):
                raise RuntimeError(f"mcp {method} failed: {answer}")
            return answer

        def calls(n):
            times = []
            for _ in range(n):
                t = time.perf_counter()
                request("tools/call", {"name": "milestone_status",
                                       "arguments": {"milestone_id": milestone}})
                times.append(time.perf_counter() - t)
            return statistics.median(times)

        runs, rounds = (30, 1) if self.quick else (300, 3)
        via_mcp, alone = [], []
        try:
            request("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                   "clientInfo": {"name": "bench", "version": "1"}})
            calls(20)
            for k in range(rounds):
                if k % 2 == 0:
                    via_mcp.append(calls(runs))
                alone.append(self.hyperfine([direct], env, runs, 20)[0])
                if k % 2 == 1:
                    via_mcp.append(calls(runs))
        finally:
            server.stdin.close()
            server.wait()
        mcp_s, direct_s = statistics.median(via_mcp), statistics.median(alone)
        overhead = mcp_s - direct_s
        allowed = max(2e-3, 0.5 * direct_s)
        self.row("10. MCP: tools/call overhead over running the command (milestone status)",
                 "< max(2 ms, 0.5 x command)", f"{overhead * 1e3:.2f} ms", overhead < allowed,
                 f"{mcp_s * 1e3:.2f} ms vs {direct_s * 1e3:.2f} ms ({mcp_s / direct_s:.2f}x)")

    # ---- the table -------------------------------------------------------------------------

    def table(self):
        head = ("Figure", "Target", "Measured", "Verdict", "Detail")
        widths = [max(len(str(r[i])) for r in self.rows + [head]) for i in range(5)]
        lines = ["| " + " | ".join(str(c).ljust(w) for c, w in zip(head, widths)) + " |",
                 "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
        for r in self.rows:
            lines.append("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")
        return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", default="", help="comma-separated figure numbers")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    bench = Bench(os.path.abspath(args.build), os.path.abspath(args.work), args.quick)
    only = set(args.only.split(",")) if args.only else None
    want = lambda n: only is None or n in only
    home50, ids50 = bench.make_state("state-50", 50, 10)
    bench.start_service()
    try:
        if want("1"):
            bench.startup(home50)
        if want("2"):
            home_m50, ids_m50 = bench.make_state("state-mission-50", 1, 50)
            bench.reading(home_m50, ids_m50)
        if want("3"):
            home5000, ids5000 = bench.make_state("state-5000", 5000, 10)
            bench.scale(home50, ids50, home5000, ids5000)
        if want("4"):
            bench.relaying(home50)
        if want("5"):
            bench.native_messaging(home50)
        if want("6"):
            bench.memory()
        if want("7"):
            bench.report()
        if want("8"):
            bench.brief_size()
        if want("9"):
            home_m5000, ids_m5000 = bench.make_state("state-mission-5000", 1, 5000)
            home10000, ids10000 = bench.make_state("state-10000x2", 10000, 2)
            home1, ids1 = bench.make_state("state-1", 1, 10)
            bench.listings(home_m5000, ids_m5000, home10000, ids10000, home1, ids1)
        if want("10"):
            bench.mcp_overhead(home50, ids50)
        if want("20"):
            reliability.metadata_output(bench)
        if want("21"):
            reliability.lock_waits(bench)
    finally:
        bench.stop_service()
        shutil.rmtree(bench.hyperfine_dir, ignore_errors=True)
    table = bench.table()
    stamp = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    with open(os.path.join(args.work, "figures.md"), "w") as f:
        f.write(f"Measured {stamp} on {os.cpu_count()} cores"
                f"{' (quick run)' if args.quick else ''}.\n\n{table}\n")
    print(table)
    return 0 if all(r[3] == "PASS" for r in bench.rows) else 1


if __name__ == "__main__":
    sys.exit(main())
