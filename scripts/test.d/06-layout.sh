# Host layout: files in subsystem folders, includes naming the folder, no include upward past the
# layer order, Linux known only to platform/ (scripts/check-layout lists every violation).
exec python3 "$TV_ROOT/scripts/check-layout"
