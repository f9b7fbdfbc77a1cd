# Joins the probe traces of all members of one benchmark run.
#
# Every member runs on this machine, so all trace times come from one wall
# clock and may be compared across processes. A receive row names only the
# sender's sequence number, not the sender; the sender is the other member
# whose send row of that number has the same Opus packet size and was sent
# last before the reception (20 ms of slack: the send time is taken after the
# broadcast to all peers returned). Members start at least half a second
# apart, so while the path delays stay below that, the senders' numbers of
# one instant differ by 25 frames or more and cannot be confused; frames
# delayed by more than 10 s count as unmatched.
#
# Variables (-v): BASE  whole seconds subtracted from every time stamp so that
#                       times stay exact in floating point
#                 T0 T1 measuring window, ns relative to BASE: rows captured
#                       (send), received (recv) or requested (echo) in
#                       [T0, T1) count
#                 COUNTS file that receives "key value" counters
# Files: DIR/mK/{send,played,recv,echo}.csv, all send files first, then all
# played files, then all recv files, then all echo files.
# Output: "key value_ns" lines, for bench/e2e/summarize.awk.

BEGIN { FS = "," }

function ts(s,   n) {
  n = length(s)
  if (n <= 9) return s + 0
  return (substr(s, 1, n - 9) - BASE) * 1e9 + (substr(s, n - 8) + 0)
}

function emit(key, v, m) {
  print key, v
  if (m != "") print m "/" key, v
}

# Index of the first played time >= t of member m, or 0.
function playedAfter(m, t,   lo, hi, mid) {
  lo = 1; hi = np[m] + 0
  if (hi == 0 || pl[m, hi] < t) return 0
  while (lo < hi) {
    mid = int((lo + hi) / 2)
    if (pl[m, mid] >= t) hi = mid; else lo = mid + 1
  }
  return lo
}

FNR == 1 {
  n = split(FILENAME, parts, "/")
  kind = parts[n]
  sub(/\.csv$/, "", kind)
  member = parts[n - 1]
  if (!(member in isMember)) { isMember[member] = 1; members[++nm] = member }
  next
}

kind == "send" {
  seq = $1; cap = ts($2); sent = ts($5)
  sentAt[member, seq] = sent
  capAt[member, seq] = cap
  sizeOf[member, seq] = $12
  if (cap < T0 || cap >= T1) next
  enc = ts($4)
  emit("aec", $6); emit("ns", $7); emit("dereverb", $8); emit("agc", $9); emit("vad", $10)
  emit("encode", enc - ($3 == "0" ? cap : ts($3)))
  emit("serialize", sent - enc)
  proc = sent - cap
  emit("capture_proc", proc, member)
  counts["sent", member]++
  if (proc > 20e6) counts["overrun", member]++
  if (member in lastCap) {
    gap = cap - lastCap[member]
    emit("capture_interval", gap)
    if (gap > 40e6) counts["gap", member]++
  }
  lastCap[member] = cap
  next
}

kind == "played" {
  pl[member, ++np[member]] = ts($1)
  next
}

kind == "recv" {
  seq = $1; rcv = ts($2)
  if (rcv < T0 || rcv >= T1) next
  dec = ts($3); q = ts($4)
  counts["recv", member]++
  emit("decode", dec - rcv); emit("jitter", q - dec); emit("cng_learn", $6)
  emit("queue_depth", $7)
  # p: the first playback callback after queueing (the probe's own rule);
  # pq: the callback that reaches the frame when the queue is played in
  # order, JitterDepth - 1 callbacks later.
  pi = playedAfter(member, q)
  p = ($5 == "0") ? (pi ? pl[member, pi] : 0) : ts($5)
  pq = 0
  if (pi && $7 >= 1 && (member, pi + $7 - 1) in pl) pq = pl[member, pi + $7 - 1]
  if (p > 0) emit("playout", p - q)
  if (pq > 0) emit("playout_queued", pq - q)
  best = ""
  for (i = 1; i <= nm; i++) {
    j = members[i]
    if (j == member || !((j, seq) in sentAt) || sizeOf[j, seq] != $8) continue
    d = rcv - sentAt[j, seq]
    if (d < -20e6 || d > 10e9) continue
    if (best == "" || d < bestD) { best = j; bestD = d }
  }
  if (best == "") { counts["unmatched", member]++; next }
  counts["pair", best "->" member]++
  emit("network", bestD, member)
  if (p > 0) emit("total", p - capAt[best, seq], member)
  if (pq > 0) emit("total_queued", pq - capAt[best, seq], member)
  next
}

kind == "echo" {
  t = ts($3)
  if (t < T0 || t >= T1) next
  emit("echo_rtt", $5, member)
  if (!((member, $2) in echoPeer)) { echoPeer[member, $2] = 1; counts["echo_peers", member]++ }
  next
}

END {
  for (k in counts) {
    split(k, kk, SUBSEP)
    print kk[1], kk[2], counts[k] > COUNTS
  }
}
