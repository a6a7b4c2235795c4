#!/usr/bin/env python3
"""Runs the libFuzzer targets of tests/fuzz.

  fuzz.py replay TARGET CORPUS          every input of the corpus once (a ctest test)
  fuzz.py run TARGET CORPUS --seconds N fuzz from the corpus for N seconds (a ctest test);
                                        new inputs go to a temporary directory
  fuzz.py long [--build DIR] [--time S] [--runs N] [--jobs J] [NAME ...]
                                        the long run: each named target (all by default,
                                        as tests/fuzz/targets.txt of the build lists them)
                                        until S seconds or N executions, J at a time;
                                        restarted after each crash until the budget is
                                        spent; the table of executions, coverage and
                                        crashes goes to stdout and DIR/fuzz/results.md

A long run keeps its corpus and crash inputs in DIR/fuzz/<name>/ (corpus/, crashes/,
logs), so a second run goes on from where the first stopped. Standard library only.
"""

import argparse
import base64
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

# Limits of one input: a parser that needs more is a finding too.
COMMON = ["-timeout=25", "-rss_limit_mb=2048", "-malloc_limit_mb=1024", "-print_final_stats=1"]
CI_SEED = 1

STAT = re.compile(r"^stat::(\w+):\s+(\d+)", re.M)
COVERAGE = re.compile(r"#\d+\s+(?:INITED|DONE|pulse|NEW|REDUCE)\s+cov: (\d+) ft: (\d+)")


def corpus_files(corpus):
    files = sorted(os.path.join(corpus, f) for f in os.listdir(corpus))
    return [f for f in files if os.path.isfile(f)]


def show_crash(directory):
    """Prints each crash input in the directory, so that a CI log is enough to reproduce it."""
    for name in sorted(os.listdir(directory)):
        if name.startswith(("crash-", "leak-", "timeout-", "oom-", "slow-unit-")):
            data = open(os.path.join(directory, name), "rb").read()
            print(f"[fuzz] input {name} ({len(data)} bytes), base64:")
            print(base64.b64encode(data).decode())


def replay(args):
    files = corpus_files(args.corpus)
    if not files:
        print(f"[fuzz] {args.corpus} holds no input")
        return 1
    r = subprocess.run([args.target] + COMMON + files)
    print(f"[fuzz] replayed {len(files)} inputs: exit {r.returncode}")
    return r.returncode


def run(args):
    work = tempfile.mkdtemp(prefix="korvane-fuzz-")
    fresh = os.path.join(work, "corpus")
    os.mkdir(fresh)
    cmd = [args.target] + COMMON + [f"-max_total_time={args.seconds}", f"-seed={args.seed}",
                                    f"-artifact_prefix={work}/", fresh, args.corpus]
    r = subprocess.run(cmd)
    if r.returncode != 0:
        show_crash(work)
        print(f"[fuzz] failed (exit {r.returncode}); work directory kept: {work}")
        return r.returncode
    shutil.rmtree(work)
    return 0


def read_manifest(build):
    path = os.path.join(build, "tests", "fuzz", "targets.txt")
    targets = {}
    for line in open(path):
        if line.strip():
            name, binary, corpus = line.split()
            targets[name] = (binary, corpus)
    return targets


def coverage_of(binary, corpora):
    """cov and ft of the corpora, as the target reports them after loading them all."""
    r = subprocess.run([binary, "-runs=0"] + COMMON + corpora, capture_output=True, text=True)
    found = COVERAGE.findall(r.stderr)
    return (int(found[-1][0]), int(found[-1][1])) if found else (0, 0)


def long_run(name, binary, corpus, work, seconds, runs):
    own = os.path.join(work, "corpus")
    crashes = os.path.join(work, "crashes")
    os.makedirs(own, exist_ok=True)
    os.makedirs(crashes, exist_ok=True)
    executions, spent, restarts, found = 0, 0.0, 0, []
    while spent < seconds and executions < runs:
        log = os.path.join(work, f"log-{int(time.time())}-{restarts}.txt")
        cmd = [binary] + COMMON + [f"-max_total_time={max(1, int(seconds - spent))}",
                                   f"-runs={runs - executions}", f"-artifact_prefix={crashes}/", own, corpus]
        start = time.monotonic()
        with open(log, "w") as out:
            r = subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT)
        spent += time.monotonic() - start
        text = open(log, errors="replace").read()
        stats = dict((k, int(v)) for k, v in STAT.findall(text))
        executions += stats.get("number_of_executed_units", 0)
        if r.returncode == 0:
            break
        before = set(found)
        found = sorted(f for f in os.listdir(crashes))
        restarts += 1
        if set(found) == before:
            break  # the target fails without a new input: nothing more to learn here
    cov, ft = coverage_of(binary, [own, corpus])
    return {"name": name, "executions": executions, "seconds": int(spent), "cov": cov, "ft": ft,
            "corpus": len(corpus_files(own)) + len(corpus_files(corpus)), "crashes": found, "work": work}


def long_command(args):
    targets = read_manifest(args.build)
    names = args.names or sorted(targets)
    unknown = [n for n in names if n not in targets]
    if unknown:
        print(f"[fuzz] unknown targets: {' '.join(unknown)}; known: {' '.join(sorted(targets))}")
        return 2
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(long_run, n, targets[n][0], targets[n][1], os.path.join(args.build, "fuzz", n),
                               args.time, args.runs) for n in names]
        for f in concurrent.futures.as_completed(futures):
            r = f.result()
            print(f"[fuzz] {r['name']}: {r['executions']} executions in {r['seconds']} s, cov {r['cov']}, "
                  f"ft {r['ft']}, {len(r['crashes'])} crash inputs", flush=True)
            results.append(r)
    results.sort(key=lambda r: r["name"])
    lines = ["| target | executions | time (s) | cov | ft | corpus | crash inputs |",
             "|---|---|---|---|---|---|---|"]
    for r in results:
        crashes = ", ".join(os.path.join(r["work"], "crashes", c) for c in r["crashes"]) or "none"
        lines.append(f"| {r['name']} | {r['executions']} | {r['seconds']} | {r['cov']} | {r['ft']} | "
                     f"{r['corpus']} | {crashes} |")
    table = "\n".join(lines) + "\n"
    print(table)
    with open(os.path.join(args.build, "fuzz", "results.md"), "a") as out:
        out.write(f"\n## {time.strftime('%Y-%m-%d %H:%M:%S')}: --time {args.time} --runs {args.runs}\n\n{table}")
    return 1 if any(r["crashes"] for r in results) else 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    r = sub.add_parser("replay")
    r.add_argument("target")
    r.add_argument("corpus")
    r = sub.add_parser("run")
    r.add_argument("target")
    r.add_argument("corpus")
    r.add_argument("--seconds", type=int, default=4)
    r.add_argument("--seed", type=int, default=CI_SEED)
    r = sub.add_parser("long")
    r.add_argument("--build", default="build")
    r.add_argument("--time", type=int, default=3600, help="seconds per target (default 3600)")
    r.add_argument("--runs", type=int, default=10_000_000, help="executions per target (default 10 million)")
    r.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2),
                   help="targets at a time (default: half the processors)")
    r.add_argument("names", nargs="*")
    args = p.parse_args()
    return {"replay": replay, "run": run, "long": long_command}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
