# Front end: unit tests (Vitest), then page tests in real Chromium (playwright-core, node:test).
set -euo pipefail
cd "${TV_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}/tellvane-frontend"
[ -f dist/windows/index.html ] || npm run --silent build
npx vitest run
node --test --test-concurrency=1 tests/pages/
