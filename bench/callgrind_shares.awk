# Splits the instructions of a callgrind profile between the plug-in, the
# framework and the probe (the stand-in host). Every object that is none of
# the three is a library: its instructions count for whichever of the three
# called into it, through the inclusive cost of the call. A library calling
# back into one of the three would count twice; the line "unattributed"
# shows any such difference from the profile's total (it is zero when none).
#
#   awk -v plugin='q816_305c2\.so$' -v framework='libsmd[a-z]*\.so' \
#       -v probe='round_probe$' -v rounds=20 -f callgrind_shares.awk callgrind.out
#
# The profile must be written with --compress-strings=no --compress-pos=no.
function kind(object) {
  if (object ~ plugin) return "plugin"
  if (object ~ framework) return "framework"
  if (object ~ probe) return "probe"
  return "library"
}
/^ob=/ { ob = substr($0, 4); next }
/^fn=/ { caller = kind(ob); next }
/^cob=/ { cob = substr($0, 5); next }
/^calls=/ { incall = 1; next }
/^(summary|totals):/ { total = $2; next }
/^[0-9+*-]/ {
  if (incall) {
    callee = kind(cob != "" ? cob : ob)
    if (caller != "library" && callee == "library") own[caller] += $NF
    incall = 0
    cob = ""
  } else {
    own[caller] += 0
    if (caller != "library") own[caller] += $NF
  }
  next
}
END {
  if (rounds <= 0) rounds = 1
  sum = own["plugin"] + own["framework"] + own["probe"]
  printf "  plug-in's own (its code and the libraries it calls) %10.0f instr/round\n", own["plugin"] / rounds
  printf "  framework (its code and the libraries it calls)     %10.0f instr/round\n", own["framework"] / rounds
  printf "  plug-in and framework together                      %10.0f instr/round\n", (own["plugin"] + own["framework"]) / rounds
  printf "  the probe's stand-in host                           %10.0f instr/round\n", own["probe"] / rounds
  printf "  unattributed (profile total minus the above)        %10.0f instr/round\n", (total - sum) / rounds
}
