# Formatting: every C++ and front-end source as scripts/format leaves it.
exec bash "$TV_ROOT/scripts/format" --check
