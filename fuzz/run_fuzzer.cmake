# Runs one fuzzer for a bounded time over a copy of its seed corpus, so that
# the checked-in seeds are never changed; crash inputs land in WORK/artifacts.
#   cmake -DFUZZER=<exe> -DCORPUS=<seeds> -DWORK=<folder> -DSECONDS=<n> [-DDICT=<file>] -P run_fuzzer.cmake
foreach(required FUZZER CORPUS WORK SECONDS)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "run_fuzzer.cmake: ${required} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
file(GLOB seeds ${CORPUS}/*)
if(seeds)
  file(COPY ${seeds} DESTINATION ${WORK}/corpus)
endif()

set(options -max_total_time=${SECONDS} -rss_limit_mb=2048 -timeout=10 -print_final_stats=1
            -artifact_prefix=${WORK}/artifacts/)
if(DICT)
  list(APPEND options -dict=${DICT})
endif()
execute_process(COMMAND ${FUZZER} ${options} ${WORK}/corpus RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(GLOB artifacts ${WORK}/artifacts/*)
  message(FATAL_ERROR "${FUZZER} failed (${status}); inputs: ${artifacts}")
endif()
