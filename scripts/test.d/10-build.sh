# Front end bundle, then host and sidecar with their tests.
exec bash "$TV_ROOT/scripts/build"
