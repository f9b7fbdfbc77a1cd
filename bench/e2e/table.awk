# Prints the tables of one benchmark run from the files of analyze.awk,
# summarize.awk and the run script:
#   STATS   "key n p50 p95 p99 max mean" (ns; frames for queue_depth)
#   COUNTS  "counter member value"
#   CPU     "member cpu_percent_of_one_core"
#   ENGINE  "member network_p50_ms total_p50_ms" from each member's own report
# Variables (-v): MEMBERS (count), HEADLINE (first line).

function ms(x) { return sprintf("%.3f", x / 1e6) }
function stat(key, field) { return (key in sn) ? s[key, field] : "" }
function cell(key, field) { return (key in sn) ? ms(s[key, field]) : "-" }
function count(what, m) { return ((what, m) in c) ? c[what, m] : 0 }

FILENAME == STATS {
  sn[$1] = $2
  s[$1, "p50"] = $3; s[$1, "p95"] = $4; s[$1, "p99"] = $5; s[$1, "max"] = $6; s[$1, "mean"] = $7
  next
}
FILENAME == COUNTS { c[$1, $2] = $3; if ($1 == "pair") { pairs++; if (minPair == "" || $3 < minPair) minPair = $3 }; next }
FILENAME == CPU { cpu[$1] = $2; next }
FILENAME == ENGINE { engNet[$1] = $2; engTotal[$1] = $3; next }

END {
  print HEADLINE
  printf "%-18s %10s %10s %10s %10s %8s\n", "stage", "p50_ms", "p95_ms", "p99_ms", "max_ms", "n"
  split("aec ns dereverb agc vad encode serialize network decode jitter cng_learn playout total playout_queued total_queued echo_rtt capture_proc capture_interval", order, " ")
  for (i = 1; i in order; i++) {
    k = order[i]
    printf "%-18s %10s %10s %10s %10s %8d\n", k, cell(k, "p50"), cell(k, "p95"), cell(k, "p99"), cell(k, "max"), sn[k]
  }
  if ("queue_depth" in sn)
    printf "%-18s %10d %10d %10d %10d %8d   (frames of 20 ms)\n", "queue_depth", s["queue_depth", "p50"], s["queue_depth", "p95"], s["queue_depth", "p99"], s["queue_depth", "max"], sn["queue_depth"]
  print ""
  printf "%-6s %7s %6s %9s %9s %6s %9s %9s %9s %9s %6s %11s %11s\n", "member", "cpu_%", "sent", "overruns", "gaps>40", "recv", "unmatched",
    "net_p50", "total_p50", "echo_p50", "echo", "report_net", "report_tot"
  printf "%-6s %7s %6s %9s %9s %6s %9s %9s %9s %9s %6s %11s %11s\n", "", "1 core", "", ">20ms", "ms", "", "", "ms", "ms", "ms", "peers", "p50_ms", "p50_ms"
  overruns = 0; gaps = 0; cpuSum = 0
  for (m = 1; m <= MEMBERS; m++) {
    id = "m" m
    overruns += count("overrun", id); gaps += count("gap", id); cpuSum += cpu[id]
    printf "%-6s %7s %6d %9d %9d %6d %9d %9s %9s %9s %6d %11s %11s\n", id, cpu[id], count("sent", id), count("overrun", id),
      count("gap", id), count("recv", id), count("unmatched", id), cell(id "/network", "p50"), cell(id "/total", "p50"),
      cell(id "/echo_rtt", "p50"), count("echo_peers", id), (id in engNet) ? engNet[id] : "-", (id in engTotal) ? engTotal[id] : "-"
  }
  printf "%-6s %7s\n", "server", cpu["server"]
  print ""
  printf "mesh: %d of %d directed member pairs carried frames (fewest frames on one pair: %d)\n", pairs, MEMBERS * (MEMBERS - 1), minPair + 0
  printf "cpu: %.1f %% of one core summed over the members\n", cpuSum
  tot = stat("total", "p50"); net = stat("network", "p50")
  printf "target total p50 <= 15 ms:   %s (%s ms)\n", (tot != "" && tot <= 15e6) ? "met" : "MISSED", (tot != "") ? ms(tot) : "-"
  printf "target network p50 <= 1 ms:  %s (%s ms)\n", (net != "" && net <= 1e6) ? "met" : "MISSED", (net != "") ? ms(net) : "-"
  printf "capture callbacks over 20 ms: %d; capture gaps over 40 ms: %d\n", overruns, gaps
}
