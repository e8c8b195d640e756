# Front end: unit tests (Vitest), then page tests in real Chromium (playwright-core, node:test).
# Page tests that drive real media (the sidecar rig, the audio server, the voice stand-ins) run
# one at a time after the others, which run side by side ($TV_PAGE_JOBS files at once).
set -euo pipefail
cd "${TV_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}/tellvane-frontend"
[ -f dist/windows/index.html ] || npm run --silent build
npx vitest run
alone=() together=()
for f in tests/pages/*.test.mjs; do
  if grep -qE 'from "\./(sfuBridge|audioServer|voice[A-Za-z]*Support)\.mjs"' "$f"; then alone+=("$f"); else together+=("$f"); fi
done
status=0
node --test --test-concurrency="${TV_PAGE_JOBS:-4}" "${together[@]}" || status=1
node --test --test-concurrency=1 "${alone[@]}" || status=1
exit $status
