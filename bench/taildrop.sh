#!/usr/bin/env bash
# The file road of parcelbay against plain baselines on the same file system:
# receiving 1 GiB (against dd with fsync), receiving 1,000 files of 4 KiB
# (against a loop doing the same durable steps, and for the record against that
# loop plus the daemon's read and delete and the probe), downloading 1 GiB through a
# ticket (against nginx with sendfile), sending 1 GiB through POST /send
# (against curl putting it straight into the LocalAPI), and 2,000 browsers
# waiting on /changes woken by one arrival. Each pair alternates; ROUNDS sets
# how often. Bounded: every step stops by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps --bench >/dev/null
bash scripts/build >/dev/null
exec python3 bench/taildrop.py "$@"
