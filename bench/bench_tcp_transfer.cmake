# The TCP baseline shares the probe's filler, hash and answer format.
target_link_libraries(bench_tcp_transfer PRIVATE lumora_probe_payload)
