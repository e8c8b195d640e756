# The front end's service addresses and keys that a build may set (TV_<NAME> in the host's
# CMake settings, VITE_TV_<NAME> in the front end's build). Empty: the built-in value.
set(TV_SERVICE_SETTING_NAMES
  API_BASE_STABLE WEB_BASE_STABLE API_BASE_BETA WEB_BASE_BETA
  IPV6_PROBE_URL REPORT_ENDPOINT
  TURNSTILE_SCRIPT_URL TURNSTILE_KEY_REPORT TURNSTILE_KEY_GUEST)
