# Runs one libFuzzer target for a fixed time, as a test of the fuzz build:
#   cmake -DFUZZER=... -DCORPUS=... -DREGRESSIONS=... -DSECONDS=...
#         -DWORK=... -DFINDINGS=... [-DDICT=...] -P runFuzzer.cmake
# The fuzzer starts from a working copy of the committed seeds and past
# findings, so what it adds never lands in the source tree; the copy goes
# afterwards. READERD_FUZZ_SECONDS in the environment overrides SECONDS.
# The test fails on any crash, leak, time-out or broken check; the input that
# caused it stays in FINDINGS, ready to become a regression case.
if(DEFINED ENV{READERD_FUZZ_SECONDS} AND NOT "$ENV{READERD_FUZZ_SECONDS}" STREQUAL "")
  set(SECONDS $ENV{READERD_FUZZ_SECONDS})
endif()
if(NOT SECONDS MATCHES "^[0-9]+$" OR SECONDS EQUAL 0)
  message(FATAL_ERROR "fuzz time must be a whole number of seconds above 0, not '${SECONDS}'")
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus ${FINDINGS})
file(GLOB seeds LIST_DIRECTORIES false ${CORPUS}/*)
file(GLOB findings LIST_DIRECTORIES false ${REGRESSIONS}/*)
if(NOT seeds)
  message(FATAL_ERROR "no seeds in ${CORPUS}")
endif()
foreach(file IN LISTS seeds)
  get_filename_component(base ${file} NAME)
  file(COPY_FILE ${file} ${WORK}/corpus/seed-${base})
endforeach()
foreach(file IN LISTS findings)
  get_filename_component(base ${file} NAME)
  file(COPY_FILE ${file} ${WORK}/corpus/regression-${base})
endforeach()

# The target's scratch folder goes below one folder of this run, which is
# removed also when a crash kept the target from cleaning up: under $TMPDIR
# when set, else on /dev/shm, a tmpfs that keeps the settings writes (each
# with its fsyncs) cheap.
get_filename_component(name ${WORK} NAME)
string(RANDOM LENGTH 8 tag)
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(scratch $ENV{TMPDIR}/readerdFuzz.${name}.${tag})
elseif(IS_DIRECTORY /dev/shm)
  set(scratch /dev/shm/readerdFuzz.${name}.${tag})
else()
  set(scratch ${WORK}/tmp)
endif()
file(MAKE_DIRECTORY ${scratch})
set(ENV{TMPDIR} ${scratch})

# -timeout: one input taking longer is a finding. The watchdog covers a
# fuzzer that hangs outside any input.
math(EXPR watchdog "${SECONDS} + 120")
set(options -max_total_time=${SECONDS} -timeout=5 -rss_limit_mb=2048 -print_final_stats=1
            -artifact_prefix=${FINDINGS}/)
if(DICT)
  list(APPEND options -dict=${DICT})
endif()
execute_process(
  COMMAND ${FUZZER} ${options} ${WORK}/corpus
  RESULT_VARIABLE result
  TIMEOUT ${watchdog})

file(REMOVE_RECURSE ${scratch} ${WORK})
if(NOT result EQUAL 0)
  file(GLOB found ${FINDINGS}/*)
  message(FATAL_ERROR "fuzzer failed (${result}); inputs kept: ${found}")
endif()
