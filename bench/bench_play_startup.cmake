# The play benchmarks run the lab's doubles (tests/support/lab_process.h) and need
# the lumora-lab program built first.
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(${name} PRIVATE LUMORA_LAB_PATH="$<TARGET_FILE:lumora-lab>")
add_dependencies(${name} lumora-lab)
