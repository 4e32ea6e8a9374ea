#!/usr/bin/env python3
"""pairs.py NAME ROUNDS [--prepare CMD]... [--target X] [--labels A,B,C] [--ignore-failure] -- CMD_A -- CMD_B [...]

Times CMD_A against its peers side by side: one warm-up round, then ROUNDS rounds, each round running every command
once in order (A B [C], A B [C], ...) through hyperfine (no shell; wrap a pipeline in sh -c '...'). A --prepare
command, given once per command or once for all, runs before each timed run and is not timed. Prints the median of
each side, the median of the per-round ratios A/B (and A/C) and the median processor time (user + system) of each
side, and appends the figures as one JSON line to
$BENCH_RESULTS when that is set. With two peers the target applies to the faster one (the lower median)."""
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile


def main():
    args = sys.argv[1:]
    name, rounds = args[0], int(args[1])
    args = args[2:]
    prepares, target, labels, extra = [], None, None, []
    while args and args[0] != "--":
        if args[0] == "--ignore-failure":
            extra.append("-i")
            args = args[1:]
            continue
        if args[0] == "--prepare":
            prepares.append(args[1])
        elif args[0] == "--labels":
            labels = args[1].split(",")
        elif args[0] == "--target":
            target = float(args[1])
        else:
            sys.exit(f"pairs.py: unknown option {args[0]}")
        args = args[2:]
    commands, current = [], None
    for a in args:
        if a == "--":
            current = []
            commands.append(current)
        else:
            current.append(a)
    commands = [shlex.join(c) if len(c) > 1 else c[0] for c in commands]
    if len(commands) < 2:
        sys.exit("pairs.py: want at least two commands")

    times = [[] for _ in commands]
    cpu = [[] for _ in commands]  # user + system seconds: less sensitive to a busy machine than wall time
    with tempfile.NamedTemporaryFile(suffix=".json") as export:
        for r in range(rounds + 1):
            cmd = ["hyperfine", "-N", "--runs", "1", "--style", "none", "--export-json", export.name] + extra
            for p in prepares:
                cmd += ["--prepare", p]
            cmd += commands
            done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            if done.returncode != 0:
                sys.exit(f"pairs.py: {name}: hyperfine failed:\n{done.stderr}")
            if r == 0:
                continue  # warm-up
            results = json.load(open(export.name))["results"]
            for i, res in enumerate(results):
                times[i].append(res["times"][0])
                cpu[i].append(res["user"] + res["system"])

    medians = [statistics.median(t) for t in times]
    ratios = [statistics.median(a / b for a, b in zip(times[0], t)) for t in times[1:]]
    faster = min(range(1, len(commands)), key=lambda i: medians[i])
    ratio = ratios[faster - 1]
    cpu_medians = [statistics.median(c) for c in cpu]
    if not labels:
        labels = ["ours"] + [shlex.split(c)[0] if shlex.split(c)[0] != "sh" else shlex.split(c)[2].split()[0] for c in commands[1:]]
    line = f"{name}: {labels[0]} {medians[0]:.3f} s"
    for i in range(1, len(commands)):
        line += f" | {labels[i]} {medians[i]:.3f} s, ratio {ratios[i - 1]:.2f}"
    line += " | processor time " + ", ".join(f"{labels[i]} {cpu_medians[i]:.3f} s" for i in range(len(commands)))
    if target is not None:
        line += f" | target <= {target:.2f} vs the faster peer: {'met' if ratio <= target else 'MISSED'}"
    print(line, flush=True)
    record = {"name": name, "labels": labels, "rounds": rounds, "commands": commands, "times": times, "cpu": cpu, "medians": medians, "cpu_medians": cpu_medians,
              "ratios": ratios, "ratio": ratio, "target": target}
    if os.environ.get("BENCH_RESULTS"):
        with open(os.environ["BENCH_RESULTS"], "a") as f:
            f.write(json.dumps(record) + "\n")


main()
