"""Reliability figures of bench/run: output of a huge metadata map, and lock waits under many agents.

Used by figures.py (figures 20 and 21, numbered apart from the performance figures); each function adds its rows to the Bench given.
"""

import json
import os
import shutil
import statistics
import subprocess
import threading
import time

METADATA_KEYS = 100_000
AGENTS = 64
DRAFT_MILESTONES = 300
AGENT_SECONDS = 45


def _write_metadata_state(home, workspace, keys):
    """A mission with one PENDING milestone whose metadata map has `keys` keys."""
    mission_id = "mis_20260101_0000aaaa"
    milestone_id = "mst_20260101_0000bbbb"
    base = os.path.join(home, ".kestrom", "lr", mission_id)
    os.makedirs(os.path.join(base, "milestones"), exist_ok=True)
    os.makedirs(workspace, exist_ok=True)
    stamp = "2026-01-01T00:00:00Z"
    mission = {"mission_id": mission_id, "workspace": workspace, "description": "d",
               "state": "EXECUTING", "plan": None, "current_milestone_index": 0,
               "created_at": stamp, "updated_at": stamp, "timeout_seconds": 86400,
               "metadata": {"lr_agent_session_id": "lr"}}
    milestone = {"milestone_id": milestone_id, "mission_id": mission_id, "index": 0, "name": "n",
                 "description": "d", "state": "PENDING", "critical": False, "complexity": "low",
                 "max_fix_attempts": 3, "plan": None, "verification": {"results": {}},
                 "output_summary": None, "fix_attempts": 0, "verify_round": 0, "sessions": None,
                 "created_at": stamp, "updated_at": stamp,
                 "metadata": {f"k{i:06d}": i for i in range(keys)}}
    with open(os.path.join(base, "mission.json"), "w") as f:
        json.dump(mission, f)
    path = os.path.join(base, "milestones", milestone_id + ".json")
    with open(path, "w") as f:
        json.dump(milestone, f)
    return milestone_id, path


def metadata_output(bench):
    """Figure 20: commands that print or save a milestone with 100,000 metadata keys."""
    root = os.path.join(bench.work, "metadata-100k")
    shutil.rmtree(root, ignore_errors=True)
    home, workspace = os.path.join(root, "home"), os.path.join(root, "ws")
    milestone_id, record = _write_metadata_state(home, workspace, METADATA_KEYS)
    with open(record) as f:
        pristine = f.read()
    env = bench.env(home, KESTROM_LR_TEST_MODE="1")
    runs = 3 if bench.quick else 5
    worst = 0.0
    details = []
    for label, argv in (("status", ["milestone", "status", "--milestone-id", milestone_id]),
                        ("status --json",
                         ["milestone", "status", "--milestone-id", milestone_id, "--json"]),
                        ("transition", ["milestone", "transition", "--milestone-id", milestone_id,
                                        "--to", "PLANNING"])):
        times = []
        for _ in range(runs):
            with open(record, "w") as f:  # every transition starts from PENDING
                f.write(pristine)
            start = time.monotonic()
            subprocess.run([bench.lr, *argv], env=env, cwd=workspace, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            times.append(time.monotonic() - start)
        median = statistics.median(times)
        worst = max(worst, median)
        details.append(f"{label} {median:.2f} s")
    bench.row("20. scale: 100,000 metadata keys (milestone status / transition)", "< 1 s",
              f"{worst:.2f} s", worst < 1.0, "; ".join(details))


def lock_waits(bench):
    """Figure 21: 64 agents adding and removing milestones of a 300-milestone draft."""
    root = os.path.join(bench.work, "agents-64")
    shutil.rmtree(root, ignore_errors=True)
    home, workspace = os.path.join(root, "home"), os.path.join(root, "ws")
    os.makedirs(workspace)
    env = bench.env(home)
    env.pop("KESTROM_LR_LOCK_TIMEOUT_MS", None)

    def lr(*args):
        return subprocess.run([bench.lr, *args], env=env, cwd=workspace, capture_output=True,
                              text=True)

    created = lr("mission", "create", "--description", "bench", "--lr-agent-session-id", "lr",
                 "--no-gitignore", "--json")
    mission_id = json.loads(created.stdout)["data"]["mission_id"]
    description = os.path.join(root, "description.md")
    with open(description, "w") as f:
        f.write("Do one part of the work.\n")
    add = ["mission", "add-milestone", "--mission-id", mission_id, "--name", "Part",
           "--description-file", description, "--complexity", "low"]
    count = DRAFT_MILESTONES // 10 if bench.quick else DRAFT_MILESTONES
    for _ in range(count):
        if lr(*add).returncode != 0:
            raise RuntimeError("bench: could not build the draft")

    seconds = 5 if bench.quick else AGENT_SECONDS
    agents = 8 if bench.quick else AGENTS
    lock = threading.Lock()
    waits, timeouts, failures = [], [], []
    stop_at = time.monotonic() + seconds

    def agent():
        remove = ["mission", "remove-milestone", "--mission-id", mission_id, "--index", "0"]
        while time.monotonic() < stop_at:
            for argv in (add, remove):
                start = time.monotonic()
                r = lr(*argv)
                took = time.monotonic() - start
                with lock:
                    waits.append(took)
                    if "timed out after" in r.stderr:
                        timeouts.append(took)
                    elif r.returncode != 0:
                        failures.append(r.stderr.strip().splitlines()[-1:])

    threads = [threading.Thread(target=agent) for _ in range(agents)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    longest = max(waits) if waits else 0.0
    ok = not timeouts and not failures and longest <= 10.0
    detail = (f"{agents} agents, {count}-milestone draft, {seconds} s: {len(waits)} commands, "
              f"{len(timeouts)} timed out, {len(failures)} failed, median "
              f"{statistics.median(waits) if waits else 0:.2f} s, longest {longest:.2f} s")
    bench.row("21. locks: 64 agents editing one draft", "no timeout, no wait > 10 s",
              f"{len(timeouts)} timeouts, {longest:.1f} s", ok, detail)
