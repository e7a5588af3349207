# Deployment settings, compiled into the library. A real deployment sets them
# at configure time (-DLUMORA_TRACKER_SERVICE=...); the defaults point at the
# loopback services of the lab so that the demo works out of the box.
set(LUMORA_TRACKER_SERVICE "http://127.0.0.1:17501" CACHE STRING "Base URL of the tracker service")
set(LUMORA_HTTP_DNS "http://127.0.0.1:17502" CACHE STRING "Base URL of the HTTP-DNS service")
set(LUMORA_SEED_TRACKER "http://127.0.0.1:8991" CACHE STRING "Base URL of the seed tracker")
set(LUMORA_MONA_PROBE_DOMAIN "probe.lumora.test" CACHE STRING "Probe domain of the rendezvous-server query")
set(LUMORA_REPORT_BASE "http://127.0.0.1:17503" CACHE STRING "Base URL of the report endpoints")
set(LUMORA_DOMAIN "live.lumora.test" CACHE STRING "Default domain_list entry (stream origin host)")
set(LUMORA_RENDEZVOUS_ADDRESS "127.0.0.1" CACHE STRING "Built-in rendezvous server address")
set(LUMORA_REWRITE_HOST_PATTERN "" CACHE STRING "URLs containing this text are rewritten (empty: every http URL)")
set(LUMORA_SWF_HOST "127.0.0.1" CACHE STRING "Host part of the swfUrl and pageUrl of the peer dialogue")
set(LUMORA_LOG_MASK "0" CACHE STRING "Log levels written: 1 DEBUG, 2 STATE, 4 ERROR, 8 DEBUG1")
set(LUMORA_RTMFP_DEFAULT_KEY "41646f62652053797374656d73203032" CACHE STRING
  "Default RTMFP session key as 32 hex digits (the one RFC 7425 publishes)")
# Limits on RHello, the handshake answer that goes out to any address an IHello
# claims: per destination host and for all destinations together, as a rate
# (per second, 0 = no limit) and a burst.
set(LUMORA_RTMFP_RHELLO_HOST_RATE "10" CACHE STRING "RHellos per second to one host (0: no limit)")
set(LUMORA_RTMFP_RHELLO_HOST_BURST "20" CACHE STRING "RHellos sent at once to one host")
set(LUMORA_RTMFP_RHELLO_TOTAL_RATE "200" CACHE STRING "RHellos per second to all hosts (0: no limit)")
set(LUMORA_RTMFP_RHELLO_TOTAL_BURST "400" CACHE STRING "RHellos sent at once to all hosts")
foreach(name HOST_RATE HOST_BURST TOTAL_RATE TOTAL_BURST)
  if(NOT LUMORA_RTMFP_RHELLO_${name} MATCHES "^[0-9]+$" OR LUMORA_RTMFP_RHELLO_${name} GREATER 1000000)
    message(FATAL_ERROR "LUMORA_RTMFP_RHELLO_${name} must be a whole number from 0 to 1000000")
  endif()
endforeach()
# Resource bounds of the local server: player connections open at once,
# plays alive at once, and the output one player may have waiting (in bytes
# and in seconds of stream).
set(LUMORA_MAX_PLAYER_CONNECTIONS "256" CACHE STRING "Player connections open at once; further ones are closed")
set(LUMORA_MAX_PLAYS "64" CACHE STRING "Plays alive at once; further players are closed")
set(LUMORA_PLAYER_BACKLOG_BYTES "8388608" CACHE STRING "Output bytes one player may have waiting")
set(LUMORA_PLAYER_BACKLOG_SECONDS "10" CACHE STRING "Seconds of stream one player may have waiting")
foreach(name MAX_PLAYER_CONNECTIONS MAX_PLAYS PLAYER_BACKLOG_BYTES PLAYER_BACKLOG_SECONDS)
  if(NOT LUMORA_${name} MATCHES "^[0-9]+$" OR LUMORA_${name} LESS 1 OR LUMORA_${name} GREATER 1000000000)
    message(FATAL_ERROR "LUMORA_${name} must be a whole number from 1 to 1000000000")
  endif()
endforeach()

# Peer records one play keeps from the seed tracker: an answer adds what fits,
# and the peer status sent back lists at most as many.
set(LUMORA_MAX_PEER_RECORDS "256" CACHE STRING "Peer records one play keeps (1 to 65536)")
if(NOT LUMORA_MAX_PEER_RECORDS MATCHES "^[0-9]+$" OR LUMORA_MAX_PEER_RECORDS LESS 1
   OR LUMORA_MAX_PEER_RECORDS GREATER 65536)
  message(FATAL_ERROR "LUMORA_MAX_PEER_RECORDS must be a whole number from 1 to 65536")
endif()

# The P2P phase's last resort: a chunk the peers cannot bring in time is
# fetched from the edge.
option(LUMORA_P2P_EDGE_RESCUE "Fetch a chunk from the edge when the peers cannot bring it in time" ON)
if(LUMORA_P2P_EDGE_RESCUE)
  set(LUMORA_P2P_EDGE_RESCUE_VALUE true)
else()
  set(LUMORA_P2P_EDGE_RESCUE_VALUE false)
endif()

# A chunk rebuilt from peers is checked against one symbol beyond K before
# the play takes it; the peers are asked for that symbol.
option(LUMORA_P2P_VERIFY_CHUNKS "Check every chunk rebuilt from peers against a surplus symbol" ON)
if(LUMORA_P2P_VERIFY_CHUNKS)
  set(LUMORA_P2P_VERIFY_CHUNKS_VALUE true)
else()
  set(LUMORA_P2P_VERIFY_CHUNKS_VALUE false)
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/settings_defaults.h.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/lumora_settings_defaults.h @ONLY)
