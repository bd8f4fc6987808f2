#!/usr/bin/env bash
# Plays the LR Agent through one whole mission, against the task-service simulator instead of
# the desktop app: every kestrom-lr command is printed before it runs, followed by its output and
# by what the simulated desktop app received.
#
# Usage: scripts/demo.sh [BIN_DIR]
#   BIN_DIR           directory holding kestrom-lr, kestrom-manager and kestrom-task-sim
#                     (default: build/release)
# Environment:
#   KESTROM_DEMO_DIR  work in this directory and keep it afterwards (default: a temporary
#                     directory, removed at the end)
set -euo pipefail

started=$SECONDS
bin_dir=${1:-build/release}
die() {
  printf '\ndemo: %s\n' "$*" >&2
  exit 1
}
[ -d "$bin_dir" ] || die "no binaries directory $bin_dir (run make release first)"
bin_dir=$(cd "$bin_dir" && pwd)
LR=$bin_dir/kestrom-lr
MANAGER=$bin_dir/kestrom-manager
SIM=$bin_dir/kestrom-task-sim
for program in "$LR" "$MANAGER" "$SIM"; do
  [ -x "$program" ] || die "missing $program (run make release first)"
done
command -v git >/dev/null || die "git is required"

# ---- A private world: its own HOME (state directory), workspace and simulator -----------------

if [ -n "${KESTROM_DEMO_DIR:-}" ]; then
  root=$KESTROM_DEMO_DIR
  mkdir -p "$root"
  root=$(cd "$root" && pwd)
  keep=1
else
  root=$(mktemp -d "${TMPDIR:-/tmp}/kestrom-demo.XXXXXX")
  keep=0
fi
ws=$root/workspace
mkdir -p "$root/home" "$root/sim" "$ws"

sim_pid=
cleanup() {
  local status=$?
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  if [ "$keep" = 0 ]; then
    rm -rf "$root"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

export HOME=$root/home
# The real path against the simulator: no test mode, no channel, no inherited session variables.
unset KESTROM_LR_TEST_MODE KESTROM_APP_CHANNEL KESTROM_GATEWAY_CONVERSATION_ID \
  KESTROM_SESSION_ID KESTROM_USER_ID KESTROM_CONV_ID
# git sees only the workspace's own configuration.
export GIT_CONFIG_NOSYSTEM=1
unset XDG_CONFIG_HOME GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_AUTHOR_NAME GIT_AUTHOR_EMAIL \
  GIT_COMMITTER_NAME GIT_COMMITTER_EMAIL

lr_session=lr-demo-agent
sim_log=$root/sim/sim.log
shown_sim_lines=0

# ---- Transcript helpers ------------------------------------------------------------------------

section() { printf '\n=== %s\n' "$*"; }
note() { printf -- '--- %s\n' "$*"; }

quote() {
  case $1 in
    '' | *[!A-Za-z0-9_./:=@%+,-]*) printf "'%s'" "${1//\'/\'\\\'\'}" ;;
    *) printf '%s' "$1" ;;
  esac
}

# New lines of the simulator's request log: what the desktop app would have received.
show_sim_log() {
  local total
  total=$(wc -l <"$sim_log" | tr -d ' ')
  if [ "$total" -gt "$shown_sim_lines" ]; then
    sed -n "$((shown_sim_lines + 1)),${total}p" "$sim_log" | sed 's/^kestrom-task-sim: /  [task service] /'
    shown_sim_lines=$total
  fi
}

# Runs one of the programs as the LR Agent would, printing the command, its output and its
# warnings. Stops the demo when the command fails or answers with a refusal envelope. Output is
# kept in $out.
out=
run_program() {
  local name=$1 program=$2 status=0 err
  shift 2
  printf '\n$ %s' "$name"
  for arg in "$@"; do printf ' %s' "$(quote "$arg")"; done
  printf '\n'
  out=$("$program" "$@" 2>"$root/stderr") || status=$?
  err=$(cat "$root/stderr")
  if [ -n "$out" ]; then printf '%s\n' "$out"; fi
  if [ -n "$err" ]; then printf '%s\n' "$err" | sed 's/^/[stderr] /'; fi
  show_sim_log
  if [ "$status" -ne 0 ]; then
    die "$name $1 $2 failed with exit status $status; stopping"
  fi
  if printf '%s\n' "$out" | grep -q '^  "success": false'; then
    die "$name $1 $2 was refused (see the envelope above); stopping"
  fi
}
lr() { run_program kestrom-lr "$LR" "$@"; }

# The first string value of a key in the last JSON output.
json_value() {
  printf '%s\n' "$out" | sed -n "s/^ *\"$1\": \"\([^\"]*\)\".*/\1/p" | head -n 1
}

# The verdict the child reported in its newest message ("RESULT: passed" / "RESULT: failed").
child_verdict() {
  printf '%s\n' "$out" | grep -o 'RESULT: [a-z]*' | head -n 1 | sed 's/RESULT: //'
}

# The LR Agent writes a workspace file with its Write tool; the demo shows what it wrote.
write_file() {
  local path=$1
  cat >"$path"
  printf '\n[LR Agent writes %s]\n' "${path#"$ws"/}"
  sed 's/^/  | /' "$path"
}

# ---- The simulated desktop app -----------------------------------------------------------------

section "Starting the simulated desktop task service"
"$SIM" --discovery-file "$root/sim/task-ipc.json" --lr-agent-session "$lr_session" \
  --model demo-model --fail-first-test 2 >"$root/sim/env" 2>"$sim_log" &
sim_pid=$!
for _ in $(seq 1 100); do
  if grep -q '^export KESTROM_TASK_DISCOVERY_FILE=' "$root/sim/env"; then break; fi
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    cat "$sim_log" >&2
    sim_pid=
    die "the simulator did not start"
  fi
  sleep 0.1
