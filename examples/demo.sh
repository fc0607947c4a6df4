#!/usr/bin/env bash
# Trace the example application with `quor run`, print its call tree and its statistics, and write
# the offline HTML viewer and a Chrome trace-event export of it.
set -euo pipefail
venv=${1:-.venv}
root=$(cd "$(dirname "$0")/.." && pwd)
quor="$root/$venv/bin/quor"
db="$root/.quor/demo.sqlite"
cd "$root/examples/demo_app"
"$quor" run --db "$db" main.py
"$quor" traces show --db "$db"
"$quor" traces stats --db "$db" --top 5
"$quor" traces view --db "$db" -o "$root/.quor/demo-trace.html"
"$quor" traces export --db "$db" --format chrome -o "$root/.quor/demo-trace.json"
echo "Open .quor/demo-trace.html in a browser (it needs no network); .quor/demo-trace.json opens in Perfetto or chrome://tracing."
