# Every fuzz target over its seed corpus, then 15 s of fuzzing each (scripts/fuzz).
source "$TV_ROOT/scripts/test.d/prebuild.inc"
prebuild_wait
exec bash "$TV_ROOT/scripts/fuzz" "${TV_FUZZ_SECONDS:-15}"
