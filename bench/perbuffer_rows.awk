# The whole-process rows of the benchmark table, from lines of
# "path <TAB> buffers <TAB> count", five runs at each of two buffer counts.
# Per buffer: (median count at n2 - median count at n1) / (n2 - n1), with
# the least and most that single runs at n2 give against the same median at
# n1 in brackets.
# Variables: n1, n2; row (the row's label); unit ("Ir", "instructions");
# target (qvds and qads beyond the direct link, as a fraction of
# identity's); perfile (optional: counts per buffer and file, whose
# libgcc_s line each element's row gives).
function sort_n(a, n,    i, j, t) {
  for (i = 2; i <= n; i++)
    for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
}
BEGIN {
  if (perfile != "")
    while ((getline line < perfile) > 0) {
      split(line, f, "\t")
      if (f[2] ~ /^libgcc_s/) gcc[f[1]] = f[3]
    }
}
{ k = $1 "/" $2; c[k]++; v[k, c[k]] = $3 }
END {
  split("nothing identity qvds qads", order, " ")
  for (i = 1; i <= 4; i++) {
    p = order[i]
    for (side = 1; side <= 2; side++) {
      k = p "/" (side == 1 ? n1 : n2)
      delete a
      for (r = 1; r <= c[k]; r++) a[r] = v[k, r]
      sort_n(a, c[k])
      med[side] = a[int((c[k] + 1) / 2)]
      if (side == 2) { lo = a[1]; hi = a[c[k]] }
    }
    per[p] = (med[2] - med[1]) / (n2 - n1)
    least[p] = (lo - med[1]) / (n2 - n1)
    most[p] = (hi - med[1]) / (n2 - n1)
  }
  base = per["nothing"]
  id = per["identity"] - base
  printf "| %s | fakesrc ! capsfilter ! fakesink (no element), 4 KiB | %.0f %s per buffer [%.0f-%.0f] | reference | - |\n", row, base, unit, least["nothing"], most["nothing"]
  printf "| %s | identity, 4 KiB | %.0f %s per buffer [%.0f-%.0f], %.0f beyond the direct link | reference | - |\n", row, per["identity"], unit, least["identity"], most["identity"], id
  split("qvds qads", els, " ")
  for (i = 1; i <= 2; i++) {
    e = els[i]
    extra = per[e] - base
    gcc_text = perfile != "" ? sprintf("; libgcc_s %.0f per buffer", gcc[e] + 0) : ""
    printf "| %s | %s, 4 KiB, the player taking every payload at once | %.0f %s per buffer [%.0f-%.0f], %.0f beyond the direct link = %.2fx identity%s | <= %.2fx identity | %s |\n", row, e, per[e], unit, least[e], most[e], extra, extra / id, gcc_text, target, extra <= target * id ? "met" : "missed"
  }
}
