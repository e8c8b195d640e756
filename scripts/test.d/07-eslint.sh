# ESLint over the front end and e2e/ (typescript-eslint, type-aware on the application sources;
# the React hooks rules), configured in tellvane-frontend/eslint.config.js.
cd "$TV_ROOT"
exec tellvane-frontend/node_modules/.bin/eslint --max-warnings 0 -c tellvane-frontend/eslint.config.js tellvane-frontend e2e
