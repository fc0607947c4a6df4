#!/usr/bin/env bash
# Trace the example application and show what was recorded.
set -euo pipefail
venv=${1:-.venv}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/examples/demo_app"
"$root/$venv/bin/python" -c "
import runpy, sys
import quor
sys.argv = ['main.py']
with quor.Profiler(db_path='$root/.quor/demo.sqlite', source='demo') as profiler:
    runpy.run_path('main.py', run_name='__main__')
print('trace', profiler.trace_id, 'saved to $root/.quor/demo.sqlite')
"
