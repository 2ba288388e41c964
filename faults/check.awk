# Figures of one fault run from its truth.csv (ground truth, one row per
# true second) and trace.log, for scripts/faults.sh.
#
#   awk -v T=7200 -v E=7200 -v END_S=14400 -f faults/check.awk truth.csv trace.log
#
# T: the fault begins; E: it ends (T for a single event); END_S: the last
# second looked at (0: the end of the run).  The true frequency error is
# taken as means over 100 s blocks aligned on T ("y100"); the band is the
# largest |y100| in the hour before T.  Prints one line of name=value pairs:
#   band      largest |y100| in [T - 3600, T)
#   peak      largest |y100| in [T, min(E + 3600, END_S))
#   recovery  s from E to the end of the last block after E, within two
#             hours of E, whose |y100| is above twice the band (0: none; the
#             noise of a locked loop stays below that), -1 if the last block
#             of all is above it and within those two hours.  Later blocks are
#             the oscillator's own wander (a quiet hour before the fault makes
#             a small band, and a long run after it holds more blocks to
#             exceed it): the tail and RMS figures judge them
#   after     largest |y100| from E + recovery to END_S
#   rms0, rms RMS of y100 in the hour before T, and from E + recovery on
#   tail      |mean of y100| over the last 1000 s before END_S
#   mode0     mode at T - 1;  modemin  lowest mode in [T, END_S);
#             modeout  lowest mode in [T, E] (while the fault lasts)
#   modeback  s from E until the mode is back at mode0 or above for good
#             (0: it never went below)
#   ctrl      control at T - 1, ctrl_end at END_S - 1
#   ng        "capture fail PPS NG" in [T, E + 10);  okfail  "capture fail PPS OK" there
#   fallbacks "mode changed back" in [T, END_S)
#   relock    s from E to the first "mode N" report after E (the first run
#             evaluated with PPS back), -1 if none
#   runs      "mode N" reports in [T, E] (runs evaluated while the fault lasts)
#   csng      "check sum ng" in [T, E + 1);  csngout  "check sum ng" elsewhere
#   skipped   "run not evaluated" (a run with a PPS interval out of range) in
#             [T, END_S); ctrlskip  control 5 s after the first of them minus
#             the control at T - 1 (0: that run moved nothing; -1e9 if none)
BEGIN { FS = ","; blk = 100 }
FNR == 1 { file++ }
file == 1 && FNR == 1 {
    for (i = 1; i <= NF; i++) col[$i] = i
    next
}
file == 1 {
    t = $(col["t_s"]) + 0
    if (END_S > 0 && t >= END_S) next
    last = t
    y = $(col["freq_error"])
    if (y != "") {
        b = int((t - T + 360000 * blk) / blk) - 360000  # block index, negative before T
        sum[b] += y; n[b]++
    }
    m = $(col["mode"])
    if (m != "") {
        if (t == T - 1) mode0 = m + 0
        if (t >= T) {
            if (modemin == "" || m + 0 < modemin) modemin = m + 0
            if (t <= E && (modeout == "" || m + 0 < modeout)) modeout = m + 0
            if (m + 0 < mode0) lastoff = t
        }
    }
    if (t == T - 1) ctrl0 = $(col["control"])
    ctrlend = $(col["control"])
    ctrlat[t] = $(col["control"])
    next
}
file == 2 {
    split($0, f, "\t")
    tt = f[1] + 0
    if (tt >= T && tt < E + 10 && index(f[2], "capture fail PPS NG")) ng++
    if (tt >= T && tt < E + 10 && index(f[2], "capture fail PPS OK")) okfail++
    if (tt >= T && (END_S == 0 || tt < END_S) && index(f[2], "mode changed back")) fallbacks++
    if (tt > E && relock == "" && f[2] ~ /^mode [0-9]+, diff/) relock = tt - E
    if (tt >= T && tt <= E && f[2] ~ /^mode [0-9]+, diff/) runs++
    if (index(f[2], "check sum ng")) { if (tt >= T && tt < E + 1) csng++; else csngout++ }
    if (tt >= T && (END_S == 0 || tt < END_S) && index(f[2], "run not evaluated")) {
        if (!skipped) skipat = int(tt)
        skipped++
    }
}
function abs(x) { return x < 0 ? -x : x }
END {
    endS = END_S > 0 ? END_S : last + 1
    band = 0
    for (b = -36; b < 0; b++) if (n[b] >= blk / 2 && abs(sum[b] / n[b]) > band) band = abs(sum[b] / n[b])
    ss0 = 0; k0 = 0
    for (b = -36; b < 0; b++) if (n[b] >= blk / 2) { ss0 += (sum[b] / n[b]) ^ 2; k0++ }
    peak = 0; rec = 0
    peakEnd = E + 3600 < endS ? E + 3600 : endS
    recEnd = E + 7200 < endS ? E + 7200 : endS
    for (b = 0; T + (b + 1) * blk <= endS; b++) {
        if (n[b] < blk / 2) continue
        v = abs(sum[b] / n[b])
        if (T + b * blk < peakEnd && v > peak) peak = v
        if (T + (b + 1) * blk > E && T + (b + 1) * blk <= recEnd && v > 2 * band) rec = T + (b + 1) * blk - E
        lastb = b
    }
    if (T + (lastb + 1) * blk <= recEnd && n[lastb] >= blk / 2 && abs(sum[lastb] / n[lastb]) > 2 * band) rec = -1
    ts = 0; tk = 0
    for (b = lastb; b >= 0 && T + b * blk >= endS - 1000; b--) if (n[b] >= blk / 2) { ts += sum[b] / n[b]; tk++ }
    after = 0; ss = 0; k = 0
    for (b = 0; rec >= 0 && T + (b + 1) * blk <= endS; b++) {
        if (n[b] < blk / 2 || T + b * blk < E + rec) continue
        v = abs(sum[b] / n[b])
        if (v > after) after = v
        ss += v * v; k++
    }
    ctrlskip = skipped && (skipat + 5) in ctrlat && ctrlat[skipat + 5] != "" ? ctrlat[skipat + 5] - ctrl0 : -1e9
    modeback = lastoff == "" ? 0 : lastoff + 1 - E
    if (modeback < 0) modeback = 0
    printf "band=%.3g peak=%.3g recovery=%d after=%.3g rms0=%.3g rms=%.3g tail=%.3g mode0=%s modemin=%s modeout=%s modeback=%d ctrl=%s ctrl_end=%s ng=%d okfail=%d fallbacks=%d relock=%s runs=%d csng=%d csngout=%d skipped=%d ctrlskip=%d\n",
        band, peak, rec, after, k0 ? sqrt(ss0 / k0) : 0, k ? sqrt(ss / k) : 0, tk ? abs(ts / tk) : 0, mode0, modemin, modeout, modeback, ctrl0, ctrlend, ng, okfail, fallbacks,
        relock == "" ? -1 : relock, runs, csng, csngout, skipped, ctrlskip
}
