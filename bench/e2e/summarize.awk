# Summarizes "key value" lines sorted by key, then numerically by value
# (sort -k1,1 -k2,2n): one line "key n p50 p95 p99 max mean" per key.
# Percentiles are the lower nearest rank, element floor(p*(n-1)/100) of the
# sorted values, as in the probe's own report.

function flush(   mean) {
  if (n == 0) return
  mean = sum / n
  printf "%s %d %.0f %.0f %.0f %.0f %.0f\n", key, n,
    v[int(50 * (n - 1) / 100)], v[int(95 * (n - 1) / 100)], v[int(99 * (n - 1) / 100)], v[n - 1], mean
}

$1 != key { flush(); key = $1; n = 0; sum = 0 }
{ v[n++] = $2 + 0; sum += $2 }
END { flush() }
