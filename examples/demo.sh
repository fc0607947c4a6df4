#!/usr/bin/env bash
# Trace the example application with `quor run`, print its call tree and export it for Perfetto.
set -euo pipefail
venv=${1:-.venv}
root=$(cd "$(dirname "$0")/.." && pwd)
quor="$root/$venv/bin/quor"
db="$root/.quor/demo.sqlite"
cd "$root/examples/demo_app"
"$quor" run --db "$db" main.py
"$quor" traces show --db "$db"
"$quor" traces export --db "$db" --format chrome -o "$root/.quor/demo-trace.json"
echo "Open .quor/demo-trace.json in https://ui.perfetto.dev or chrome://tracing to see the timeline."