done
grep -q '^export KESTROM_TASK_DISCOVERY_FILE=' "$root/sim/env" || die "the simulator did not get ready"
sed 's/^/  /' "$root/sim/env"
export KESTROM_TASK_DISCOVERY_FILE=$root/sim/task-ipc.json
show_sim_log

section "A fresh project workspace (git repository, nothing committed yet)"
git -c init.defaultBranch=main init -q "$ws"
git -C "$ws" config user.name "LR Agent (demo)"
git -C "$ws" config user.email "lr-agent@demo.invalid"
git -C "$ws" config commit.gpgsign false
printf '# greet\n\nA tiny greeting library.\n' >"$ws/README.md"
printf '%s\n' "$ws"
cd "$ws"

# ---- Planning -------------------------------------------------------------------------------------

section "Mission: create it and write the plan"
lr mission create --description "Build greet, a tiny greeting library with a command-line front end" \
  --lr-agent-session-id "$lr_session" --json
mission_id=$(json_value mission_id)
[ -n "$mission_id" ] || die "no mission_id in the mission create output"
mission_dir=$ws/.kestrom/lr/$mission_id

note "nothing is written yet, so mission next asks for the plan documents"
lr mission next --mission-id "$mission_id"
printf '%s\n' "$out" | grep -q '^Next: write-plan$' || die "mission next did not ask for the plan"

write_file "$mission_dir/mission-plan.md" <<'EOF'
# Mission plan: greet

Build a tiny greeting library in three steps: the core greeting, a command that prints it,
and the documentation. The command builds on the core; the documentation describes both.
EOF

write_file "$mission_dir/milestones.json" <<'EOF'
[
  {
    "name": "Core greeting",
    "description": "Add greet(name), returning \"Hello, <name>!\" and a fallback for an empty name.",
    "acceptance_criteria": ["greet(\"Ada\") returns \"Hello, Ada!\"", "an empty name gives \"Hello, friend!\""],
    "complexity": "low"
  },
  {
    "name": "Command line",
    "description": "Add a greet command that prints the greeting for its argument.",
    "acceptance_criteria": ["greet Ada prints Hello, Ada!"],
    "complexity": "medium",
    "depends_on": [0],
    "verifiers": ["test", "review"]
  },
  {
    "name": "Documentation",
    "description": "Document the library and the command in README.md.",
    "complexity": "low",
    "depends_on": [0, 1],
    "verifiers": ["review"]
  }
]
EOF

# ---- Every further step is the one `mission next` chooses -----------------------------------------

# The last "RESULT: passed" / "RESULT: failed" verdict in the child's latest message, as `mission
# next --json` shows it.
child_verdict() {
  "$LR" mission next --mission-id "$mission_id" --json 2>/dev/null |
    grep -o 'RESULT: [a-z]*' | tail -n 1 | sed 's/RESULT: //'
}

section "Driving the mission: each step is the command \`mission next\` gives"
steps=0
while :; do
  steps=$((steps + 1))
  [ "$steps" -le 200 ] || die "no end after 200 steps"
  lr mission next --mission-id "$mission_id"
  decision=$(printf '%s\n' "$out" | sed -n 's/^Next: //p')
  # The command, shell-quoted by kestrom-lr itself, without the program name.
  command_line=$(printf '%s\n' "$out" | sed -n 's/^  kestrom-lr //p')
  case $decision in
    done | failed) break ;;
    run)
      eval "lr $command_line"
      ;;
    record)
      verdict=$(child_verdict)
      [ -n "$verdict" ] || die "the child reported no verdict"
      note "the child's message ends with RESULT: $verdict; the LR Agent records it"
      eval "lr ${command_line//"'<passed|failed>'"/$verdict}"
      ;;
    wait)
      note "the child is still working; asking again shortly"
      sleep 1
      ;;
    *) die "mission next answered $decision; stopping" ;;
  esac
done

# ---- Completion -----------------------------------------------------------------------------------

section "Mission: the brief view"
lr mission status --mission-id "$mission_id" --brief
printf '%s\n' "$out" | grep -q "^$mission_id COMPLETED " || die "the mission is not COMPLETED"
milestone_count=$(printf '%s\n' "$out" | grep -c '^M[0-9]' || true)

section "kestrom-manager forwards any other task-CLI command to the desktop app"
run_program kestrom-manager "$MANAGER" task list

section "git log --oneline"
git -C "$ws" log --oneline
note "the M2 commit: the child's work, and the harvested summary as the message body"
git -C "$ws" show --stat --format='%s%n%n%b' HEAD~1

section "Workspace documents (.kestrom/lr)"
(cd "$ws" && find .kestrom/lr -print | LC_ALL=C sort)

section "Event log"
lr mission events --mission-id "$mission_id"

section "Stopping the simulator"
kill -TERM "$sim_pid"
wait "$sim_pid" || die "the simulator did not stop cleanly"
sim_pid=
show_sim_log

# The report lives in the workspace; a temporary demo directory is removed at the end, so the
# report is then written beside the binaries instead.
section "Mission report, for people"
if [ "$keep" = 1 ]; then
  lr mission report --mission-id "$mission_id"
else
  lr mission report --mission-id "$mission_id" --output "$bin_dir/demo-report.html"
fi
report_path=$out

commits=$(git -C "$ws" rev-list --count HEAD)
printf '\nMission %s COMPLETED: %d milestones, %d commits, %d steps chosen by mission next, %ds.\n' \
  "$mission_id" "$milestone_count" "$commits" "$steps" "$((SECONDS - started))"
if [ "$keep" = 1 ]; then printf 'Everything is kept in %s\n' "$root"; fi
printf 'Report: %s\n' "$report_path"
