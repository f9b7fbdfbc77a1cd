# The desktop window: spawn-to-first-paint time and memory (PSS of the UI,
# web and network processes) under Xvfb. The measuring is done by
# scripts/bench-window; this puts a runner for this build's program beside
# the other benchmark programs, so scripts/bench runs it too. Not a test.
if(TARGET talvox)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bench_shell_window
    CONTENT "#!/bin/sh\nexec '${PROJECT_SOURCE_DIR}/scripts/bench-window' '$<TARGET_FILE:talvox>'\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
